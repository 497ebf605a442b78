// EFI_HII_CONFIG_ACCESS_PROTOCOL: a driver's side of configuration and form callbacks.
#pragma once

#include "hii-package.h"
#include "ifr.h"
#include "status.h"

// Lays out the table through which a browser or the routing code talks to the driver that owns
// some settings. ExtractConfig reads values out as text, RouteConfig writes text back, and
// Callback reports what happens to a form or question. Callback receives an action code and can
// answer through ActionRequest with a request code, so the two lists of numbers below belong to
// opposite directions of the same call.
inline constexpr EFI_GUID EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID = {
    0x330D4706, 0xF2A0, 0x4E4F, {0xA3, 0x69, 0xB6, 0x6F, 0xA8, 0xD5, 0x43, 0x85}};

typedef UINTN EFI_BROWSER_ACTION;
// CHANGING arrives before a new value is accepted, so an error from the driver can refuse it;
// CHANGED arrives afterwards.
#define EFI_BROWSER_ACTION_CHANGING 0U
#define EFI_BROWSER_ACTION_CHANGED 1U
#define EFI_BROWSER_ACTION_RETRIEVE 2U
#define EFI_BROWSER_ACTION_FORM_OPEN 3U
#define EFI_BROWSER_ACTION_FORM_CLOSE 4U
#define EFI_BROWSER_ACTION_SUBMITTED 5U
// Requests for a default value start at 0x1000, well clear of the event codes 0 to 5.
#define EFI_BROWSER_ACTION_DEFAULT_STANDARD 0x1000U
#define EFI_BROWSER_ACTION_DEFAULT_MANUFACTURING 0x1001U
#define EFI_BROWSER_ACTION_DEFAULT_SAFE 0x1002U
#define EFI_BROWSER_ACTION_DEFAULT_PLATFORM 0x2000U
#define EFI_BROWSER_ACTION_DEFAULT_HARDWARE 0x3000U
#define EFI_BROWSER_ACTION_DEFAULT_FIRMWARE 0x4000U

typedef UINTN EFI_BROWSER_ACTION_REQUEST;
#define EFI_BROWSER_ACTION_REQUEST_NONE 0U
#define EFI_BROWSER_ACTION_REQUEST_RESET 1U
#define EFI_BROWSER_ACTION_REQUEST_SUBMIT 2U
#define EFI_BROWSER_ACTION_REQUEST_EXIT 3U
#define EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT 4U
#define EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT 5U
#define EFI_BROWSER_ACTION_REQUEST_FORM_APPLY 6U
#define EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD 7U
#define EFI_BROWSER_ACTION_REQUEST_RECONNECT 8U
#define EFI_BROWSER_ACTION_REQUEST_QUESTION_APPLY 9U

struct EFI_HII_CONFIG_ACCESS_PROTOCOL;

// Results is allocated by the driver from boot-services pool; the caller frees it.
typedef EFI_STATUS(EFIAPI *EFI_HII_ACCESS_EXTRACT_CONFIG)(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                                          const CHAR16 *Request, EFI_STRING *Progress,
                                                          EFI_STRING *Results);
// On failure Progress marks the place in Configuration where processing stopped, so the caller can
// tell which setting was the cause.
typedef EFI_STATUS(EFIAPI *EFI_HII_ACCESS_ROUTE_CONFIG)(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                                        const CHAR16 *Configuration, EFI_STRING *Progress);
// Type tells which member of the Value union holds the data; reading another member gives
// meaningless bits.
typedef EFI_STATUS(EFIAPI *EFI_HII_ACCESS_FORM_CALLBACK)(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                                         EFI_BROWSER_ACTION Action, EFI_QUESTION_ID QuestionId,
                                                         UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                                         EFI_BROWSER_ACTION_REQUEST *ActionRequest);

struct EFI_HII_CONFIG_ACCESS_PROTOCOL {
  EFI_HII_ACCESS_EXTRACT_CONFIG ExtractConfig;
  EFI_HII_ACCESS_ROUTE_CONFIG RouteConfig;
  EFI_HII_ACCESS_FORM_CALLBACK Callback;
};
EFI_ASSERT_SIZE(EFI_HII_CONFIG_ACCESS_PROTOCOL, 24);
// Two 8-byte pointers precede Callback, hence 16.
EFI_ASSERT_OFFSET(EFI_HII_CONFIG_ACCESS_PROTOCOL, Callback, 16);

// Values that stored forms, packages and other images were built with: a change here
// breaks them, so the compiler holds each to its number.
static_assert(EFI_BROWSER_ACTION_FORM_OPEN == 3);
static_assert(EFI_BROWSER_ACTION_DEFAULT_STANDARD == 0x1000);
static_assert(EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT == 4);
static_assert(EFI_BROWSER_ACTION_REQUEST_FORM_APPLY == 6);
