#include "support/opcode-buffer.h"

#include "support/memory.h"
#include "support/platform-binding.h"

namespace {

// Opcode sizes of the append operations.
constexpr UINT8 LABEL_OPCODE_SIZE = 21;
// Two header bytes, the eleven question bytes at offsets 2 to 12 and one flags byte: 2 + 11 + 1 =
// 14.
constexpr UINT8 CHECKBOX_OPCODE_SIZE = 14;
constexpr UINT8 TEXT_OPCODE_SIZE = 8;
constexpr UINT8 ACTION_OPCODE_SIZE = 15;
// 13 bytes of header and question, a form id (2), a question id (2) and a form set GUID (16) make
// 33; the device path string id brings REF4 to 35.
constexpr UINT8 GOTO_OPCODE_SIZE = 33;
constexpr UINT8 GOTO_DEVICE_PATH_OPCODE_SIZE = 35;
// 13 bytes of header and question, one flags byte and three 32-bit numbers: 13 + 1 + 12 = 26.
constexpr UINT8 ONE_OF_OPCODE_SIZE = 26;
constexpr UINT8 ONE_OF_OPTION_OPCODE_SIZE = 10;
constexpr UINT8 END_OPCODE_SIZE = 2;

constexpr UINTN LIST_HEADER_SIZE = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
constexpr UINTN PACKAGE_HEADER_SIZE = sizeof(EFI_HII_PACKAGE_HEADER);

// IFR fields are little-endian and unaligned.
VOID Put16(UINT8 *At, UINT16 Value) { StoreLe16(At, Value); }

// The package length fills three bytes and the type is the fourth, so a 32-bit load would mix the
// type in. Bytes 34 12 00 give 0x1234.
UINT32 Get24(const UINT8 *At) { return (UINT32)At[0] | ((UINT32)At[1] << 8) | ((UINT32)At[2] << 16); }

VOID PutGuid(UINT8 *At, const EFI_GUID &Guid) { MemoryCopy(At, &Guid, sizeof(EFI_GUID)); }

VOID PutHeader(UINT8 *Opcode, UINT8 OpCode, UINT8 Length, BOOLEAN Scope) {
  Opcode[0] = OpCode;
  // Length and scope share this byte, so a length must stay below 128. A 26-byte one-of with its
  // scope open gives 0x1A | 0x80 = 0x9A.
  Opcode[1] = (UINT8)(Length | (Scope ? EFI_IFR_SCOPE_BIT : 0));
}

// Writes the question header that every question opcode carries at offset 2.
VOID PutQuestion(UINT8 *Opcode, EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_QUESTION_ID QuestionId,
                 EFI_VARSTORE_ID VarStoreId, UINT16 VarStoreInfo, UINT8 Flags) {
  Put16(Opcode + 2, Prompt);
  Put16(Opcode + 4, Help);
  Put16(Opcode + 6, QuestionId);
  Put16(Opcode + 8, VarStoreId);
  Put16(Opcode + 10, VarStoreInfo);
  Opcode[12] = Flags;
}

UINT8 *AppendBytes(OpCodeBuffer *Buffer, const UINT8 *Opcode, UINTN Size) {
  // Opcode must not point into Buffer: growth frees the old bytes before the copy below reads
  // them.
  UINT8 *At = OpCodeBufferReserve(Buffer, Size);
  if (At != nullptr) MemoryCopy(At, Opcode, Size);
  return At;
}

// The length of the opcode at Bytes[0] when a whole opcode of at least a header fits in
// Available bytes; else 0.
UINTN WholeOpcodeLength(const UINT8 *Bytes, UINTN Available) {
  if (Available < sizeof(EFI_IFR_OP_HEADER)) return 0;
  // The mask removes the scope bit: a length byte of 0x9A still means 26.
  const UINTN Length = Bytes[1] & EFI_IFR_LENGTH_MASK;
  // A length of 0 would hold a walk on the same spot for ever, and 1 would land it inside the
  // header.
  if (Length < sizeof(EFI_IFR_OP_HEADER) || Length > Available) return 0;
  return Length;
}

// Where the rebuilt package goes while a forms package is walked.
struct PackageWriter {
  UINT8 *Bytes;
  UINTN Used;
  // Does no bounds check: the block behind Bytes must already have room for whatever is appended.
  VOID Append(const UINT8 *Source, UINTN Size) {
    MemoryCopy(Bytes + Used, Source, Size);
    Used += Size;
  }
};

// What to find and what to insert. The pointers borrow from the caller's GUID and its Start and
// End buffers, which must stay unchanged during the walk.
struct LabelSearch {
  const EFI_GUID *FormSetGuid;
  EFI_FORM_ID FormId;
  const UINT8 *StartLabel;
  UINTN StartLabelSize;
  const UINT8 *Content;  // the start buffer after its label
  UINTN ContentSize;
  const UINT8 *EndLabel;  // null: insert without removing anything
  UINTN EndLabelSize;
};

bool OpcodeEquals(const UINT8 *Opcode, UINTN Length, const UINT8 *Label, UINTN LabelSize) {
  // Sizes are compared first, so the byte comparison stays inside both opcodes. The header bytes
  // count too: a different scope bit is a mismatch.
  return Length == LabelSize && MemoryCompare(Opcode, Label, LabelSize) == 0;
}

// Walks one forms package (Size bytes, header included) and, when it holds the start
// label inside the wanted form (and a later end label when one is wanted), writes the
// rebuilt package into Scratch and returns true. Scratch then holds the whole package
// with its new length. Returns false when the package has no insertion point; Scratch is
// then meaningless.
bool RebuildFormsPackage(const UINT8 *Package, UINTN Size, const LabelSearch &Search, PackageWriter &Scratch) {
  // The same scratch block serves several packages, so what a failed attempt left is discarded
  // here.
  Scratch.Used = 0;
  // The copied header still carries the old length until the splice succeeds.
  Scratch.Append(Package, PACKAGE_HEADER_SIZE);
  bool InFormSet = false;
  bool InForm = false;
  UINTN Offset = PACKAGE_HEADER_SIZE;
  while (Offset < Size) {
    const UINT8 *Opcode = Package + Offset;
    const UINTN Length = WholeOpcodeLength(Opcode, Size - Offset);
    if (Length == 0) return false;  // damaged stream: leave the package as it is
    // Copied before it is examined, so a matching start label is already in the output when the
    // content is appended.
    Scratch.Append(Opcode, Length);
    Offset += Length;

    const UINT8 OpCode = Opcode[0];
    if (OpCode == EFI_IFR_FORM_SET_OP) {
      // The length is checked before the GUID is read, so a short form set opcode counts as not
      // matching. The flag holds until the next form set opcode.
      InFormSet = Length >= offsetof(EFI_IFR_FORM_SET, Guid) + sizeof(EFI_GUID) &&
                  MemoryCompare(Opcode + offsetof(EFI_IFR_FORM_SET, Guid), Search.FormSetGuid, sizeof(EFI_GUID)) == 0;
      continue;
    }
    // Both kinds of form carry the form id right after the opcode header, so one offset serves for
    // both.
    if (OpCode == EFI_IFR_FORM_OP || OpCode == EFI_IFR_FORM_MAP_OP) {
      InForm = Length >= offsetof(EFI_IFR_FORM, FormId) + sizeof(EFI_FORM_ID) &&
               LoadLe16(Opcode + offsetof(EFI_IFR_FORM, FormId)) == Search.FormId;
      continue;
    }
    if (!InFormSet || !InForm || !OpcodeEquals(Opcode, Length, Search.StartLabel, Search.StartLabelSize)) {
      continue;
    }

    // Insertion point found. The package resumes after the end label, or right here.
    UINTN Resume = Offset;
    if (Search.EndLabel != nullptr) {
      // A separate cursor passes over the old content, which therefore never reaches Scratch.
      UINTN Scan = Offset;
      bool Found = false;
      while (Scan < Size) {
        const UINTN ScanLength = WholeOpcodeLength(Package + Scan, Size - Scan);
        if (ScanLength == 0) return false;
        if (OpcodeEquals(Package + Scan, ScanLength, Search.EndLabel, Search.EndLabelSize)) {
          Found = true;
          break;
        }
        Scan += ScanLength;
      }
      // The first matching start label decides: without an end label after it, the package is
      // given up and no later start label is tried.
      if (!Found) return false;
      Resume = Scan;  // the end label itself is kept
    }
    // With 100 bytes in the package, the start label ending at 40, the end label at 60 and 30
    // bytes of content, the result is 40 + 30 + 40 = 110.
    Scratch.Append(Search.Content, Search.ContentSize);
    Scratch.Append(Package + Resume, Size - Resume);
    // Checked before the length is stored, because a larger value would not fit the 24-bit field.
    if (Scratch.Used > EFI_HII_PACKAGE_LENGTH_MAX) return false;
    HiiSetPackageLength(*reinterpret_cast<EFI_HII_PACKAGE_HEADER *>(Scratch.Bytes), (UINT32)Scratch.Used);
    return true;
  }
  return false;
}

}  // namespace

OpCodeBuffer *OpCodeBufferCreate() {
  auto *Buffer = static_cast<OpCodeBuffer *>(PoolAllocate(sizeof(OpCodeBuffer)));
  if (Buffer == nullptr) return nullptr;
  Buffer->Bytes = static_cast<UINT8 *>(PoolAllocate(OPCODE_BUFFER_STEP));
  if (Buffer->Bytes == nullptr) {
    PoolFree(Buffer);
    return nullptr;
  }
  Buffer->Capacity = OPCODE_BUFFER_STEP;
  Buffer->Used = 0;
  return Buffer;
}

UINT8 *OpCodeBufferReserve(OpCodeBuffer *Buffer, UINT64 Size) {
  if (Buffer == nullptr) return nullptr;
  // Sizes near the top of the address space would wrap the arithmetic below.
  if (Size > ((UINT64)-1 >> 2) || Buffer->Used > ((UINT64)-1 >> 2)) return nullptr;
  if (Buffer->Capacity < Buffer->Used + Size) {
    // With Capacity 512 and Used 500, reserving 21 bytes needs 521, so the block grows to 512 + 21
    // + 512 = 1045.
    const UINT64 NewCapacity = Buffer->Capacity + Size + OPCODE_BUFFER_STEP;
    auto *Grown = static_cast<UINT8 *>(PoolReallocate(Buffer->Capacity, NewCapacity, Buffer->Bytes));
    // The old block is still valid after a failed reallocation, so the fields change only once
    // Grown is known to be good.
    if (Grown == nullptr) return nullptr;
    Buffer->Bytes = Grown;
    Buffer->Capacity = NewCapacity;
  }
  UINT8 *At = Buffer->Bytes + Buffer->Used;
  // The bytes count as used before the caller has written them, so a caller must fill the whole
  // reservation.
  Buffer->Used += Size;
  return At;
}

VOID OpCodeBufferFree(OpCodeBuffer *Buffer) {
  if (Buffer == nullptr) return;
  // Bytes goes first, because its pointer lives in the record freed next.
  PoolFree(Buffer->Bytes);
  PoolFree(Buffer);
}

UINT8 *AppendLabelOpCode(OpCodeBuffer *Buffer, UINT16 Number) {
  // UpdateFormBetweenLabels matches labels byte for byte, so the same Number has to give the same
  // 21 bytes wherever a label is built.
  UINT8 Opcode[LABEL_OPCODE_SIZE] = {};
  PutHeader(Opcode, EFI_IFR_GUID_OP, LABEL_OPCODE_SIZE, FALSE);
  PutGuid(Opcode + offsetof(EFI_IFR_GUID_LABEL, Guid), LABEL_EXTENSION_GUID);
  Opcode[offsetof(EFI_IFR_GUID_LABEL, ExtendOpCode)] = EFI_IFR_EXTEND_OP_LABEL;
  Put16(Opcode + offsetof(EFI_IFR_GUID_LABEL, Number), Number);
  return AppendBytes(Buffer, Opcode, sizeof Opcode);
}

UINT8 *AppendCheckBoxOpCode(OpCodeBuffer *Buffer, EFI_QUESTION_ID QuestionId, EFI_VARSTORE_ID VarStoreId,
                            UINT16 VarOffset, EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 QuestionFlags,
                            UINT8 CheckBoxFlags) {
  UINT8 Opcode[CHECKBOX_OPCODE_SIZE] = {};
  PutHeader(Opcode, EFI_IFR_CHECKBOX_OP, CHECKBOX_OPCODE_SIZE, FALSE);
  // For a buffer varstore, the info field of the question header holds the variable's offset.
  PutQuestion(Opcode, Prompt, Help, QuestionId, VarStoreId, VarOffset, QuestionFlags);
  Opcode[offsetof(EFI_IFR_CHECKBOX, Flags)] = CheckBoxFlags;
  return AppendBytes(Buffer, Opcode, sizeof Opcode);
}

UINT8 *AppendTextOpCode(OpCodeBuffer *Buffer, EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_STRING_ID TextTwo) {
  UINT8 Opcode[TEXT_OPCODE_SIZE] = {};
  PutHeader(Opcode, EFI_IFR_TEXT_OP, TEXT_OPCODE_SIZE, FALSE);
  // A text is not a question: it has only prompt and help, at the same offsets as in a question
  // header, and no id or varstore.
  Put16(Opcode + 2, Prompt);
  Put16(Opcode + 4, Help);
  Put16(Opcode + offsetof(EFI_IFR_TEXT, TextTwo), TextTwo);
  return AppendBytes(Buffer, Opcode, sizeof Opcode);
}

UINT8 *AppendActionOpCode(OpCodeBuffer *Buffer, EFI_QUESTION_ID QuestionId, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                          UINT8 QuestionFlags, EFI_STRING_ID QuestionConfig) {
  UINT8 Opcode[ACTION_OPCODE_SIZE] = {};
  PutHeader(Opcode, EFI_IFR_ACTION_OP, ACTION_OPCODE_SIZE, FALSE);
  PutQuestion(Opcode, Prompt, Help, QuestionId, 0, 0, QuestionFlags);
  Put16(Opcode + offsetof(EFI_IFR_ACTION, QuestionConfig), QuestionConfig);
  return AppendBytes(Buffer, Opcode, sizeof Opcode);
}

UINT8 *AppendGotoOpCode(OpCodeBuffer *Buffer, EFI_STRING_ID Prompt, EFI_STRING_ID Help, const EFI_GUID *FormSetGuid,
                        EFI_STRING_ID DevicePath) {
  // Sized for the longer form; only the first Size bytes are appended, so the shorter one leaves
  // out the device path field.
  UINT8 Opcode[GOTO_DEVICE_PATH_OPCODE_SIZE] = {};
  const UINT8 Size = DevicePath == 0 ? GOTO_OPCODE_SIZE : GOTO_DEVICE_PATH_OPCODE_SIZE;
  PutHeader(Opcode, EFI_IFR_REF_OP, Size, FALSE);
  PutQuestion(Opcode, Prompt, Help, 0, 0, 0, 0);
  // Without a GUID the field keeps the zeros of the initialiser.
  if (FormSetGuid != nullptr) PutGuid(Opcode + offsetof(EFI_IFR_REF3, FormSetId), *FormSetGuid);
  if (DevicePath != 0) Put16(Opcode + offsetof(EFI_IFR_REF4, DevicePath), DevicePath);
  return AppendBytes(Buffer, Opcode, Size);
}

UINT8 *AppendOneOfOpCode(OpCodeBuffer *Buffer, EFI_QUESTION_ID QuestionId, EFI_VARSTORE_ID VarStoreId, UINT16 VarOffset,
                         EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 QuestionFlags, UINT8 OneOfFlags,
                         const OpCodeBuffer *Options) {
  UINT8 Opcode[ONE_OF_OPCODE_SIZE] = {};
  // The open scope makes the following options children of this question, up to the END written
  // below.
  PutHeader(Opcode, EFI_IFR_ONE_OF_OP, ONE_OF_OPCODE_SIZE, TRUE);
  PutQuestion(Opcode, Prompt, Help, QuestionId, VarStoreId, VarOffset, QuestionFlags);
  Opcode[offsetof(EFI_IFR_ONE_OF, Flags)] = OneOfFlags;
  const UINT64 OptionBytes = Options != nullptr ? Options->Used : 0;
  // Tested before the addition below, which could otherwise wrap to a small size that
  // OpCodeBufferReserve would accept.
  if (OptionBytes > ((UINT64)-1 >> 2)) return nullptr;
  // One reservation for the whole scope, so that a failure never leaves an opened one-of
  // without its options and END in the buffer.
  UINT8 *At = OpCodeBufferReserve(Buffer, ONE_OF_OPCODE_SIZE + OptionBytes + END_OPCODE_SIZE);
  if (At == nullptr) return nullptr;
  MemoryCopy(At, Opcode, ONE_OF_OPCODE_SIZE);
  if (OptionBytes != 0) MemoryCopy(At + ONE_OF_OPCODE_SIZE, Options->Bytes, OptionBytes);
  PutHeader(At + ONE_OF_OPCODE_SIZE + OptionBytes, EFI_IFR_END_OP, END_OPCODE_SIZE, FALSE);
  return At;
}

UINT8 *AppendOneOfOptionOpCode(OpCodeBuffer *Buffer, EFI_STRING_ID StringId, UINT8 OptionFlags, UINT32 Value) {
  UINT8 Opcode[ONE_OF_OPTION_OPCODE_SIZE] = {};
  PutHeader(Opcode, EFI_IFR_ONE_OF_OPTION_OP, ONE_OF_OPTION_OPCODE_SIZE, FALSE);
  Put16(Opcode + offsetof(EFI_IFR_ONE_OF_OPTION, Option), StringId);
  Opcode[offsetof(EFI_IFR_ONE_OF_OPTION, Flags)] = OptionFlags;
  // The type tells a reader how wide the value is, so it must agree with the four bytes stored
  // next.
  Opcode[offsetof(EFI_IFR_ONE_OF_OPTION, Type)] = EFI_IFR_TYPE_NUM_SIZE_32;
  StoreLe32(Opcode + offsetof(EFI_IFR_ONE_OF_OPTION, Value), Value);
  return AppendBytes(Buffer, Opcode, sizeof Opcode);
}

UINT8 *AppendEndOpCode(OpCodeBuffer *Buffer) {
  // AppendOneOfOpCode writes its own END, so an Options buffer must not end with one for that
  // scope.
  UINT8 Opcode[END_OPCODE_SIZE] = {};
  PutHeader(Opcode, EFI_IFR_END_OP, END_OPCODE_SIZE, FALSE);
  return AppendBytes(Buffer, Opcode, sizeof Opcode);
}

EFI_STATUS UpdateFormBetweenLabels(EFI_HII_HANDLE HiiHandle, const EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                                   const OpCodeBuffer *Start, const OpCodeBuffer *End) {
  if (FormSetGuid == nullptr || Start == nullptr || Start->Bytes == nullptr) return EFI_INVALID_PARAMETER;
  // Zeroing leaves EndLabel null, which RebuildFormsPackage takes as insert without removing.
  LabelSearch Search = {};
  Search.FormSetGuid = FormSetGuid;
  Search.FormId = FormId;
  Search.StartLabel = Start->Bytes;
  Search.StartLabelSize = WholeOpcodeLength(Start->Bytes, Start->Used);
  if (Search.StartLabelSize == 0) return EFI_INVALID_PARAMETER;
  Search.Content = Start->Bytes + Search.StartLabelSize;
  // May be 0: when End is given, the update then just empties the space between the labels.
  Search.ContentSize = Start->Used - Search.StartLabelSize;
  if (End != nullptr) {
    if (End->Bytes == nullptr) return EFI_INVALID_PARAMETER;
    Search.EndLabel = End->Bytes;
    Search.EndLabelSize = WholeOpcodeLength(End->Bytes, End->Used);
    if (Search.EndLabelSize == 0) return EFI_INVALID_PARAMETER;
  }

  EFI_HII_DATABASE_PROTOCOL *Database = PlatformBinding.HiiDatabase;
  UINTN ExportSize = 0;
  // With a size of 0 and no buffer, the expected answer is EFI_BUFFER_TOO_SMALL with the needed
  // size in ExportSize.
  EFI_STATUS Status = Database->ExportPackageLists(Database, HiiHandle, &ExportSize, nullptr);
  // A probe that succeeds has exported nothing, so there is no form to update: that must
  // not read as a successful update.
  if (Status == EFI_SUCCESS) return EFI_NOT_FOUND;
  if (Status != EFI_BUFFER_TOO_SMALL) return Status;
  auto *Exported = static_cast<UINT8 *>(PoolAllocate(ExportSize));
  if (Exported == nullptr) return EFI_OUT_OF_RESOURCES;
  // A separate variable, because the call overwrites it while ExportSize must keep the allocated
  // size.
  UINTN Received = ExportSize;
  Status = Database->ExportPackageLists(Database, HiiHandle, &Received,
                                        reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Exported));
  if (EFI_ERROR(Status)) {
    PoolFree(Exported);
    return Status;
  }
  // Only the bytes both the buffer and the exporter's answer vouch for are read.
  if (Received > ExportSize) Received = ExportSize;

  // An upper bound for both blocks: the whole export plus the whole Start buffer. With 1000 bytes
  // exported and Start holding a 21-byte label and 100 bytes of content, 1121 are allocated and at
  // most 1100 used.
  const UINT64 OutputSize = (UINT64)ExportSize + Start->Used;
  if (OutputSize > 0xFFFFFFFFULL) {
    PoolFree(Exported);
    return EFI_BAD_BUFFER_SIZE;
  }
  auto *NewList = static_cast<UINT8 *>(PoolAllocateZeroed(OutputSize));
  auto *ScratchBytes = static_cast<UINT8 *>(PoolAllocateZeroed(OutputSize));
  // Both allocations are tested together; PoolFree ignores null, so one path cleans up whichever
  // failed.
  if (NewList == nullptr || ScratchBytes == nullptr) {
    PoolFree(Exported);
    PoolFree(NewList);
    PoolFree(ScratchBytes);
    return EFI_OUT_OF_RESOURCES;
  }

  bool Updated = false;
  if (Received >= LIST_HEADER_SIZE) {
    UINTN Limit = LoadLe32(Exported + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength));
    // The smaller of the list's own length and the bytes received bounds the walk. A length below
    // the list header leaves the loop unentered, which ends as EFI_NOT_FOUND.
    if (Limit > Received) Limit = Received;
    PackageWriter Output = {NewList, 0};
    PackageWriter Scratch = {ScratchBytes, 0};
    Output.Append(Exported, LIST_HEADER_SIZE);
    UINTN Offset = LIST_HEADER_SIZE;
    while (Offset < Limit) {
      const UINT8 *Package = Exported + Offset;
      // Fewer bytes than a package header give size 0, which the next test rejects without reading
      // a header.
      const UINTN Size = Limit - Offset >= PACKAGE_HEADER_SIZE ? Get24(Package) : 0;
      if (Size < PACKAGE_HEADER_SIZE || Size > Limit - Offset) {
        // A package that cannot be walked ends the walk; its bytes and whatever follows
        // are carried over as they are.
        Output.Append(Package, Limit - Offset);
        break;
      }
      const bool IsForms = Package[offsetof(EFI_HII_PACKAGE_HEADER, Type)] == EFI_HII_PACKAGE_FORMS;
      // The output is sized for one insertion: later matching packages stay as they are.
      if (IsForms && !Updated && RebuildFormsPackage(Package, Size, Search, Scratch)) {
        Output.Append(Scratch.Bytes, Scratch.Used);
        Updated = true;
      } else {
        Output.Append(Package, Size);
      }
      Offset += Size;
    }
    if (Updated) {
      // The header was copied with the old length. The new one fits 32 bits because OutputSize was
      // checked above.
      StoreLe32(NewList + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), (UINT32)Output.Used);
      Status =
          Database->UpdatePackageList(Database, HiiHandle, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(NewList));
    }
  }
  // Status still holds the success of the second export here, so it must be replaced when nothing
  // was spliced.
  if (!Updated) Status = EFI_NOT_FOUND;

  PoolFree(Exported);
  PoolFree(NewList);
  PoolFree(ScratchBytes);
  return Status;
}
