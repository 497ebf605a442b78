// HII package registration, run-time strings, language choice and component names.
//
// Every string, list and value returned here is a new pool block that the caller frees
// with PoolFree. Names handed out by another driver's component-name protocol belong to
// that driver and are never freed; copy them before use.
#pragma once

#include "uefi/base.h"
#include "uefi/driver-binding.h"
#include "uefi/hii-package.h"
#include "uefi/status.h"

// Registers one package list built from package blocks (each a 32-bit little-endian
// length counting itself, then complete HII packages): the list header with
// PackageListGuid, the blocks' packages in argument order, then the end package. The
// block arguments end with a null pointer. DeviceHandle is the handle carrying the
// driver's device path and configuration access protocol. Returns the new HII handle, or
// null when the blocks hold nothing, the pool refuses or the database does.
EFI_HII_HANDLE RegisterPackages(const EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle, const VOID *FirstBlock, ...);

// Stores Text under StringId in every language of the package list except the keyword
// language ("x-UEFI" and codes that begin with it). StringId 0 creates a new string, in
// the first such language, whose identifier the other languages then share. Returns the
// identifier, or 0 when the list has no such language or any language failed (earlier
// languages may keep the text).
EFI_STRING_ID PutString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR16 *Text);

// The package list's languages as the string protocol reports them ("en-US;fr-FR"), in a
// new zero-filled pool string that is always NUL-terminated; null on failure.
CHAR8 *ReadLanguages(EFI_HII_HANDLE HiiHandle);

// Reads the global variable Name (under EFI_GLOBAL_VARIABLE) into a new pool block. A
// terminating 0 byte is kept after the data, so a text value can be read as a string
// whatever was stored. *Value is null whenever the status is an error; a status other
// than EFI_BUFFER_TOO_SMALL from the size probe is returned unchanged.
EFI_STATUS ReadGlobalVariable(const CHAR16 *Name, VOID **Value);

// Chooses a language of Supported for the first candidate that matches, trying the
// candidates (ASCII, ending with a null pointer) in order; empty candidates are passed
// over. Iso639Language selects the form of the codes:
//  - RFC 4646 (FALSE): Supported is ";"-separated. A candidate, up to its first ";",
//    matches a supported code that begins with it; failing that it is shortened at its
//    last "-" and tried again (fr-CA finds fr-FR through fr).
//  - ISO 639-2 (TRUE): Supported is three-letter codes back to back; a candidate matches
//    a code that begins with its first three characters. Characters at the end of the
//    list that do not make a whole code are not a code.
// Returns the supported code (not the candidate) as a new pool string, or null when none
// matches, Supported is null, or the pool refuses.
CHAR8 *ChooseBestLanguage(const CHAR8 *Supported, BOOLEAN Iso639Language, const CHAR8 *FirstCandidate, ...);

// The text of StringId in the package list's best language for the platform: the value
// of "PlatformLang" when the list supports it (or a shortened form of it), else the list's
// first language. A new pool string, or null.
CHAR16 *FetchString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId);

// Opens the component-name protocol named ProtocolGuid (EFI_COMPONENT_NAME_PROTOCOL, ISO
// 639-2 codes, or EFI_COMPONENT_NAME2_PROTOCOL, RFC 4646 codes) on DriverHandle without
// taking a reference, and chooses the language to ask it in: the platform's language
// ("Lang" or "PlatformLang") when the driver supports it, else English ("eng" or
// "en-US"). *Language is a new pool string the caller frees. Returns the OpenProtocol
// error, or EFI_UNSUPPORTED when no language fits; both outputs are then null.
EFI_STATUS OpenComponentName(const EFI_GUID *ProtocolGuid, EFI_HANDLE DriverHandle, VOID **Protocol, CHAR8 **Language);

// Ask the driver on DriverHandle for its name, or for the name of a controller it
// manages, in the language OpenComponentName chooses. The name belongs to that driver.
EFI_STATUS QueryDriverName(const EFI_GUID *ProtocolGuid, EFI_HANDLE DriverHandle, CHAR16 **DriverName);
EFI_STATUS QueryControllerName(const EFI_GUID *ProtocolGuid, EFI_HANDLE DriverHandle, EFI_HANDLE ControllerHandle,
                               EFI_HANDLE ChildHandle, CHAR16 **ControllerName);
// Either of the two: the controller's (or child's) name when Controller is true, else the
// driver's (the two handles are then not used).
EFI_STATUS QueryComponentName(const EFI_GUID *ProtocolGuid, EFI_HANDLE DriverHandle, BOOLEAN Controller,
                              EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle, CHAR16 **Name);

// One translated driver name. Languages is a ";"-separated list that may name both forms
// of a language ("eng;en"); Name is static text handed out without copying. A table ends
// with an entry whose Languages is null.
struct DriverNameTableEntry {
  const CHAR8 *Languages;
  const CHAR16 *Name;
};

// GetDriverName of a driver's own component-name instances, answered from its
// DriverNameTable. The ISO 639-2 instance accepts a language whose first three characters
// are one of its supported codes; the RFC 4646 instance accepts only a language equal to
// one of its codes. Then the first table entry with a segment that begins Language
// answers. EFI_INVALID_PARAMETER for a null language or out pointer; EFI_UNSUPPORTED
// when the instance has no languages, the language is not supported or no entry names it.
EFI_STATUS LookupDriverName(const EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language, CHAR16 **DriverName,
                            const DriverNameTableEntry *DriverNameTable);
EFI_STATUS LookupDriverName(const EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language, CHAR16 **DriverName,
                            const DriverNameTableEntry *DriverNameTable);
