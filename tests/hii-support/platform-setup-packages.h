// The platform setup driver's forms package and string package, as package blocks ready
// for RegisterPackages. Written here in source form until the driver takes them over.
#pragma once

#include "support/ifr-builder.h"
#include "support/string-package-builder.h"
#include "uefi/ifr.h"

namespace platform_setup_packages {

using namespace ifr;
using namespace hiistr;

// Names the form set, its varstore and the "PlatformConfig" variable.
inline constexpr EFI_GUID SETTINGS_FORMSET_GUID = {
    0x7235C51C, 0x0C80, 0x4CAB, {0x87, 0xAC, 0x3B, 0x08, 0x4A, 0x63, 0x04, 0xB1}};

inline constexpr EFI_FORM_ID MainForm = 1;
inline constexpr UINT16 ResolutionLabel = 1;  // the resolution question goes right after it
inline constexpr EFI_QUESTION_ID PreferenceQuestion = 1;
inline constexpr EFI_QUESTION_ID CommitQuestion = 3;
inline constexpr EFI_QUESTION_ID DiscardQuestion = 4;
inline constexpr EFI_VARSTORE_ID MainFormStateId = 1;
inline constexpr UINT16 MAIN_FORM_STATE_SIZE = 36;

inline constexpr auto SettingsFormsBlock = PackageBlock(FormsPackage(
    Scope(FormSet(SETTINGS_FORMSET_GUID, 2, 3, EFI_HII_PLATFORM_SETUP_FORMSET_GUID),
          DefaultStore(0, EFI_HII_DEFAULT_CLASS_STANDARD),
          DefaultStore(0, EFI_HII_DEFAULT_CLASS_MANUFACTURING),
          VarStore(SETTINGS_FORMSET_GUID, MainFormStateId, MAIN_FORM_STATE_SIZE, "MainFormState"),
          Scope(Form(MainForm, 4),
                // Shows PreferenceText (offset 0); read-only, the choice travels in SelectedMode.
                Scope(String({.Prompt = 5, .Help = 6, .QuestionId = PreferenceQuestion, .VarStoreId = MainFormStateId,
                              .VarOffset = 0, .Flags = EFI_IFR_FLAG_READ_ONLY},
                             0, 16, 0)),
                Label(ResolutionLabel),
                Scope(Action({.Prompt = 9, .Help = 9, .QuestionId = CommitQuestion, .Flags = EFI_IFR_FLAG_CALLBACK},
                             0)),
                Scope(Action({.Prompt = 10, .Help = 10, .QuestionId = DiscardQuestion, .Flags = EFI_IFR_FLAG_CALLBACK},
                             0))))));

inline constexpr auto SettingsStringsBlock = PackageBlock(StringPackage(
    "en-US", 1,
    Ucs2(u"English"),
    Ucs2(u"VESK Platform Configuration"),
    Ucs2(u"Change various VESK platform settings."),
    Ucs2(u"VESK Settings"),
    Ucs2(u"Preferred Resolution at Next Boot"),
    Ucs2(u"The preferred resolution of the Graphics Console at next boot. It might be unset, or even invalid "
         u"(hence ignored) wrt. the video RAM size."),
    Ucs2(u"Change Preferred Resolution for Next Boot"),
    Ucs2(u"You can specify a new preference for the Graphics Console here. The list is filtered against the "
         u"video RAM size."),
    Ucs2(u"Commit Changes and Exit"),
    Ucs2(u"Discard Changes and Exit")));

}  // namespace platform_setup_packages
