// The health manager's forms and string packages, written with the package builders so
// that the tests can hold them against their published layouts. The driver owns the real
// ones.
#pragma once

#include "support/ifr-builder.h"
#include "support/string-package-builder.h"
#include "uefi/ifr.h"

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
