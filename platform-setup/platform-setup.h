// The platform setup driver: the "PlatformConfig" preference, the "MainFormState" form
// storage and its configuration access protocol, the resolution list read from the first
// usable graphics output device, and the boot-time hand-over of a stored resolution to
// the PCD service.
#pragma once

#include "uefi/base.h"
#include "uefi/device-path.h"
#include "uefi/graphics-output.h"
#include "uefi/hand-off.h"
#include "uefi/hii-config-access.h"
#include "uefi/status.h"
#include "uefi/system-table.h"

// Names the form set, its varstore and the "PlatformConfig" variable.
inline constexpr EFI_GUID SETTINGS_FORMSET_GUID = {
    0x7235C51C, 0x0C80, 0x4CAB, {0x87, 0xAC, 0x3B, 0x08, 0x4A, 0x63, 0x04, 0xB1}};
// Names the package list and the vendor node of the driver's device path.
inline constexpr EFI_GUID PLATFORM_SETUP_DRIVER_GUID = {
    0xD9DCC5DF, 0x4007, 0x435E, {0x90, 0x98, 0x89, 0x70, 0x93, 0x55, 0x04, 0xB2}};

inline constexpr CHAR16 SETTINGS_VARIABLE_NAME[] = u"PlatformConfig";
inline constexpr CHAR16 MAIN_FORM_STATE_NAME[] = u"MainFormState";
inline constexpr UINT32 SETTINGS_VARIABLE_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Form, question, label and varstore numbers of the settings form set.
inline constexpr EFI_FORM_ID MainForm = 1;
inline constexpr UINT16 ResolutionLabel = 1;
inline constexpr EFI_QUESTION_ID PreferenceQuestion = 1;
inline constexpr EFI_QUESTION_ID ResolutionQuestion = 2;
inline constexpr EFI_QUESTION_ID CommitQuestion = 3;
inline constexpr EFI_QUESTION_ID DiscardQuestion = 4;
inline constexpr EFI_VARSTORE_ID MainFormStateId = 1;

// String identifiers of the settings string package.
inline constexpr EFI_STRING_ID STR_FORM_SET_TITLE = 2;
inline constexpr EFI_STRING_ID STR_FORM_SET_HELP = 3;
inline constexpr EFI_STRING_ID STR_FORM_TITLE = 4;
inline constexpr EFI_STRING_ID STR_PREFERENCE_PROMPT = 5;
inline constexpr EFI_STRING_ID STR_PREFERENCE_HELP = 6;
inline constexpr EFI_STRING_ID STR_RESOLUTION_PROMPT = 7;
inline constexpr EFI_STRING_ID STR_RESOLUTION_HELP = 8;
inline constexpr EFI_STRING_ID STR_COMMIT = 9;
inline constexpr EFI_STRING_ID STR_DISCARD = 10;

// PCD tokens that receive a stored resolution at start-up.
inline constexpr UINTN PCD_TOKEN_VIDEO_WIDTH = 43;
inline constexpr UINTN PCD_TOKEN_CONSOLE_WIDTH = 37;
inline constexpr UINTN PCD_TOKEN_VIDEO_HEIGHT = 44;
inline constexpr UINTN PCD_TOKEN_CONSOLE_HEIGHT = 38;
inline constexpr UINTN PCD_TOKEN_RESOLUTION_SET = 53;

// The stored preference: exactly these 8 bytes, no header. Stored, so its layout is fixed.
struct PlatformConfigRecord {
  UINT32 PreferredWidth;
  UINT32 PreferredHeight;
};
static_assert(sizeof(PlatformConfigRecord) == 8, "the variable holds exactly 8 bytes");
static_assert(__builtin_offsetof(PlatformConfigRecord, PreferredHeight) == 4, "height follows width");

// At most 15 characters and the terminator.
inline constexpr UINTN PREFERENCE_TEXT_CHARACTERS = 16;

// The 36-byte buffer the form browser edits ("MainFormState", varstore 1).
struct MainFormState {
  CHAR16 PreferenceText[PREFERENCE_TEXT_CHARACTERS];
  UINT32 SelectedMode;
};
static_assert(sizeof(MainFormState) == 36, "the varstore is 36 bytes");
static_assert(__builtin_offsetof(MainFormState, SelectedMode) == 32, "the resolution question reads offset 32");

struct ResolutionEntry {
  UINT32 Width;
  UINT32 Height;
};
static_assert(sizeof(ResolutionEntry) == 8, "one entry per mode, 8 bytes each");

// One entry per graphics output mode, indexed by mode number. Count 0 and no array until
// the first usable device was read; afterwards read-only for the image's life.
struct ResolutionListRecord {
  UINT64 Count;
  ResolutionEntry *Entries;
};

// Driver-wide state (module globals, all zero when the image is loaded).
extern ResolutionListRecord ResolutionList;
extern EFI_EVENT GopNotifyEvent;
extern VOID *GopRegistration;
extern EFI_HII_HANDLE SettingsHiiHandle;
extern EFI_HANDLE SettingsDriverHandle;
extern EFI_HII_CONFIG_ACCESS_PROTOCOL SettingsConfigAccess;
// Located on the first stored resolution and kept for the image's life; null until then.
struct PCD_NATIVE_PROTOCOL;
extern const PCD_NATIVE_PROTOCOL *PcdNative;

// Reads "PlatformConfig". On success *Record holds the first 8 bytes of the variable (a
// shorter variable is padded with zeros) and *ResolutionPresent is TRUE only when the
// variable held at least 8 bytes. Any read error (EFI_NOT_FOUND when there is none,
// EFI_OUT_OF_RESOURCES when the pool refuses) is returned and the outputs are untouched.
EFI_STATUS ReadSettingsVariable(PlatformConfigRecord *Record, BOOLEAN *ResolutionPresent);

// Fills all of *State from the variable and ResolutionList: the stored resolution as text
// ("Unset" without one) and the first mode of that size (else 0). A read error other than
// EFI_NOT_FOUND is returned, and the state must then not be used.
EFI_STATUS BuildFormState(MainFormState *State);

// The members of SettingsConfigAccess.
EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Request, EFI_STRING *Progress,
                                EFI_STRING *Results);
EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Configuration,
                              EFI_STRING *Progress);
EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                           EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                           EFI_BROWSER_ACTION_REQUEST *ActionRequest);

// Start-up step: hands a stored resolution to the PCD service (tokens 43, 37, 44, 38, then
// 53 = 1). Without a stored resolution, or without the PCD service, nothing is set.
VOID ApplyStoredResolution();
// Start-up step: publishes the pointer of the first hand-off HOB as a configuration table.
VOID PublishHandoffTable();

// Reads every mode of Gop into ResolutionList. FALSE (and the list left empty) for a
// device without modes, an allocation failure or a mode that cannot be queried.
BOOLEAN CollectResolutions(EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop);
// "<Width>x<Height>" in decimal into Text (PREFERENCE_TEXT_CHARACTERS characters), cut
// to 15 characters and terminated.
VOID ResolutionText(CHAR16 *Text, UINT64 Width, UINT64 Height);
// Adds one option string per list entry and inserts the resolution question after label 1
// of the registered form.
EFI_STATUS InsertResolutionQuestion(const ResolutionListRecord *List);
// Notification function of GopNotifyEvent (TPL_CALLBACK).
VOID EFIAPI OnGraphicsOutputInstalled(EFI_EVENT Event, VOID *Context);

extern "C" EFI_STATUS EFIAPI PlatformSetupEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI PlatformSetupUnload(EFI_HANDLE ImageHandle);

#if !defined(VESK_FIRMWARE)
// Host build only, for tests: puts the driver-wide state back to its load-time values (the
// resolution list array is forgotten, not freed).
VOID ResetPlatformSetupState();
#endif
