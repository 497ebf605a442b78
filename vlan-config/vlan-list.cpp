// The list of configured VLANs on form 1: one check box per VLAN the service reports,
// between the form's two labels.
#include "support/hii-strings.h"
#include "support/memory.h"
#include "support/opcode-buffer.h"
#include "support/print.h"
#include "vlan-config/vlan-config.h"

namespace {

constexpr CHAR16 ID_LABEL[] = u"  VLAN ID:";
constexpr CHAR16 PRIORITY_LABEL[] = u", Priority:";
constexpr UINTN ID_LABEL_CHARACTERS = sizeof ID_LABEL / sizeof(CHAR16) - 1;
constexpr UINTN PRIORITY_LABEL_CHARACTERS = sizeof PRIORITY_LABEL / sizeof(CHAR16) - 1;
// The id is right-aligned in this many characters.
constexpr UINTN ID_FIELD_CHARACTERS = 4;

}  // namespace

VOID FormatVlanPrompt(CHAR16 *Prompt, UINT16 VlanId, UINT8 Priority) {
  WideStringCopy(Prompt, VLAN_PROMPT_CHARACTERS, ID_LABEL);
  CHAR16 Digits[6];
  ValueToWideText(Digits, sizeof Digits, 0, VlanId, 5);
  const UINTN DigitCount = WideStringLengthBounded(Digits, 6);
  // Ids above 9999 cannot come from a valid service, but one that reports them only
  // pushes the rest of the line right.
  const UINTN Padding = DigitCount < ID_FIELD_CHARACTERS ? ID_FIELD_CHARACTERS - DigitCount : 0;
  CHAR16 *At = Prompt + ID_LABEL_CHARACTERS;
  MemoryFill16(At, Padding, u' ');
  At += Padding;
  MemoryCopy(At, Digits, DigitCount * sizeof(CHAR16));
  At += DigitCount;
  MemoryCopy(At, PRIORITY_LABEL, PRIORITY_LABEL_CHARACTERS * sizeof(CHAR16));
  At += PRIORITY_LABEL_CHARACTERS;
  // Three digits at most and the terminator: the buffer ends exactly there.
  ValueToWideText(At, (VLAN_PROMPT_CHARACTERS - (UINTN)(At - Prompt)) * sizeof(CHAR16), 0, Priority, 4);
}

VOID RefreshVlanList(VlanControllerContext *Context) {
  UINT16 Count = 0;
  EFI_VLAN_FIND_DATA *Entries = nullptr;
  EFI_STATUS Status = Context->VlanService->Find(Context->VlanService, nullptr, &Count, &Entries);
  if (EFI_ERROR(Status) || Entries == nullptr) Count = 0;
  if (Count > MAX_LISTED_VLANS) Count = MAX_LISTED_VLANS;

  OpCodeBuffer *Start = OpCodeBufferCreate();
  OpCodeBuffer *End = OpCodeBufferCreate();
  if (Start == nullptr || End == nullptr || AppendLabelOpCode(Start, VLAN_LIST_START_LABEL) == nullptr ||
      AppendLabelOpCode(End, VLAN_LIST_END_LABEL) == nullptr) {
    // The form keeps its old list, which can no longer be trusted to match the service:
    // nothing may be removed through it.
    Context->ListedCount = 0;
  } else {
    Context->ListedCount = Count;
    for (UINT16 Index = 0; Index < Count; ++Index) {
      CHAR16 Prompt[VLAN_PROMPT_CHARACTERS];
      FormatVlanPrompt(Prompt, Entries[Index].VlanId, Entries[Index].Priority);
      EFI_STRING_ID &Kept = Context->ListedPromptIds[Index];
      // A rewrite that fails gives 0: a blank prompt rather than another VLAN's text.
      const EFI_STRING_ID PromptId = PutString(Context->PackageListHandle, Kept, Prompt);
      if (Kept == 0) Kept = PromptId;
      AppendCheckBoxOpCode(Start, (EFI_QUESTION_ID)(FIRST_REMOVE_QID + Index), VLAN_VARSTORE_ID,
                           (UINT16)(__builtin_offsetof(VlanNvData, RemoveSelected) + Index), PromptId,
                           VLAN_STR_REMOVE_SELECT_HELP, 0, 0);
      Context->ListedIds[Index] = Entries[Index].VlanId;
    }
    UpdateFormBetweenLabels(Context->PackageListHandle, &VLAN_FORMSET_GUID, VLAN_LIST_FORM_ID, Start, End);
  }
  OpCodeBufferFree(Start);
  OpCodeBufferFree(End);
  PoolFree(Entries);
}
