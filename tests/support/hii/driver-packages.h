// The VLAN configuration driver's forms package and the health manager's forms and string
// packages, written with the package builders so that the tests can hold them against
// their published layouts. The drivers own the real ones.
#pragma once

#include "support/ifr-builder.h"
#include "support/string-package-builder.h"
#include "uefi/ifr.h"

namespace vlan_packages {

using namespace ifr;

inline constexpr EFI_GUID VLAN_FORMSET_GUID = {
    0xD79DF6B0, 0xEF44, 0x43BD, {0x97, 0x97, 0x43, 0xE9, 0x3B, 0xCF, 0x5F, 0xA8}};
inline constexpr EFI_FORM_ID VLAN_ENTRY_FORM_ID = 2;
inline constexpr EFI_FORM_ID VLAN_LIST_FORM_ID = 1;
inline constexpr UINT16 VLAN_LIST_START_LABEL = 0x0001;
inline constexpr UINT16 VLAN_LIST_END_LABEL = 0xFFFF;
inline constexpr EFI_QUESTION_ID QID_NEW_VLAN_ID = 0x0001;
inline constexpr EFI_QUESTION_ID QID_NEW_PRIORITY = 0x0002;
inline constexpr EFI_QUESTION_ID QID_ADD_VLAN = 0x1000;
inline constexpr EFI_QUESTION_ID QID_REMOVE_VLANS = 0x2000;
inline constexpr EFI_QUESTION_ID QID_ENTER_LIST = 0x3000;

// A forms package (not a block): 265 bytes with its header.
inline constexpr auto VlanFormsPackage = FormsPackage(
    Scope(FormSet(VLAN_FORMSET_GUID, 2, 3, EFI_HII_PLATFORM_SETUP_FORMSET_GUID),
          DefaultStore(0, EFI_HII_DEFAULT_CLASS_STANDARD),
          DefaultStore(0, EFI_HII_DEFAULT_CLASS_MANUFACTURING),
          VarStore(VLAN_FORMSET_GUID, 1, 104, "VlanNvData"),
          Scope(Form(VLAN_ENTRY_FORM_ID, 4),
                Ref({.Prompt = 18, .Help = 19, .QuestionId = QID_ENTER_LIST, .Flags = EFI_IFR_FLAG_CALLBACK},
                    VLAN_LIST_FORM_ID)),
          Scope(Form(VLAN_LIST_FORM_ID, 4),
                Scope(Subtitle(6)),
                Scope(Numeric<EFI_IFR_NUMERIC_SIZE_2 | EFI_IFR_DISPLAY_UINT_DEC>(
                    {.Prompt = 7, .Help = 8, .QuestionId = QID_NEW_VLAN_ID, .VarStoreId = 1, .VarOffset = 0}, 0, 4094,
                    0)),
                Scope(Numeric<EFI_IFR_NUMERIC_SIZE_1 | EFI_IFR_DISPLAY_UINT_DEC>(
                    {.Prompt = 9, .Help = 10, .QuestionId = QID_NEW_PRIORITY, .VarStoreId = 1, .VarOffset = 2}, 0, 7,
                    0)),
                Scope(Action({.Prompt = 11, .Help = 12, .QuestionId = QID_ADD_VLAN, .Flags = EFI_IFR_FLAG_CALLBACK},
                             0)),
                Scope(Subtitle(17)),
                Scope(Subtitle(13)),
                Label(VLAN_LIST_START_LABEL),
                Label(VLAN_LIST_END_LABEL),
                Scope(Action({.Prompt = 15, .Help = 16, .QuestionId = QID_REMOVE_VLANS, .Flags = EFI_IFR_FLAG_CALLBACK},
                             0)))));

}  // namespace vlan_packages

namespace health_packages {

using namespace ifr;
using namespace hiistr;

inline constexpr EFI_GUID FULL_LIST_FORMSET_GUID = {
    0xCFB3B000, 0x0B63, 0x444B, {0xB1, 0xD1, 0x12, 0xD5, 0xD9, 0x5D, 0xC4, 0xFC}};
inline constexpr EFI_GUID CONFIG_LIST_FORMSET_GUID = {
    0x4296D9F4, 0xF6FC, 0x4DDE, {0x86, 0x85, 0x8C, 0xE2, 0xD7, 0x9D, 0x90, 0xF0}};
inline constexpr EFI_FORM_ID HEALTH_FORM_ID = 0x1001;
inline constexpr UINT16 LIST_START_LABEL = 0x2000;
inline constexpr UINT16 LIST_END_LABEL = 0x2001;
inline constexpr EFI_QUESTION_ID FULL_LIST_QUESTION_ID = 0x0001;
inline constexpr EFI_QUESTION_ID CONFIG_LIST_QUESTION_ID = 0x0002;

// Both form sets share one layout: the list between two labels, and a hidden action whose
// form-open and form-close callbacks tell the manager which form set is shown.
constexpr auto HealthForms(const EFI_GUID &FormSetGuid, const EFI_GUID &ClassGuid, EFI_QUESTION_ID HiddenQuestion) {
  return PackageBlock(FormsPackage(
      Scope(FormSet(FormSetGuid, 2, 3, ClassGuid),
            DefaultStore(0, EFI_HII_DEFAULT_CLASS_STANDARD),
            DefaultStore(0, EFI_HII_DEFAULT_CLASS_MANUFACTURING),
            Scope(Form(HEALTH_FORM_ID, 2),
                  Label(LIST_START_LABEL),
                  Label(LIST_END_LABEL),
                  Scope(SuppressIf(), True(),
                        Scope(Action({.Prompt = 4, .Help = 4, .QuestionId = HiddenQuestion,
                                      .Flags = EFI_IFR_FLAG_CALLBACK},
                                     0)))))));
}

inline constexpr auto FullListFormsBlock =
    HealthForms(FULL_LIST_FORMSET_GUID, EFI_HII_PLATFORM_SETUP_FORMSET_GUID, FULL_LIST_QUESTION_ID);
inline constexpr auto ConfigListFormsBlock =
    HealthForms(CONFIG_LIST_FORMSET_GUID, CONFIG_LIST_FORMSET_GUID, CONFIG_LIST_QUESTION_ID);

inline constexpr auto HealthStringsBlock = PackageBlock(
    StringPackage("en-US", 1,
                  Ucs2(u"English"),
                  Ucs2(u"Driver Health Manager"),
                  Ucs2(u"List all the Driver Health instances to manage"),
                  Ucs2(u""),
                  Ucs2(u"Repair Required."),
                  Ucs2(u"Configuration Required."),
                  Ucs2(u"Failed."),
                  Ucs2(u"Reconnect Required."),
                  Ucs2(u"Reboot Required."),
                  Ucs2(u"Healthy.")),
    StringPackage("fr-FR", 1,
                  Ucs2(u"Français"),
                  Ucs2(u"Driver Health Manager"),
                  Ucs2(u"List all the Driver Health instances to manage"),
                  Skip2(1),  // string 4 has no French text
                  Ucs2(u"Repair Required."),
                  Ucs2(u"Configuration Required."),
                  Ucs2(u"Failed."),
                  Ucs2(u"Reconnect Required."),
                  Ucs2(u"Reboot Required."),
                  Ucs2(u"Healthy.")));

}  // namespace health_packages
