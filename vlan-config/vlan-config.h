// The VLAN configuration driver: one context per network controller that offers a VLAN
// service, a child handle carrying that controller's form, and the form's operations.
//
// Ownership: a context belongs to the driver from Start to Stop. The VLAN service, the
// controller's device path and every other protocol it points to belong to other drivers
// and are never freed; ChildPath and MacText are pool blocks owned by the context.
#pragma once

#include "uefi/base.h"
#include "uefi/device-path.h"
#include "uefi/hii-config-access.h"
#include "uefi/hii-package.h"
#include "uefi/simple-network.h"
#include "uefi/status.h"
#include "uefi/vlan-config.h"

// Installed on a started controller, its interface the context: finding it there means the
// driver runs on that controller.
inline constexpr EFI_GUID VLAN_CONTEXT_GUID = {
    0xE4F61863, 0xFE2C, 0x4B56, {0xA8, 0xF4, 0x08, 0x51, 0x9B, 0xC4, 0x39, 0xDF}};
// Names the form set, its storage, the package list and the vendor node of the child's path.
inline constexpr EFI_GUID VLAN_FORMSET_GUID = {
    0xD79DF6B0, 0xEF44, 0x43BD, {0x97, 0x97, 0x43, 0xE9, 0x3B, 0xCF, 0x5F, 0xA8}};

// "VCPD" in the low 32 bits, byte 0 first.
inline constexpr UINT64 VLAN_CONTEXT_SIGNATURE = (UINT64)'V' | (UINT64)'C' << 8 | (UINT64)'P' << 16 | (UINT64)'D' << 24;

inline constexpr UINTN MAX_LISTED_VLANS = 100;

inline constexpr CHAR16 VLAN_STORAGE_NAME[] = u"VlanNvData";
inline constexpr EFI_VARSTORE_ID VLAN_VARSTORE_ID = 1;

// Forms, labels and questions of the form set.
inline constexpr EFI_FORM_ID VLAN_LIST_FORM_ID = 1;
inline constexpr EFI_FORM_ID VLAN_ENTRY_FORM_ID = 2;
inline constexpr UINT16 VLAN_LIST_START_LABEL = 0x0001;
inline constexpr UINT16 VLAN_LIST_END_LABEL = 0xFFFF;
inline constexpr EFI_QUESTION_ID QID_NEW_VLAN_ID = 0x0001;
inline constexpr EFI_QUESTION_ID QID_NEW_PRIORITY = 0x0002;
inline constexpr EFI_QUESTION_ID FIRST_REMOVE_QID = 0x0003;
inline constexpr EFI_QUESTION_ID QID_ADD_VLAN = 0x1000;
inline constexpr EFI_QUESTION_ID QID_REMOVE_VLANS = 0x2000;
inline constexpr EFI_QUESTION_ID QID_ENTER_LIST = 0x3000;

// String identifiers of the English string package.
inline constexpr EFI_STRING_ID VLAN_STR_LANGUAGE_NAME = 1;
inline constexpr EFI_STRING_ID VLAN_STR_FORM_SET_TITLE = 2;
inline constexpr EFI_STRING_ID VLAN_STR_FORM_SET_HELP = 3;
inline constexpr EFI_STRING_ID VLAN_STR_FORM_TITLE = 4;
inline constexpr EFI_STRING_ID VLAN_STR_FORM_HELP = 5;
inline constexpr EFI_STRING_ID VLAN_STR_CREATE_SUBTITLE = 6;
inline constexpr EFI_STRING_ID VLAN_STR_VLAN_ID_PROMPT = 7;
inline constexpr EFI_STRING_ID VLAN_STR_VLAN_ID_HELP = 8;
inline constexpr EFI_STRING_ID VLAN_STR_PRIORITY_PROMPT = 9;
inline constexpr EFI_STRING_ID VLAN_STR_PRIORITY_HELP = 10;
inline constexpr EFI_STRING_ID VLAN_STR_ADD_PROMPT = 11;
inline constexpr EFI_STRING_ID VLAN_STR_ADD_HELP = 12;
inline constexpr EFI_STRING_ID VLAN_STR_LIST_SUBTITLE = 13;
inline constexpr EFI_STRING_ID VLAN_STR_REMOVE_SELECT_HELP = 14;
inline constexpr EFI_STRING_ID VLAN_STR_REMOVE_PROMPT = 15;
inline constexpr EFI_STRING_ID VLAN_STR_REMOVE_HELP = 16;
inline constexpr EFI_STRING_ID VLAN_STR_EMPTY_LINE = 17;
inline constexpr EFI_STRING_ID VLAN_STR_ENTER_PROMPT = 18;
inline constexpr EFI_STRING_ID VLAN_STR_ENTER_HELP = 19;

// The form's storage: what the questions address, 104 bytes. The values are scratch only:
// the VLANs live in the VLAN service.
struct VlanNvData {
  UINT16 NewVlanId;
  UINT8 NewPriority;
  UINT8 RemoveSelected[MAX_LISTED_VLANS];  // non-zero marks list entry i for removal
  UINT8 Reserved;
};
static_assert(sizeof(VlanNvData) == 104, "the varstore is 104 bytes");
static_assert(__builtin_offsetof(VlanNvData, NewPriority) == 2, "question 2 reads offset 2");
static_assert(__builtin_offsetof(VlanNvData, RemoveSelected) == 3, "list entry i is at offset 3 + i");

struct VlanControllerContext {
  UINT64 Signature;
  EFI_HII_CONFIG_ACCESS_PROTOCOL FormAccess;  // installed on Child
  EFI_HII_HANDLE PackageListHandle;
  EFI_HANDLE Child;
  EFI_DEVICE_PATH_PROTOCOL *ChildPath;
  EFI_HANDLE Controller;
  EFI_HANDLE BindingHandle;
  EFI_DEVICE_PATH_PROTOCOL *ControllerPath;  // opened GET_PROTOCOL; not owned
  EFI_VLAN_CONFIG_PROTOCOL *VlanService;     // opened BY_DRIVER on Controller
  CHAR16 *MacText;
  UINT16 ListedCount;                  // VLANs the form shows, at most MAX_LISTED_VLANS
  UINT16 ListedIds[MAX_LISTED_VLANS];  // their ids, in list order
  // The prompt string of each list position, 0 until the position is first shown: a
  // rebuild rewrites these in place, so the package list holds at most MAX_LISTED_VLANS
  // prompts however often the list is rebuilt.
  EFI_STRING_ID ListedPromptIds[MAX_LISTED_VLANS];
};
static_assert(__builtin_offsetof(VlanControllerContext, FormAccess) == 8, "the signature precedes FormAccess");

// The context whose FormAccess is This, or null when This is null or the record does not
// carry the signature.
VlanControllerContext *ContextFromFormAccess(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This);

// Creates the child handle (the controller's path plus the form set's vendor node, and
// FormAccess), opens the VLAN service for it, registers the package list and titles it
// with the interface's MAC. On failure what was done stays recorded in the context for
// WithdrawVlanForm.
EFI_STATUS PublishVlanForm(VlanControllerContext *Context);
// Undoes PublishVlanForm. A failure to close the child's open is returned with nothing
// undone; a failure to uninstall the child's protocols restores that open and is returned.
EFI_STATUS WithdrawVlanForm(VlanControllerContext *Context);

// The interface's hardware address record: the controller's simple network, that of the
// nearest handle on its path, else a copy read through the managed network service into
// *Scratch. *Mode points at the record used.
EFI_STATUS ReadInterfaceAddress(VlanControllerContext *Context, EFI_SIMPLE_NETWORK_MODE *Scratch,
                                const EFI_SIMPLE_NETWORK_MODE **Mode);
// The MAC as upper-case hex digits, with "\" and the four hex digits of the VLAN id when
// the controller's path holds a VLAN node with a non-zero id. A new pool string, or null.
CHAR16 *BuildMacText(const EFI_SIMPLE_NETWORK_MODE *Mode, const EFI_DEVICE_PATH_PROTOCOL *ControllerPath);

// The form's configuration access operations (FormAccess).
EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Request, EFI_STRING *Progress,
                                EFI_STRING *Results);
EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Configuration,
                              EFI_STRING *Progress);
EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                           EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                           EFI_BROWSER_ACTION_REQUEST *ActionRequest);

// Rebuilds the list part of form 1 from the VLAN service (the first MAX_LISTED_VLANS in
// the service's order), with ListedCount and ListedIds. Position i's prompt reuses
// ListedPromptIds[i]; only a position shown for the first time gets a new string.
VOID RefreshVlanList(VlanControllerContext *Context);

// The list entry's prompt, "  VLAN ID:", the id right-aligned in four characters,
// ", Priority:" and the priority, in Prompt (capacity VLAN_PROMPT_CHARACTERS).
inline constexpr UINTN VLAN_PROMPT_CHARACTERS = 30;
VOID FormatVlanPrompt(CHAR16 *Prompt, UINT16 VlanId, UINT8 Priority);

#if !defined(VESK_FIRMWARE)
// Host build only, for tests: forgets the routing protocol ExtractConfig located, as in a
// freshly loaded image.
VOID ResetVlanConfigState();
#endif
