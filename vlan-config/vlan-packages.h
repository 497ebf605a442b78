// The VLAN form set and its English strings. Every controller registers its own copy of
// both; the list of VLANs goes between the two labels of form 1 at run time.
#pragma once

#include "support/ifr-builder.h"
#include "support/string-package-builder.h"
#include "uefi/ifr.h"
#include "vlan-config/vlan-config.h"

namespace vlan_packages {

using namespace ifr;
using namespace hiistr;

// The package itself (with its 4-byte header); VlanFormsBlock is the block to register.
inline constexpr auto VlanFormsPackage = FormsPackage(Scope(
    FormSet(VLAN_FORMSET_GUID, VLAN_STR_FORM_SET_TITLE, VLAN_STR_FORM_SET_HELP, EFI_HII_PLATFORM_SETUP_FORMSET_GUID),
    DefaultStore(0, EFI_HII_DEFAULT_CLASS_STANDARD), DefaultStore(0, EFI_HII_DEFAULT_CLASS_MANUFACTURING),
    VarStore(VLAN_FORMSET_GUID, VLAN_VARSTORE_ID, sizeof(VlanNvData), "VlanNvData"),
    // The entry form: entering the list form goes through a callback, which reads
    // the VLAN service and rebuilds the list first.
    Scope(Form(VLAN_ENTRY_FORM_ID, VLAN_STR_FORM_TITLE), Ref({.Prompt = VLAN_STR_ENTER_PROMPT,
                                                              .Help = VLAN_STR_ENTER_HELP,
                                                              .QuestionId = QID_ENTER_LIST,
                                                              .Flags = EFI_IFR_FLAG_CALLBACK},
                                                             VLAN_LIST_FORM_ID)),
    Scope(Form(VLAN_LIST_FORM_ID, VLAN_STR_FORM_TITLE), Scope(Subtitle(VLAN_STR_CREATE_SUBTITLE)),
          Scope(Numeric<EFI_IFR_NUMERIC_SIZE_2 | EFI_IFR_DISPLAY_UINT_DEC>(
              {.Prompt = VLAN_STR_VLAN_ID_PROMPT,
               .Help = VLAN_STR_VLAN_ID_HELP,
               .QuestionId = QID_NEW_VLAN_ID,
               .VarStoreId = VLAN_VARSTORE_ID,
               .VarOffset = __builtin_offsetof(VlanNvData, NewVlanId)},
              0, EFI_VLAN_ID_MAX, 0)),
          Scope(Numeric<EFI_IFR_NUMERIC_SIZE_1 | EFI_IFR_DISPLAY_UINT_DEC>(
              {.Prompt = VLAN_STR_PRIORITY_PROMPT,
               .Help = VLAN_STR_PRIORITY_HELP,
               .QuestionId = QID_NEW_PRIORITY,
               .VarStoreId = VLAN_VARSTORE_ID,
               .VarOffset = __builtin_offsetof(VlanNvData, NewPriority)},
              0, EFI_VLAN_PRIORITY_MAX, 0)),
          Scope(Action({.Prompt = VLAN_STR_ADD_PROMPT,
                        .Help = VLAN_STR_ADD_HELP,
                        .QuestionId = QID_ADD_VLAN,
                        .Flags = EFI_IFR_FLAG_CALLBACK},
                       0)),
          Scope(Subtitle(VLAN_STR_EMPTY_LINE)), Scope(Subtitle(VLAN_STR_LIST_SUBTITLE)), Label(VLAN_LIST_START_LABEL),
          Label(VLAN_LIST_END_LABEL),
          Scope(Action({.Prompt = VLAN_STR_REMOVE_PROMPT,
                        .Help = VLAN_STR_REMOVE_HELP,
                        .QuestionId = QID_REMOVE_VLANS,
                        .Flags = EFI_IFR_FLAG_CALLBACK},
                       0)))));

inline constexpr auto VlanFormsBlock = PackageBlock(VlanFormsPackage);

// Strings 3 and 5 are replaced by the interface's MAC title when a form is published.
inline constexpr auto VlanStringsBlock = PackageBlock(StringPackage(
    "en-US", VLAN_STR_LANGUAGE_NAME, Ucs2(u"English"), Ucs2(u"VLAN Configuration"),
    Ucs2(u"VLAN configuration for this network device"), Ucs2(u"VLAN Configuration"), Ucs2(u"VLAN Configuration Help"),
    Ucs2(u"Create new VLAN"), Ucs2(u"  VLAN ID"), Ucs2(u"VLAN ID of new VLAN or existing VLAN, valid value is 0~4094"),
    Ucs2(u"  Priority"), Ucs2(u"802.1Q Priority, valid value is 0~7"), Ucs2(u"Add VLAN"),
    Ucs2(u"Create a new VLAN or update existing VLAN"), Ucs2(u"Configured VLAN List"), Ucs2(u"Select for remove"),
    Ucs2(u"Remove VLAN"), Ucs2(u"Remove selected VLANs"), Ucs2(u""), Ucs2(u"Enter Configuration Menu"),
    Ucs2(u"Press ENTER to enter configuration menu for VLAN configuration.")));

static_assert(VlanFormsPackage.Size == 265, "the forms package is 265 bytes");
static_assert(VlanFormsBlock.Size == 269, "the forms block is the package and its length");

}  // namespace vlan_packages
