// The firmware probe: an EFI application that loads the four driver images from its own
// volume on real firmware, starts them with what PI firmware would have provided, and
// prints what each one did. Every line it prints starts with PROBE_PREFIX, so that a
// script can pick the report out of the firmware's own console output.
#pragma once

#include "support/print.h"
#include "uefi/boot-services.h"
#include "uefi/hii-database.h"
#include "uefi/simple-file-system.h"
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

// ---- the HII database's refusals (hii-watch.cpp)
// While watching, every package list the firmware's HII database refuses is printed as
// "<What> hii refused: <status>". The watch replaces the database's NewPackageList member
// for the length of one driver's start and puts it back after.
VOID WatchHiiRefusals(const CHAR8 *What);
VOID EndHiiWatch();

// ---- the PCD tokens (pcd-tokens.cpp)
// Prints every token as `vesk boot --show-pcd` does, each line after "pcd ". Returns
// the number of tokens, or 0 when the PCD protocols are not installed.
UINTN ReportPcdTokens();

// ---- devices for the driver-model drivers (devices.cpp)
// A network controller with a VLAN configuration service, a simple network protocol and
// a MAC device path.
EFI_STATUS InstallNetworkController(EFI_HANDLE *Controller);
EFI_STATUS UninstallNetworkController(EFI_HANDLE Controller);
// One driver-health instance on its own handle, reporting healthy.
EFI_STATUS InstallDriverHealth(EFI_HANDLE *Handle);
EFI_STATUS UninstallDriverHealth(EFI_HANDLE Handle);
