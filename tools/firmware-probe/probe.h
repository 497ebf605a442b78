// The firmware probe: an EFI application that loads the four driver images from its own
// volume on real firmware, starts them with what PI firmware would have provided, and
// prints what each one did. Every line it prints starts with PROBE_PREFIX, so that a
// script can pick the report out of the firmware's own console output.
#pragma once

#include "support/print.h"
#include "uefi/boot-services.h"
#include "uefi/hii-database.h"
#include "uefi/simple-file-system.h"
#include "uefi/simple-network.h"
#include "uefi/system-table.h"

#define PROBE_PREFIX "vesk-probe: "

// ---- console (console.cpp)
VOID ProbeWrite(const CHAR16 *Text);
// One line: the prefix, Format rendered by the print engine, then a line break.
template <typename... Values>
VOID Say(const CHAR8 *Format, Values... Arguments) {
  CHAR16 Line[1024];
  UINTN Length = FormatWideFromAscii(Line, sizeof Line, PROBE_PREFIX);
  FormatWideFromAscii(Line + Length, sizeof Line - Length * sizeof(CHAR16), Format, Arguments...);
  ProbeWrite(Line);
  ProbeWrite(u"\r\n");
}

// A line assembled piece by piece (token values, protocol lists).
struct LineBuilder {
  CHAR16 Text[2048];
  UINTN Length;
};
VOID LineStart(LineBuilder *Line);
template <typename... Values>
VOID LineAdd(LineBuilder *Line, const CHAR8 *Format, Values... Arguments) {
  Line->Length += FormatWideFromAscii(Line->Text + Line->Length, sizeof Line->Text - Line->Length * sizeof(CHAR16),
                                      Format, Arguments...);
}
VOID LineEnd(LineBuilder *Line);

// ---- files on the probe's own volume (volume.cpp)
// The root of the volume the probe was loaded from, and that volume's handle.
EFI_STATUS OpenOwnVolume(EFI_HANDLE ProbeImage, EFI_FILE_PROTOCOL **Root, EFI_HANDLE *Device);
// The whole file Path (below Root) in a new pool block the caller frees.
EFI_STATUS ReadWholeFile(EFI_FILE_PROTOCOL *Root, const CHAR16 *Path, VOID **Data, UINTN *Size);
// The device path of Device followed by a file path node for Path: what a boot manager
// hands LoadImage for a file on that volume. Pool; null when it cannot be built.
EFI_DEVICE_PATH_PROTOCOL *FileDevicePath(EFI_HANDLE Device, const CHAR16 *Path);

// ---- what PI firmware would provide (hand-off.cpp)
// Builds the HOB list (PHIT, the two PCD hand-off HOBs, the hand-off table HOB, end) from
// the sample's PEI images and publishes it as a configuration table. The live PEI
// database gets the address of a mapped area filled as the simulator fills its own.
EFI_STATUS PublishHobList(VOID *PeiDatabase, UINTN PeiSize, VOID *PeiFullImage, UINTN PeiFullSize);
EFI_STATUS WithdrawHobList();
// A firmware volume protocol on Device serving DxeImage as the RAW section of the PCD
// driver's file.
EFI_STATUS InstallPcdVolume(EFI_HANDLE Device, VOID *DxeImage, UINTN DxeSize);
EFI_STATUS UninstallPcdVolume();

// ---- the handle database (handles.cpp)
struct HandleProtocolPair {
  EFI_HANDLE Handle;
  EFI_GUID Protocol;
};
struct HandleSnapshot {
  HandleProtocolPair *Pairs;
  UINTN Count;
  EFI_HII_HANDLE *PackageLists;
  UINTN PackageListCount;
  EFI_CONFIGURATION_TABLE *Tables;  // copies of the configuration-table entries
  UINTN TableCount;
};
EFI_STATUS TakeSnapshot(HandleSnapshot *Snapshot);
VOID FreeSnapshot(HandleSnapshot *Snapshot);
// The protocol's short name ("DriverBinding", "Pcd", ...) or null when the probe does
// not know it.
const CHAR8 *ProtocolName(const EFI_GUID *Protocol);
// What After holds and Before does not (pairs, package lists, configuration-table
// entries), into Added, which the caller frees.
EFI_STATUS TakeDifference(const HandleSnapshot *After, const HandleSnapshot *Before, HandleSnapshot *Added);
// Adds From's pairs, lists and table entries to Into.
EFI_STATUS MergeSnapshot(HandleSnapshot *Into, const HandleSnapshot *From);
// Prints the pairs of Added, one line per handle, as "<What> on <label>: <names>"; the
// label is "its image handle" for Image, "a new handle" for one Before lacks, else "an
// existing handle". Returns the number of pairs.
UINTN ReportProtocols(const CHAR8 *What, const HandleSnapshot *Added, const HandleSnapshot *Before, EFI_HANDLE Image);
// The package lists of Added, each with its GUID and exported size. Returns the count.
UINTN ReportPackageLists(const CHAR8 *What, const HandleSnapshot *Added);
// The driver bindings among the pairs of Added: version and both component names.
VOID ReportDriverBindings(const CHAR8 *What, const HandleSnapshot *Added);
// The configuration tables of Added, as "<What> configuration table <guid><Note>", where
// Note is " (inside the image)" for a table that points into [Base, Base + Size).
// Returns how many point into that range.
UINTN ReportTables(const CHAR8 *What, const HandleSnapshot *Added, UINT64 Base, UINT64 Size);
// What a step added between Before and After, printed, or "<What> <Nothing>" when it
// added nothing.
VOID ReportStep(const CHAR8 *What, const HandleSnapshot *Before, const HandleSnapshot *After, EFI_HANDLE Image,
                const CHAR8 *Nothing);

// ---- the HII database's refusals (hii-watch.cpp)
// While watching, every package list the firmware's HII database refuses is printed as
// "<What> hii refused: <status>", and Refused (may be null) is called from inside the
// driver's call. The watch replaces the database's NewPackageList member for the length
// of one driver's start and puts it back after.
VOID WatchHiiRefusals(const CHAR8 *What, VOID (*Refused)(EFI_STATUS) = nullptr);
// The same watch, but every list goes to the database without its forms packages.
VOID WatchHoldingFormsBack(const CHAR8 *What);
VOID EndHiiWatch();

// ---- the PCD tokens (pcd-tokens.cpp)
// Prints every token as `vesk boot --show-pcd` does, each line after "pcd ". Returns
// the number of tokens, or 0 when the PCD protocols are not installed.
UINTN ReportPcdTokens();
// The same lines (prefix included), kept instead of printed; pool copies freed by
// FreeTokenLines. A line that cannot be copied is left out.
constexpr UINTN MAX_TOKEN_LINES = 512;
constexpr UINTN MAX_LINE_CHARACTERS = sizeof(LineBuilder::Text) / sizeof(CHAR16);
struct TokenLines {
  CHAR16 *Text[MAX_TOKEN_LINES];
  UINTN Count;
};
UINTN CollectPcdTokens(TokenLines *Lines);
// A pointer value as the token lines show it: "text", L"text", or quoted hex digits.
VOID AddPcdBytes(LineBuilder *Line, const UINT8 *Bytes, UINTN Size);
VOID FreeTokenLines(TokenLines *Lines);

// ---- the PCD protocols driven as drivers drive them (pcd-writes.cpp)
// Typed and pointer writes through both protocols, set callbacks, the variable-backed
// tokens and a SKU choice, each with its status and what reads back. Returns the number
// of faults: results the probe cannot explain (a read-back that is neither the old nor
// the new value, a callback with arguments other than the write's).
UINTN ExercisePcd();

// ---- values kept across a reboot (stored-values.cpp)
// What the variable store holds for the PCD's setup variable and the platform-setup
// driver's resolution, and what the PCD driver reads for the tokens kept there, as this
// boot found them. Printed after the drivers started, before anything is written.
VOID ReportStoredValues();
// Writes the platform-setup driver's stored resolution straight to the store, as its
// form would: the next boot's platform-setup driver hands it to the PCD.
VOID StoreResolution();
// "<What>variable <Name>: <status>, attributes, size and bytes" as the store has it.
VOID ReportVariable(const CHAR8 *What, const CHAR16 *Name, const EFI_GUID *Vendor);
VOID ReportSetupVariable(const CHAR8 *What);

// ---- devices for the driver-model drivers (devices.cpp)
// The firmware's network card: the first handle with a simple network protocol.
EFI_STATUS FindNetworkCard(EFI_HANDLE *Card, EFI_SIMPLE_NETWORK_PROTOCOL **Network);
// The probe's VLAN service on Card: a table in memory, no VLAN devices. One at a time.
EFI_STATUS InstallVlanService(EFI_HANDLE Card);
EFI_STATUS UninstallVlanService();
// Calls made to the service since it was installed.
UINTN VlanServiceCalls();
// One driver-health instance on its own handle, reporting healthy.
EFI_STATUS InstallDriverHealth(EFI_HANDLE *Handle);
EFI_STATUS UninstallDriverHealth(EFI_HANDLE Handle);

// ---- the VLAN driver on the card (vlan-card.cpp)
// Installs the VLAN service on the card, connects it and reports what the driver built;
// returns the number of faults. The unbind disconnects the card and takes the service
// away again.
UINTN BindVlanDriverToCard(const CHAR8 *Name, EFI_HANDLE Image);
UINTN UnbindVlanDriverFromCard();

// ---- the end of the run (power-off.cpp)
// Turns the machine off; does not return.
[[noreturn]] VOID PowerOff();
