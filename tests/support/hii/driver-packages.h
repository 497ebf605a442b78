// The VLAN configuration driver's forms package, written with the package builders so that
// the tests can hold it against its published layout. The driver owns the real one.
#pragma once

#include "support/ifr-builder.h"
#include "uefi/ifr.h"

namespace vlan_packages {

using namespace ifr;

// Serves both as the form set's GUID and as the GUID of its variable store. The browser storage
// tests look up "VlanNvData" under the same value.
inline constexpr EFI_GUID VLAN_FORMSET_GUID = {
    0xD79DF6B0, 0xEF44, 0x43BD, {0x97, 0x97, 0x43, 0xE9, 0x3B, 0xCF, 0x5F, 0xA8}};
inline constexpr EFI_FORM_ID VLAN_ENTRY_FORM_ID = 2;
// The target of the reference in the entry form, which comes first in the package although its
// number is higher.
inline constexpr EFI_FORM_ID VLAN_LIST_FORM_ID = 1;
// The two labels stand side by side with nothing between them, and mark the start and end of a
// range in the list form.
inline constexpr UINT16 VLAN_LIST_START_LABEL = 0x0001;
inline constexpr UINT16 VLAN_LIST_END_LABEL = 0xFFFF;
// Stored in the first two bytes of the 104-byte store, with values from 0 to 4094. The priority
// takes the single byte at offset 2, from 0 to 7, so the two fields do not overlap.
inline constexpr EFI_QUESTION_ID QID_NEW_VLAN_ID = 0x0001;
inline constexpr EFI_QUESTION_ID QID_NEW_PRIORITY = 0x0002;
// This question and the two below carry the callback flag and name no variable store, whereas the
// two numeric questions name store 1 and set no callback flag.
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
