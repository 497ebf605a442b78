// The manager's two forms packages and its "en-US" and "fr-FR" string packages, as
// package blocks ready for RegisterPackages (each a 32-bit length counting itself, then
// complete packages).
#pragma once

#include "health-manager/health-manager.h"
#include "support/ifr-builder.h"
#include "support/string-package-builder.h"
#include "uefi/ifr.h"

namespace health_packages {

using namespace ifr;
using namespace hiistr;

// Both form sets share one layout: the list between two labels, and a hidden action whose
// form-open and form-close callbacks tell the manager which form set is shown.
constexpr auto HealthForms(const EFI_GUID &FormSetGuid, const EFI_GUID &ClassGuid, EFI_QUESTION_ID HiddenQuestion) {
  return PackageBlock(FormsPackage(
      Scope(FormSet(FormSetGuid, STR_HEALTH_TITLE, STR_HEALTH_HELP, ClassGuid),
            DefaultStore(0, EFI_HII_DEFAULT_CLASS_STANDARD), DefaultStore(0, EFI_HII_DEFAULT_CLASS_MANUFACTURING),
            Scope(Form(HEALTH_FORM_ID, STR_HEALTH_TITLE), Label(LIST_START_LABEL), Label(LIST_END_LABEL),
                  Scope(SuppressIf(), True(),
                        Scope(Action({.Prompt = STR_HEALTH_EMPTY,
                                      .Help = STR_HEALTH_EMPTY,
                                      .QuestionId = HiddenQuestion,
                                      .Flags = EFI_IFR_FLAG_CALLBACK},
                                     0)))))));
}

inline constexpr auto FullListFormsBlock =
    HealthForms(FULL_LIST_FORMSET_GUID, EFI_HII_PLATFORM_SETUP_FORMSET_GUID, FULL_LIST_QUESTION_ID);
// Its own GUID as its only class keeps it off the setup front page.
inline constexpr auto ConfigListFormsBlock =
    HealthForms(CONFIG_LIST_FORMSET_GUID, CONFIG_LIST_FORMSET_GUID, CONFIG_LIST_QUESTION_ID);

inline constexpr auto HealthStringsBlock =
    PackageBlock(StringPackage("en-US", STR_HEALTH_LANGUAGE, Ucs2(u"English"), Ucs2(u"Driver Health Manager"),
                               Ucs2(u"List all the Driver Health instances to manage"), Ucs2(u""),
                               Ucs2(u"Repair Required."), Ucs2(u"Configuration Required."), Ucs2(u"Failed."),
                               Ucs2(u"Reconnect Required."), Ucs2(u"Reboot Required."), Ucs2(u"Healthy.")),
                 StringPackage("fr-FR", STR_HEALTH_LANGUAGE, Ucs2(u"Français"), Ucs2(u"Driver Health Manager"),
                               Ucs2(u"List all the Driver Health instances to manage"),
                               Skip2(1),  // string 4 has no French text
                               Ucs2(u"Repair Required."), Ucs2(u"Configuration Required."), Ucs2(u"Failed."),
                               Ucs2(u"Reconnect Required."), Ucs2(u"Reboot Required."), Ucs2(u"Healthy.")));

static_assert(FullListFormsBlock.Size == 4 + 130, "each forms package is 130 bytes");
static_assert(ConfigListFormsBlock.Size == 4 + 130, "each forms package is 130 bytes");
static_assert(HealthStringsBlock.Size == 824, "the string packages are 409 and 411 bytes");

}  // namespace health_packages
