// EFI_FORM_BROWSER2_PROTOCOL: shows form sets and exposes the browser's uncommitted data.
#pragma once

#include "hii-config-access.h"
#include "hii-package.h"
#include "ifr.h"
#include "status.h"

// Two tables of firmware calls are laid out here: one shows form sets and moves a browser's
// unsaved values in or out, the other raises a message box. A caller looks up a table by its GUID
// and calls through the pointers, passing the table itself as This. Separately built images share
// these layouts, so member order and sizes are part of the contract, and the size checks stop a
// build that changes a size.
inline constexpr EFI_GUID EFI_FORM_BROWSER2_PROTOCOL_GUID = {
    0xB9D4C360, 0xBCFB, 0x4F9B, {0x92, 0x98, 0x53, 0xC1, 0x36, 0x98, 0x22, 0x58}};

// Character cells; the rows and columns named are included.
struct EFI_SCREEN_DESCRIPTOR {
  // Because both edges count, a width is RightColumn - LeftColumn + 1: columns 0 to 79 make 80.
  UINTN LeftColumn;
  UINTN RightColumn;
  UINTN TopRow;
  UINTN BottomRow;
};
EFI_ASSERT_SIZE(EFI_SCREEN_DESCRIPTOR, 32);

struct EFI_FORM_BROWSER2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SEND_FORM2)(const EFI_FORM_BROWSER2_PROTOCOL *This, EFI_HII_HANDLE *Handle,
                                           UINTN HandleCount, const EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                                           const EFI_SCREEN_DESCRIPTOR *ScreenDimensions,
                                           EFI_BROWSER_ACTION_REQUEST *ActionRequest);
// ResultsData is OFFSET=...&WIDTH=...&VALUE=... text without a routing header;
// ResultsDataSize is in bytes.
typedef EFI_STATUS(EFIAPI *EFI_BROWSER_CALLBACK2)(const EFI_FORM_BROWSER2_PROTOCOL *This, UINTN *ResultsDataSize,
                                                  EFI_STRING ResultsData, BOOLEAN RetrieveData,
                                                  const EFI_GUID *VariableGuid, const CHAR16 *VariableName);

struct EFI_FORM_BROWSER2_PROTOCOL {
  EFI_SEND_FORM2 SendForm;
  // RetrieveData gives the direction: TRUE copies the browser's values into ResultsData, FALSE
  // feeds ResultsData to the browser.
  EFI_BROWSER_CALLBACK2 BrowserCallback;
};
EFI_ASSERT_SIZE(EFI_FORM_BROWSER2_PROTOCOL, 16);

// Modal message boxes, normally produced by the form browser.
inline constexpr EFI_GUID EFI_HII_POPUP_PROTOCOL_GUID = {
    0x4311EDC0, 0x6054, 0x46D4, {0x9E, 0x40, 0x89, 0x3E, 0xA9, 0x52, 0xFC, 0xCC}};

#define EFI_HII_POPUP_PROTOCOL_REVISION 1U

enum EFI_HII_POPUP_STYLE : UINT32 { EfiHiiPopupStyleInfo, EfiHiiPopupStyleWarning, EfiHiiPopupStyleError };
enum EFI_HII_POPUP_TYPE : UINT32 {
  EfiHiiPopupTypeOk,
  EfiHiiPopupTypeOkCancel,
  EfiHiiPopupTypeYesNo,
  EfiHiiPopupTypeYesNoCancel
};
// Fixed at UINT32 so that both sides of CreatePopup agree on four bytes behind UserSelection.
enum EFI_HII_POPUP_SELECTION : UINT32 {
  EfiHiiPopupSelectionOk,
  EfiHiiPopupSelectionCancel,
  EfiHiiPopupSelectionYes,
  EfiHiiPopupSelectionNo
};

struct EFI_HII_POPUP_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_HII_CREATE_POPUP)(EFI_HII_POPUP_PROTOCOL *This, EFI_HII_POPUP_STYLE PopupStyle,
                                                 EFI_HII_POPUP_TYPE PopupType, EFI_HII_HANDLE HiiHandle,
                                                 EFI_STRING_ID Message, EFI_HII_POPUP_SELECTION *UserSelection);

struct EFI_HII_POPUP_PROTOCOL {
  // Data comes first here, which puts CreatePopup at offset 8.
  UINT64 Revision;
  EFI_HII_CREATE_POPUP CreatePopup;
};
EFI_ASSERT_SIZE(EFI_HII_POPUP_PROTOCOL, 16);
