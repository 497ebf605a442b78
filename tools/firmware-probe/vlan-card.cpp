// The VLAN driver on the firmware's own network card.
//
// The card is the first handle with a simple network protocol: on U-Boot under qemu the
// e1000 the firmware drives itself. The probe puts its VLAN service on that handle (the
// one part of a network stack the driver binds to), connects the card and reports what
// the driver built from it. Where the firmware's HII database refuses the driver's form,
// the report says what the driver had built when the refusal came and that it took all
// of it back; the card is then connected a second time with the forms held back, so that
// the title the driver makes from the card's address can be read back.
#include "support/memory.h"
#include "support/platform-binding.h"
#include "tools/firmware-probe/probe.h"
#include "uefi/hii-string.h"
#include "uefi/simple-network.h"
#include "uefi/vlan-config.h"

namespace {

constexpr UINT32 OPENED_BY_DRIVER = 0x10;
constexpr UINT32 OPENED_BY_CHILD = 0x08;
// The string of the VLAN form set's help text, which carries the card's title.
constexpr EFI_STRING_ID TITLE_STRING = 3;

const CHAR8 *DriverName;
EFI_HANDLE DriverImage;
EFI_HANDLE Card;
BOOLEAN Connected;
HandleSnapshot BeforeConnect;

// How often the driver holds the VLAN service of the card, by driver and for a child.
VOID ReportVlanOpens(const CHAR8 *When) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status =
      PlatformBinding.BootServices->OpenProtocolInformation(Card, &EFI_VLAN_CONFIG_PROTOCOL_GUID, &Entries, &Count);
  if (EFI_ERROR(Status)) {
    Say("%a vlan service %a: %r", DriverName, When, Status);
    return;
  }
  UINTN ByDriver = 0, ByChild = 0;
  for (UINTN I = 0; I < Count; ++I) {
    if ((Entries[I].Attributes & OPENED_BY_DRIVER) != 0) ++ByDriver;
    if ((Entries[I].Attributes & OPENED_BY_CHILD) != 0) ++ByChild;
  }
  PlatformBinding.BootServices->FreePool(Entries);
  Say("%a vlan service %a: opened by driver %d, for a child %d", DriverName, When, ByDriver, ByChild);
}

// Called from inside the driver's Start, at the moment the database refuses its list.
VOID AtRefusal(EFI_STATUS) {
  HandleSnapshot Now, Added;
  if (EFI_ERROR(TakeSnapshot(&Now)) || EFI_ERROR(TakeDifference(&Now, &BeforeConnect, &Added))) {
    FreeSnapshot(&Now);
    Say("%a at the refusal: out of memory for the report", DriverName);
    return;
  }
  if (ReportProtocols("  built by then", &Added, &BeforeConnect, DriverImage) == 0) Say("  built by then: nothing");
  ReportVlanOpens("at the refusal");
  FreeSnapshot(&Now);
  FreeSnapshot(&Added);
}

// The title string of the first package list in Added, in the driver's one language.
VOID ReportTitle(const HandleSnapshot *Added) {
  VOID *Interface = nullptr;
  if (Added->PackageListCount == 0 ||
      EFI_ERROR(PlatformBinding.BootServices->LocateProtocol(&EFI_HII_STRING_PROTOCOL_GUID, nullptr, &Interface))) {
    Say("%a title: no package list to read it from", DriverName);
    return;
  }
  auto *Strings = static_cast<EFI_HII_STRING_PROTOCOL *>(Interface);
  CHAR16 Title[128];
  UINTN Size = sizeof Title;
  EFI_STATUS Status = Strings->GetString(Strings, "en-US", Added->PackageLists[0], TITLE_STRING, Title, &Size, nullptr);
  if (EFI_ERROR(Status)) {
    Say("%a title: %r", DriverName, Status);
  } else {
    Title[sizeof Title / sizeof Title[0] - 1] = 0;
    Say("%a title: \"%s\"", DriverName, Title);
  }
}

// One ConnectController of the card, reported; TRUE when the driver started on it.
BOOLEAN Connect(BOOLEAN HoldFormsBack) {
  TakeSnapshot(&BeforeConnect);
  if (HoldFormsBack) {
    WatchHoldingFormsBack(DriverName);
  } else {
    WatchHiiRefusals(DriverName, AtRefusal);
  }
  EFI_STATUS Status = PlatformBinding.BootServices->ConnectController(Card, nullptr, nullptr, TRUE);
  EndHiiWatch();
  HandleSnapshot After, Added;
  TakeSnapshot(&After);
  Say("%a connect the card%a: %r", DriverName, HoldFormsBack ? " with the forms held back" : "", Status);
  ReportStep(DriverName, &BeforeConnect, &After, DriverImage, "built nothing on the card");
  ReportVlanOpens("after the connect");
  if (!EFI_ERROR(Status) && !EFI_ERROR(TakeDifference(&After, &BeforeConnect, &Added))) {
    ReportTitle(&Added);
    FreeSnapshot(&Added);
  }
  FreeSnapshot(&BeforeConnect);
  FreeSnapshot(&After);
  return !EFI_ERROR(Status);
}

}  // namespace

UINTN BindVlanDriverToCard(const CHAR8 *Name, EFI_HANDLE Image) {
  DriverName = Name;
  DriverImage = Image;
  EFI_SIMPLE_NETWORK_PROTOCOL *Network = nullptr;
  EFI_STATUS Status = FindNetworkCard(&Card, &Network);
  if (EFI_ERROR(Status) || Network->Mode == nullptr) {
    Say("network card: none (%r)", Status);
    return 1;
  }
  const EFI_SIMPLE_NETWORK_MODE *Mode = Network->Mode;
  LineBuilder Line;
  LineStart(&Line);
  LineAdd(&Line, "network card: simple network, %d address bytes, current address ", (UINTN)Mode->HwAddressSize);
  for (UINTN I = 0; I < Mode->HwAddressSize && I < sizeof Mode->CurrentAddress.Addr; ++I) {
    LineAdd(&Line, "%02X", (UINTN)Mode->CurrentAddress.Addr[I]);
  }
  LineEnd(&Line);
  Status = InstallVlanService(Card);
  Say("vlan service on the card (the probe's: a table in memory, no VLAN devices): %r", Status);
  if (EFI_ERROR(Status)) return 1;
  Connected = Connect(FALSE);
  if (!Connected) Connected = Connect(TRUE);
  return Connected ? 0 : 1;
}

UINTN UnbindVlanDriverFromCard() {
  UINTN Faults = 0;
  if (Connected) {
    EFI_STATUS Status = PlatformBinding.BootServices->DisconnectController(Card, DriverImage, nullptr);
    Say("%a disconnect the card: %r", DriverName, Status);
    if (EFI_ERROR(Status)) ++Faults;
    ReportVlanOpens("after the disconnect");
    Connected = FALSE;
  }
  Say("vlan service calls by the driver: %d", VlanServiceCalls());
  EFI_STATUS Status = UninstallVlanService();
  if (Status != EFI_SUCCESS && Status != EFI_NOT_STARTED) {
    Say("vlan service still in use: %r", Status);
    ++Faults;
  }
  return Faults;
}
