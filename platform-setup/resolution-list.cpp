// The list of offered resolutions, read from the first graphics output device whose modes
// can all be read, and the resolution question built from it.
#include "platform-setup/platform-setup.h"
#include "support/hii-strings.h"
#include "support/memory.h"
#include "support/opcode-buffer.h"
#include "support/platform-binding.h"
#include "support/print.h"

namespace {

// The mode information fields read here end with VerticalResolution.
constexpr UINTN MODE_INFORMATION_NEEDED =
    __builtin_offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, VerticalResolution) + sizeof(UINT32);

VOID ForgetResolutions() {
  ResolutionList.Count = 0;
  ResolutionList.Entries = nullptr;
}

}  // namespace

// Put together from the digit helper rather than the print engine, which the image would
// otherwise carry for this text alone.
VOID ResolutionText(CHAR16 *Text, UINT64 Width, UINT64 Height) {
  UINTN Used = 0;
  const UINT64 Values[2] = {Width, Height};
  for (UINTN Index = 0; Index < 2; ++Index) {
    if (Index == 1 && Used + 1 < PREFERENCE_TEXT_CHARACTERS) Text[Used++] = u'x';
    const UINTN Room = PREFERENCE_TEXT_CHARACTERS - Used;
    ValueToWideText(Text + Used, Room * sizeof(CHAR16), 0, Values[Index], Room - 1);
    Used += WideStringLengthBounded(Text + Used, Room);
  }
}

BOOLEAN CollectResolutions(EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop) {
  if (Gop->Mode == nullptr) return FALSE;
  const UINT32 MaxMode = Gop->Mode->MaxMode;
  if (MaxMode == 0) return FALSE;
  auto *Entries = static_cast<ResolutionEntry *>(PoolAllocate((UINTN)MaxMode * sizeof(ResolutionEntry)));
  if (Entries == nullptr) return FALSE;

  // MaxMode is read again before each query, but the array was sized by the first read:
  // a device that reports more modes meanwhile must not make us write past it, and one
  // that reports fewer leaves a shorter list.
  UINT32 Mode = 0;
  for (; Mode < MaxMode && Mode < Gop->Mode->MaxMode; ++Mode) {
    UINTN SizeOfInfo = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
    // Only a successful query hands an information block over; after an error Info is
    // not ours, whatever the device left in it.
    const BOOLEAN Answered = !EFI_ERROR(Gop->QueryMode(Gop, Mode, &SizeOfInfo, &Info));
    if (!Answered || Info == nullptr || SizeOfInfo < MODE_INFORMATION_NEEDED) {
      if (Answered) PoolFree(Info);
      PoolFree(Entries);
      return FALSE;
    }
    Entries[Mode].Width = Info->HorizontalResolution;
    Entries[Mode].Height = Info->VerticalResolution;
    PoolFree(Info);
  }
  if (Mode == 0) {
    PoolFree(Entries);
    return FALSE;
  }
  ResolutionList.Entries = Entries;
  ResolutionList.Count = Mode;
  return TRUE;
}

EFI_STATUS InsertResolutionQuestion(const ResolutionListRecord *List) {
  OpCodeBuffer *Start = OpCodeBufferCreate();
  if (Start == nullptr) return EFI_OUT_OF_RESOURCES;
  if (AppendLabelOpCode(Start, ResolutionLabel) == nullptr) {
    OpCodeBufferFree(Start);
    return EFI_OUT_OF_RESOURCES;
  }
  OpCodeBuffer *Options = OpCodeBufferCreate();
  if (Options == nullptr) {
    OpCodeBufferFree(Start);
    return EFI_OUT_OF_RESOURCES;
  }

  EFI_STATUS Status = EFI_SUCCESS;
  for (UINT64 Index = 0; Index < List->Count; ++Index) {
    CHAR16 Text[PREFERENCE_TEXT_CHARACTERS];
    ResolutionText(Text, List->Entries[Index].Width, List->Entries[Index].Height);
    // Strings already added stay in the database if a later step fails.
    const EFI_STRING_ID Option = PutString(SettingsHiiHandle, 0, Text);
    if (Option == 0 || AppendOneOfOptionOpCode(Options, Option, 0, (UINT32)Index) == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
  }
  if (!EFI_ERROR(Status) &&
      AppendOneOfOpCode(Start, ResolutionQuestion, MainFormStateId, __builtin_offsetof(MainFormState, SelectedMode),
                        STR_RESOLUTION_PROMPT, STR_RESOLUTION_HELP, 0, EFI_IFR_NUMERIC_SIZE_4, Options) == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
  }
  if (!EFI_ERROR(Status)) {
    // No end label: the question goes right after label 1 and nothing is removed.
    Status = UpdateFormBetweenLabels(SettingsHiiHandle, &SETTINGS_FORMSET_GUID, MainForm, Start, nullptr);
  }
  OpCodeBufferFree(Options);
  OpCodeBufferFree(Start);
  return Status;
}

VOID EFIAPI OnGraphicsOutputInstalled(EFI_EVENT Event, VOID *Context) {
  EFI_BOOT_SERVICES *BootServices = PlatformBinding.BootServices;
  for (;;) {
    ForgetResolutions();
    // The registration key hands out each newly installed interface once, so the loop
    // ends when every waiting device has been tried.
    VOID *Interface = nullptr;
    if (EFI_ERROR(BootServices->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, GopRegistration, &Interface)) ||
        Interface == nullptr) {
      return;  // stay armed for the next installation
    }
    if (!CollectResolutions(static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(Interface))) continue;
    if (EFI_ERROR(InsertResolutionQuestion(&ResolutionList))) {
      PoolFree(ResolutionList.Entries);
      continue;
    }
    // One device is enough for the image's life; the list stays allocated until unload.
    BootServices->CloseEvent(GopNotifyEvent);
    GopNotifyEvent = nullptr;
    GopRegistration = nullptr;
    return;
  }
}
