/*
 * Backs the platform setup tests with a boot-services spy and a harness that runs the driver's
 * entry as an image and reads back its results. The spy overwrites function pointers in live
 * service tables; the replacements are plain functions that reach it through file-level pointers,
 * so one spy at a time can be active, and it must go before the platform and HII services it
 * patched. Harness state flows from stored variables and published HOBs, through Start, to the
 * readers. Those export the driver's package list, walk its form opcodes and resolve string ids
 * against the same list.
 */
#include "setup-fixture.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/config-strings.h"
#include "support/memory.h"
#include "support/platform-binding.h"

namespace vesk::test {

namespace {

// Set for the lifetime of a ServiceSpy and null otherwise; the hooks dereference it without a
// check.
ServiceSpy *activeSpy = nullptr;
EFI_BOOT_SERVICES *originalBoot = nullptr;  // the spy's saved copy
EFI_HII_DATABASE_REMOVE_PACK originalRemove = nullptr;

// Forwards through the saved copy, because the live table now points back at this function and
// calling it there would recurse.
EFI_STATUS EFIAPI SpyLocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  activeSpy->calls.push_back("LocateProtocol");
  activeSpy->located.push_back(*Protocol);
  return originalBoot->LocateProtocol(Protocol, Registration, Interface);
}

EFI_STATUS EFIAPI SpyCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                 EFI_EVENT *Event) {
  // The call is recorded before the fault check, so an injected failure still shows up in `calls`;
  // the failure test finds it there and compares what follows.
  activeSpy->calls.push_back("CreateEvent");
  if (activeSpy->faults.createEvent != EFI_SUCCESS) return activeSpy->faults.createEvent;
  EFI_STATUS status = originalBoot->CreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, Event);
  // Kept so that a test can check that the event closed during undo is the one created here.
  if (status == EFI_SUCCESS) activeSpy->createdEvent = *Event;
  return status;
}

EFI_STATUS EFIAPI SpyRegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  activeSpy->calls.push_back("RegisterProtocolNotify");
  if (activeSpy->faults.registerNotify != EFI_SUCCESS) return activeSpy->faults.registerNotify;
  return originalBoot->RegisterProtocolNotify(Protocol, Event, Registration);
}

EFI_STATUS EFIAPI SpyCloseEvent(EFI_EVENT Event) {
  activeSpy->calls.push_back("CloseEvent");
  activeSpy->closedEvent = Event;
  return originalBoot->CloseEvent(Event);
}

// The driver passes exactly two (GUID, interface) pairs; more would be a test failure.
struct InterfacePairs {
  const EFI_GUID *guid[2] = {};
  VOID *interface[2] = {};
  bool ok = false;
};

// A variadic call cannot be forwarded as it stands, so the arguments are unpacked and passed on
// one by one. EFIAPI functions use the Microsoft calling convention, hence the ms_va variants: an
// ordinary va_list follows the host's own convention and could read the wrong places.
EFI_STATUS EFIAPI SpyInstallMultiple(EFI_HANDLE *Handle, ...) {
  activeSpy->calls.push_back("InstallMultipleProtocolInterfaces");
  InterfacePairs pairs;
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Handle);
  pairs.guid[0] = __builtin_va_arg(args, const EFI_GUID *);
  pairs.interface[0] = __builtin_va_arg(args, VOID *);
  pairs.guid[1] = __builtin_va_arg(args, const EFI_GUID *);
  pairs.interface[1] = __builtin_va_arg(args, VOID *);
  // The fifth variadic argument must be the null that ends the list, after GUID, interface, GUID,
  // interface. A mismatch is reported, but the call still goes ahead with the first two pairs.
  const EFI_GUID *terminator = __builtin_va_arg(args, const EFI_GUID *);
  __builtin_ms_va_end(args);
  EXPECT_EQ(terminator, nullptr) << "the driver installs two protocols";
  if (activeSpy->faults.installMultiple != EFI_SUCCESS) return activeSpy->faults.installMultiple;
  // The terminator is cast to a pointer type so that a full-width null goes through the variadic
  // call.
  return originalBoot->InstallMultipleProtocolInterfaces(Handle, pairs.guid[0], pairs.interface[0], pairs.guid[1],
                                                         pairs.interface[1], static_cast<const EFI_GUID *>(nullptr));
}

EFI_STATUS EFIAPI SpyUninstallMultiple(EFI_HANDLE Handle, ...) {
  activeSpy->calls.push_back("UninstallMultipleProtocolInterfaces");
  InterfacePairs pairs;
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Handle);
  pairs.guid[0] = __builtin_va_arg(args, const EFI_GUID *);
  pairs.interface[0] = __builtin_va_arg(args, VOID *);
  pairs.guid[1] = __builtin_va_arg(args, const EFI_GUID *);
  pairs.interface[1] = __builtin_va_arg(args, VOID *);
  const EFI_GUID *terminator = __builtin_va_arg(args, const EFI_GUID *);
  __builtin_ms_va_end(args);
  EXPECT_EQ(terminator, nullptr) << "the driver uninstalls two protocols";
  return originalBoot->UninstallMultipleProtocolInterfaces(Handle, pairs.guid[0], pairs.interface[0], pairs.guid[1],
                                                           pairs.interface[1], static_cast<const EFI_GUID *>(nullptr));
}

// This hook sits in the HII database protocol rather than the boot services, so its original
// pointer is saved separately.
EFI_STATUS EFIAPI SpyRemovePackageList(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle) {
  activeSpy->calls.push_back("RemovePackageList");
  return originalRemove(This, Handle);
}

}  // namespace

// ---- Service spy ---------------------------------------------------------------------

ServiceSpy::ServiceSpy(vesk::host::Platform &platform, vesk::host::HiiServices &hii)
    : bootServices_(platform.BootServices()),
      savedBoot_(*platform.BootServices()),
      database_(hii.Database().Protocol()),
      savedRemove_(hii.Database().Protocol()->RemovePackageList) {
  // The initializers have already copied the unpatched table, and the globals are set before any
  // hook goes in; copying after patching would make the hooks forward to themselves.
  activeSpy = this;
  originalBoot = &savedBoot_;
  originalRemove = savedRemove_;
  bootServices_->LocateProtocol = SpyLocateProtocol;
  bootServices_->CreateEvent = SpyCreateEvent;
  bootServices_->RegisterProtocolNotify = SpyRegisterProtocolNotify;
  bootServices_->CloseEvent = SpyCloseEvent;
  bootServices_->InstallMultipleProtocolInterfaces = SpyInstallMultiple;
  bootServices_->UninstallMultipleProtocolInterfaces = SpyUninstallMultiple;
  database_->RemovePackageList = SpyRemovePackageList;
}

// Restores the whole boot services table, so any other entry changed during the spy's life is
// reverted too. The tables are restored before the globals are cleared, so no installed hook is
// left with null pointers.
ServiceSpy::~ServiceSpy() {
  *bootServices_ = savedBoot_;
  database_->RemovePackageList = savedRemove_;
  activeSpy = nullptr;
  originalBoot = nullptr;
  originalRemove = nullptr;
}

bool ServiceSpy::Located(const EFI_GUID &guid) const {
  for (const EFI_GUID &g : located) {
    if (std::memcmp(&g, &guid, sizeof guid) == 0) return true;
  }
  return false;
}

// ---- Harness -------------------------------------------------------------------------

SetupHarness::SetupHarness(bool withHii) {
  // Each test is a freshly loaded image.
  ResetPlatformBinding();
  ResetPlatformSetupState();
  if (withHii) {
    hii = vesk::host::InstallHiiServices(platform);
    EXPECT_NE(hii, nullptr);
  }
  EXPECT_EQ(pcd.Install(platform), EFI_SUCCESS);
}

// The destructor body runs before the members are destroyed, so both resets happen while the
// platform still exists.
SetupHarness::~SetupHarness() {
  ResetPlatformBinding();
  ResetPlatformSetupState();
}

// Registration fills `image`, which Unload and Access rely on; if it fails, the entry never runs
// and that status is returned.
EFI_STATUS SetupHarness::Start() {
  EFI_STATUS status = platform.RegisterHostImage(PlatformSetupEntry, &image);
  if (status != EFI_SUCCESS) return status;
  return platform.StartImage(image);
}

EFI_STATUS SetupHarness::Unload() { return platform.UnloadImage(image); }

void SetupHarness::StoreSettings(const Bytes &data) {
  platform.PutVariable(u"PlatformConfig", SETTINGS_FORMSET_GUID, SETTINGS_VARIABLE_ATTRIBUTES, data);
}

// The record is width then height, four bytes each in host order: 1024x768 on a little-endian host
// is 00 04 00 00 00 03 00 00.
void SetupHarness::StoreResolution(uint32_t width, uint32_t height) {
  Bytes data(8);
  std::memcpy(data.data(), &width, 4);
  std::memcpy(data.data() + 4, &height, 4);
  StoreSettings(data);
}

bool SetupHarness::StoredSettings(Bytes *data, UINT32 *attributes) const {
  return platform.FetchVariable(u"PlatformConfig", SETTINGS_FORMSET_GUID, data, attributes);
}

// The list is built into a member because the configuration table refers to its memory. A failed
// build ends this function before anything is published.
void SetupHarness::PublishHobList(const std::vector<const void *> &handoffTables) {
  vesk::host::HobListBuilder builder;
  for (const void *table : handoffTables) vesk::host::AddHandoffTableHob(builder, table);
  ASSERT_EQ(builder.Build(&hobList_), EFI_SUCCESS);
  platform.SetConfigurationTable(EFI_HOB_LIST_GUID, hobList_.Start());
}

void SetupHarness::PublishRawHobList(const Bytes &bytes) {
  // Rounds up to whole 64-bit words, zero-filled: 100 bytes take 13 words, or 104 bytes.
  // Publishing the same size again reuses the storage, so the address holds, as the malformed-list
  // test needs when it rebuilds a list around its own base.
  rawHobs_.assign((bytes.size() + 7) / 8, 0);
  std::memcpy(rawHobs_.data(), bytes.data(), bytes.size());
  platform.SetConfigurationTable(EFI_HOB_LIST_GUID, rawHobs_.data());
}

EFI_HII_CONFIG_ACCESS_PROTOCOL *SetupHarness::Access() const {
  if (image == nullptr) return nullptr;
  return static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(
      platform.GetInterface(image, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID));
}

EFI_HII_HANDLE SetupHarness::SettingsList() const {
  if (hii == nullptr) return nullptr;
  EFI_HII_DATABASE_PROTOCOL *db = hii->Database().Protocol();
  UINTN size = 0;
  // The first call passes no buffer and only learns the size in bytes; any status but
  // EFI_BUFFER_TOO_SMALL is taken as no list to search.
  if (db->ListPackageLists(db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL) {
    return nullptr;
  }
  std::vector<EFI_HII_HANDLE> handles(size / sizeof(EFI_HII_HANDLE));
  if (db->ListPackageLists(db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &size, handles.data()) != EFI_SUCCESS) return nullptr;
  for (EFI_HII_HANDLE handle : handles) {
    UINTN listSize = 0;
    // A list that cannot be exported is skipped, so it does not hide a later match.
    if (db->ExportPackageLists(db, handle, &listSize, nullptr) != EFI_BUFFER_TOO_SMALL) continue;
    Bytes list(listSize);
    if (db->ExportPackageLists(db, handle, &listSize, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(list.data())) !=
        EFI_SUCCESS) {
      continue;
    }
    // A package list header starts with its GUID, so the first 16 bytes identify the owner.
    if (std::memcmp(list.data(), &PLATFORM_SETUP_DRIVER_GUID, sizeof(EFI_GUID)) == 0) return handle;
  }
  return nullptr;
}

// Returns empty bytes when the driver has no list, which makes the question and option readers
// report nothing.
Bytes SetupHarness::ExportSettingsList() const {
  EFI_HII_HANDLE handle = SettingsList();
  if (handle == nullptr) return {};
  EFI_HII_DATABASE_PROTOCOL *db = hii->Database().Protocol();
  UINTN size = 0;
  EXPECT_EQ(db->ExportPackageLists(db, handle, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  Bytes list(size);
  EXPECT_EQ(db->ExportPackageLists(db, handle, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(list.data())),
            EFI_SUCCESS);
  return list;
}

// Needs a harness with HII services. A failed lookup gives an empty string.
std::u16string SetupHarness::String(EFI_STRING_ID id) const {
  EFI_HII_STRING_PROTOCOL *strings = hii->Strings().Protocol();
  CHAR16 probe[1];
  UINTN size = 0;
  EFI_HII_HANDLE handle = SettingsList();
  if (strings->GetString(strings, "en-US", handle, id, probe, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return u"";
  // The size is in bytes and includes the terminator: a two-character string needs 6 bytes, so 3
  // characters.
  std::vector<CHAR16> buffer(size / 2);
  if (strings->GetString(strings, "en-US", handle, id, buffer.data(), &size, nullptr) != EFI_SUCCESS) return u"";
  return std::u16string(buffer.data());
}

namespace {

// The opcodes of every forms package of a package list, in order.
std::vector<const uint8_t *> FormOpcodes(const Bytes &list) {
  // The pointers refer into `list`, so callers keep the exported bytes in a local for as long as
  // they use them.
  std::vector<const uint8_t *> out;
  if (list.size() < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return out;
  size_t at = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  while (at + 4 <= list.size()) {
    // The header packs a 24-bit length below an 8-bit type: AE 00 00 02 loads as 0x020000AE and
    // masks to 174.
    const uint32_t length = LoadLe32(&list[at]) & 0xFFFFFF;
    const uint8_t type = list[at + 3];
    // A length under 4 cannot cover the header, and zero would loop forever; either that or an
    // overrun ends the walk with the opcodes found so far.
    if (length < 4 || at + length > list.size()) break;
    if (type == EFI_HII_PACKAGE_FORMS) {
      size_t op = at + 4;
      while (op + 2 <= at + length) {
        // The top bit of this byte is the scope flag, so it is masked off: 0x8E means 14 bytes.
        const uint8_t opLength = list[op + 1] & EFI_IFR_LENGTH_MASK;
        // Leaves only this package's opcodes; the outer loop still moves on to the next package.
        if (opLength < 2 || op + opLength > at + length) break;
        out.push_back(&list[op]);
        op += opLength;
      }
    }
    at += length;
  }
  return out;
}

}  // namespace

bool SetupHarness::HasResolutionQuestion() const {
  const Bytes list = ExportSettingsList();
  for (const uint8_t *op : FormOpcodes(list)) {
    // The question id sits at offset 6, after the two-byte opcode header and the prompt and help
    // string ids.
    if (op[0] == EFI_IFR_ONE_OF_OP && LoadLe16(op + 6) == ResolutionQuestion) return true;
  }
  return false;
}

std::vector<ResolutionOption> SetupHarness::ResolutionOptions() const {
  std::vector<ResolutionOption> options;
  Bytes list = ExportSettingsList();
  bool inside = false;
  for (const uint8_t *op : FormOpcodes(list)) {
    if (op[0] == EFI_IFR_ONE_OF_OP && LoadLe16(op + 6) == ResolutionQuestion) {
      inside = true;
      continue;
    }
    if (!inside) continue;
    // The first end opcode after the question is taken as the close of its scope, which keeps
    // later questions' options out.
    if (op[0] == EFI_IFR_END_OP) break;
    if (op[0] == EFI_IFR_ONE_OF_OPTION_OP) {
      options.push_back({String(LoadLe16(op + 2)), LoadLe32(op + 6), op[4], op[5]});
    }
  }
  return options;
}

// Needs a started driver, since Access() is dereferenced. The header is everything before the
// first "&OFFSET"; if there is none, the whole answer is returned.
std::u16string SetupHarness::ConfigHdr() {
  EFI_STRING progress = nullptr;
  EFI_STRING results = nullptr;
  EXPECT_EQ(Access()->ExtractConfig(Access(), nullptr, &progress, &results), EFI_SUCCESS);
  if (results == nullptr) return u"";
  std::u16string all = Text(results);
  // The caller owns the answer's pool buffer, so it is freed here, after the text has been copied.
  platform.BootServices()->FreePool(results);
  return all.substr(0, all.find(u"&OFFSET"));
}

MainFormState SetupHarness::Decode(const CHAR16 *results) const {
  // Zeroed first, so bytes that the configuration string does not cover read as zero.
  MainFormState state{};
  EFI_HII_CONFIG_ROUTING_PROTOCOL *routing = hii->Routing().Protocol();
  UINTN size = sizeof state;
  EFI_STRING progress = nullptr;
  EXPECT_EQ(routing->ConfigToBlock(routing, results, reinterpret_cast<UINT8 *>(&state), &size, &progress), EFI_SUCCESS);
  return state;
}

std::u16string Text(const CHAR16 *text) { return text == nullptr ? u"" : std::u16string(text); }

std::u16string StateText(const MainFormState &state) {
  // Bounded by the field size as well as the terminator, since text that fills the field has no
  // terminator.
  size_t n = 0;
  while (n < PREFERENCE_TEXT_CHARACTERS && state.PreferenceText[n] != 0) ++n;
  return std::u16string(state.PreferenceText, n);
}

}  // namespace vesk::test
