// The driver health manager: the table of every driver's health answers, the two form
// sets that list it, and the repair, reconnect, reboot and configuration actions the user
// starts from those lists.
//
// Nothing is listed at start-up. Each time one of the form sets opens (and after every
// action) the table is rebuilt from scratch and the list of that form set is rewritten;
// the titles and details of the entries are run-time strings of the manager's package
// list, dropped again when the form set closes.
#pragma once

#include "uefi/base.h"
#include "uefi/device-path-protocols.h"
#include "uefi/driver-health.h"
#include "uefi/hii-config-access.h"
#include "uefi/hii-database.h"
#include "uefi/status.h"
#include "uefi/system-table.h"

// Names the vendor node of the manager's device path and its package list.
inline constexpr EFI_GUID HEALTH_MANAGER_GUID = {
    0xEBF8ED7C, 0x0DD1, 0x4787, {0x84, 0xF1, 0xF4, 0x8D, 0x53, 0x7D, 0xCA, 0xCF}};
// Lists every record; offered on the setup front page.
inline constexpr EFI_GUID FULL_LIST_FORMSET_GUID = {
    0xCFB3B000, 0x0B63, 0x444B, {0xB1, 0xD1, 0x12, 0xD5, 0xD9, 0x5D, 0xC4, 0xFC}};
// Lists the records that need configuration; shown when a caller asks for it by GUID.
inline constexpr EFI_GUID CONFIG_LIST_FORMSET_GUID = {
    0x4296D9F4, 0xF6FC, 0x4DDE, {0x86, 0x85, 0x8C, 0xE2, 0xD7, 0x9D, 0x90, 0xF0}};

inline constexpr EFI_FORM_ID HEALTH_FORM_ID = 0x1001;
inline constexpr UINT16 LIST_START_LABEL = 0x2000;
inline constexpr UINT16 LIST_END_LABEL = 0x2001;
// The hidden questions whose form-open and form-close callbacks tell which form set the
// browser shows.
inline constexpr EFI_QUESTION_ID FULL_LIST_QUESTION_ID = 0x0001;
inline constexpr EFI_QUESTION_ID CONFIG_LIST_QUESTION_ID = 0x0002;
// An action entry's question identifier is its record's table index plus this.
inline constexpr EFI_QUESTION_ID FIRST_ENTRY_QUESTION_ID = 3;

// String identifiers of the manager's string packages.
inline constexpr EFI_STRING_ID STR_HEALTH_LANGUAGE = 1;
inline constexpr EFI_STRING_ID STR_HEALTH_TITLE = 2;
inline constexpr EFI_STRING_ID STR_HEALTH_HELP = 3;
inline constexpr EFI_STRING_ID STR_HEALTH_EMPTY = 4;
inline constexpr EFI_STRING_ID STR_REPAIR_REQUIRED = 5;
inline constexpr EFI_STRING_ID STR_CONFIGURATION_REQUIRED = 6;
inline constexpr EFI_STRING_ID STR_FAILED = 7;
inline constexpr EFI_STRING_ID STR_RECONNECT_REQUIRED = 8;
inline constexpr EFI_STRING_ID STR_REBOOT_REQUIRED = 9;
inline constexpr EFI_STRING_ID STR_HEALTHY = 10;

// Characters (terminator included) of the buffer a title or a detail is composed in;
// longer text is cut.
inline constexpr UINTN ENTRY_TEXT_CHARACTERS = 512;

// One answer of one driver. Fields an answer does not set are zero.
struct HealthRecord {
  EFI_DRIVER_HEALTH_PROTOCOL *HealthProtocol;  // borrowed, never opened or closed
  EFI_HANDLE DriverHandle;
  EFI_HANDLE ControllerHandle;  // null: the driver as a whole
  EFI_HANDLE ChildHandle;       // null: the controller itself
  // The driver's messages for this answer, owned by the table (freed at the next
  // refresh); null when it gave none.
  EFI_DRIVER_HEALTH_HII_MESSAGE *MessageList;
  EFI_HII_HANDLE FormHiiHandle;  // the driver's configuration forms
  EFI_DRIVER_HEALTH_STATUS HealthStatus;
};

// Driver-wide state (module globals, zero when the image is loaded).
extern HealthRecord *HealthTable;  // HealthCount records in one pool block, or null
extern UINTN HealthCount;
extern EFI_HII_HANDLE HealthHiiHandle;  // null when registration failed
extern EFI_HII_DATABASE_PROTOCOL *HealthHiiDatabase;
extern EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *DevicePathToText;  // located on first use
extern EFI_HII_CONFIG_ACCESS_PROTOCOL HealthConfigAccess;

// ---- The health table ----

// Asks the driver on DriverHandle about (ControllerHandle, ChildHandle), or about itself
// when ControllerHandle is null, and appends a record to *Table (advancing HealthCount)
// when the answer is kept:
//  - driver level: a healthy driver gets one record and the result EFI_ABORTED (its
//    controllers are not to be asked); any other answer is returned and kept nowhere;
//  - controller or child level: every successful answer is kept, healthy ones too; an
//    error is returned and nothing is kept.
// EFI_OUT_OF_RESOURCES when the table cannot grow; the answer's message list is then
// freed and the table is as it was.
EFI_STATUS QueryHealth(HealthRecord **Table, EFI_HANDLE DriverHandle, EFI_HANDLE ControllerHandle,
                       EFI_HANDLE ChildHandle);
// Frees the current table and its message lists and builds a new one from every
// EFI_DRIVER_HEALTH_PROTOCOL: drivers in handle order, for each driver that is not
// healthy as a whole its controllers in handle order, each followed by its children.
// A failed growth keeps the records built so far and ends the refresh.
VOID RefreshHealthTable();

// ---- Entry texts ----

// The title ("driver" or "driver    controller") and the detail (status text, an empty
// line, then one line per driver message) of Record, each stored as a new string in
// every language of the manager's package list. 0 when no string could be stored.
EFI_STRING_ID BuildEntryTitle(const HealthRecord *Record);
EFI_STRING_ID BuildEntryDetail(const HealthRecord *Record);
// The manager's string that names HealthStatus (every unknown value reads as healthy).
EFI_STRING_ID StatusTextId(EFI_DRIVER_HEALTH_STATUS HealthStatus);
// Text of the device path on Handle in a new pool string the caller frees; null when the
// handle has none or the platform has no converter.
EFI_STRING DevicePathText(EFI_HANDLE Handle);

// ---- Forms and actions ----

// Rebuilds the table and rewrites the list of the configuration-list form set
// (ConfigOnly TRUE, configuration-required records only) or the full-list form set.
VOID RefreshHealthForm(BOOLEAN ConfigOnly);
// Puts the manager's string packages back as they were registered, dropping every
// run-time string. When no buffer can be had the strings stay as they are.
VOID RestoreStringPackages();
// The GUID of the first form set of HiiHandle's package list whose class is
// EFI_HII_DRIVER_HEALTH_FORMSET_GUID. EFI_NOT_FOUND (and *FormSetGuid untouched) when
// the list cannot be read or has none.
EFI_STATUS FindHealthFormSet(EFI_HII_HANDLE HiiHandle, EFI_GUID *FormSetGuid);
// The progress notification handed to Repair: takes the progress and does nothing.
EFI_STATUS EFIAPI RepairProgress(UINTN Value, UINTN Limit);

// The members of HealthConfigAccess.
EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Request, EFI_STRING *Progress,
                                EFI_STRING *Results);
EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Configuration,
                              EFI_STRING *Progress);
EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                           EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                           EFI_BROWSER_ACTION_REQUEST *ActionRequest);

extern "C" EFI_STATUS EFIAPI HealthManagerEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

#if !defined(VESK_FIRMWARE)
// Host build only, for tests: puts the driver-wide state back to its load-time values
// (the table and its message lists are forgotten, not freed).
VOID ResetHealthManagerState();
#endif
