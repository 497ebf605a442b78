// The settings form set and its string package, as package blocks ready for
// RegisterPackages (each a 32-bit length counting itself, then one complete package).
#pragma once

#include "platform-setup/platform-setup.h"
#include "support/ifr-builder.h"
#include "support/string-package-builder.h"
#include "uefi/ifr.h"

namespace settings_packages {

using namespace ifr;
using namespace hiistr;

inline constexpr auto SettingsFormsBlock = PackageBlock(FormsPackage(Scope(
    FormSet(SETTINGS_FORMSET_GUID, STR_FORM_SET_TITLE, STR_FORM_SET_HELP, EFI_HII_PLATFORM_SETUP_FORMSET_GUID),
    DefaultStore(0, EFI_HII_DEFAULT_CLASS_STANDARD), DefaultStore(0, EFI_HII_DEFAULT_CLASS_MANUFACTURING),
    VarStore(SETTINGS_FORMSET_GUID, MainFormStateId, sizeof(MainFormState), "MainFormState"),
    Scope(
        Form(MainForm, STR_FORM_TITLE),
        // Shows PreferenceText (offset 0) only; the choice travels in SelectedMode.
        Scope(String({.Prompt = STR_PREFERENCE_PROMPT,
                      .Help = STR_PREFERENCE_HELP,
                      .QuestionId = PreferenceQuestion,
                      .VarStoreId = MainFormStateId,
                      .VarOffset = 0,
                      .Flags = EFI_IFR_FLAG_READ_ONLY},
                     0, PREFERENCE_TEXT_CHARACTERS, 0)),
        // The resolution question is inserted right after this label once a
        // graphics output device has been read.
        Label(ResolutionLabel),
        Scope(Action(
            {.Prompt = STR_COMMIT, .Help = STR_COMMIT, .QuestionId = CommitQuestion, .Flags = EFI_IFR_FLAG_CALLBACK},
            0)),
        Scope(Action(
            {.Prompt = STR_DISCARD, .Help = STR_DISCARD, .QuestionId = DiscardQuestion, .Flags = EFI_IFR_FLAG_CALLBACK},
            0))))));

inline constexpr auto SettingsStringsBlock = PackageBlock(StringPackage(
    "en-US", 1, Ucs2(u"English"), Ucs2(u"VESK Platform Configuration"), Ucs2(u"Change various VESK platform settings."),
    Ucs2(u"VESK Settings"), Ucs2(u"Preferred Resolution at Next Boot"),
    Ucs2(u"The preferred resolution of the Graphics Console at next boot. It might be unset, or even invalid "
         u"(hence ignored) wrt. the video RAM size."),
    Ucs2(u"Change Preferred Resolution for Next Boot"),
    Ucs2(u"You can specify a new preference for the Graphics Console here. The list is filtered against the "
         u"video RAM size."),
    Ucs2(u"Commit Changes and Exit"), Ucs2(u"Discard Changes and Exit")));

static_assert(SettingsFormsBlock.Size == 178, "the forms package block is 178 bytes");
static_assert(SettingsStringsBlock.Size == 999, "the strings package block is 999 bytes");

}  // namespace settings_packages
