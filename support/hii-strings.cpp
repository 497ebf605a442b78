#include "support/hii-strings.h"

#include <stdarg.h>

#include "support/memory.h"
#include "support/platform-binding.h"

namespace {

constexpr UINTN BLOCK_LENGTH_SIZE = 4;
constexpr UINTN LIST_HEADER_SIZE = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
constexpr UINTN END_PACKAGE_SIZE = sizeof(EFI_HII_PACKAGE_HEADER);
constexpr UINTN ISO639_CODE_LENGTH = 3;
// Sizes reported by a peer are given one spare unit (a guaranteed terminator); a size
// this large cannot be a real answer and is refused rather than wrapped.
constexpr UINTN SIZE_LIMIT = (UINTN)1 << 40;

// The packages a block carries: its 32-bit little-endian length counts the 4 length
// bytes themselves. A block too short to hold its own length carries nothing.
UINTN BlockContentSize(const VOID *Block) {
  // The block is a plain byte array, so its length is loaded bytewise rather than through a UINT32
  // pointer. A block with length 178 carries 174 bytes of packages.
  const UINT32 Length = LoadLe32(Block);
  return Length > BLOCK_LENGTH_SIZE ? Length - BLOCK_LENGTH_SIZE : 0;
}

// Characters of the code at Code, up to the next ";" or the end.
UINTN CodeLength(const CHAR8 *Code) {
  // A code that starts on ";" or on the terminator has length 0, which callers treat as nothing to
  // compare.
  UINTN Length = 0;
  while (Code[Length] != 0 && Code[Length] != ';') Length++;
  return Length;
}

// A new pool string holding the first Length characters at Code.
CHAR8 *CopyCode(const CHAR8 *Code, UINTN Length) {
  // The extra zeroed byte is the terminator, since the source usually continues with ";" or the
  // next code.
  auto *Copy = static_cast<CHAR8 *>(PoolAllocateZeroed(Length + 1));
  if (Copy != nullptr) MemoryCopy(Copy, Code, Length);
  return Copy;
}

// The supported code the candidate's first Length characters select, or null. A code
// matches when it begins with them; RFC 4646 codes shorter than Length are passed over.
const CHAR8 *FindSupportedCode(const CHAR8 *Supported, BOOLEAN Iso639Language, const CHAR8 *Candidate, UINTN Length,
                               UINTN *CompareLength) {
  // The returned pointer lies inside Supported and is not terminated at the code's end, hence the
  // separate CompareLength.
  const CHAR8 *Code = Supported;
  for (;;) {
    UINTN Available;
    if (Iso639Language) {
      // Only whole three-letter codes: a short tail ends the list.
      if (Code[0] == 0 || Code[1] == 0 || Code[2] == 0) return nullptr;
      Available = ISO639_CODE_LENGTH;
    } else {
      while (*Code == ';') Code++;
      if (*Code == 0) return nullptr;
      Available = CodeLength(Code);
    }
    // The supported code may be longer than the compared part: "en" from a candidate "en-GB"
    // selects "en-US", and CompareLength becomes 5 so that the whole code is copied.
    if (Available >= Length && AsciiStringCompareBounded(Code, Candidate, Length) == 0) {
      *CompareLength = Available;
      return Code;
    }
    // This stops on the ";" or the terminator in the RFC 4646 form, and on the next code's first
    // letter in the ISO 639 form, which has no separators.
    Code += Available;
  }
}

// Candidates are tried in order of preference, and one is shortened down to its primary tag before
// the next gets a turn. An empty candidate has length 0 and is passed over, while a null one ends
// the list. The result is a new pool string.
CHAR8 *ChooseFromCandidates(const CHAR8 *Supported, BOOLEAN Iso639Language, const CHAR8 *First, va_list Rest) {
  for (const CHAR8 *Candidate = First; Candidate != nullptr; Candidate = va_arg(Rest, const CHAR8 *)) {
    if (Supported == nullptr) continue;  // still consume the list, so every caller's NULL is reached
    // An RFC 4646 candidate may itself be a ";" list, of which just the first code counts.
    // FetchString relies on this when it passes the whole language list as its fallback.
    UINTN Length = Iso639Language ? AsciiStringLengthBounded(Candidate, ISO639_CODE_LENGTH) : CodeLength(Candidate);
    while (Length != 0) {
      UINTN CompareLength = 0;
      const CHAR8 *Code = FindSupportedCode(Supported, Iso639Language, Candidate, Length, &CompareLength);
      if (Code != nullptr) return CopyCode(Code, CompareLength);
      // Three-letter codes have no subtags to drop, so one attempt decides.
      if (Iso639Language) break;
      // Drop the last subtag: the last "-" before the current end, not at position 0.
      UINTN Dash = Length;
      while (Dash > 1 && Candidate[Dash - 1] != '-') Dash--;
      // With "en-GB" Dash stops at 3, just past the "-", and Length becomes 2, leaving "en". With
      // no "-" left Dash reaches 1 and Length 0 ends this candidate.
      Length = Dash > 1 ? Dash - 1 : 0;
    }
  }
  return nullptr;
}

// Any other GUID is treated as the RFC 4646 form, so callers must pass one of the two
// component-name GUIDs.
BOOLEAN IsIso639Protocol(const EFI_GUID *ProtocolGuid) {
  return GuidEquals(ProtocolGuid, &EFI_COMPONENT_NAME_PROTOCOL_GUID);
}

// Whether the instance's SupportedLanguages admit Language (see LookupDriverName).
BOOLEAN InstanceSupports(const CHAR8 *Supported, BOOLEAN Iso639Language, const CHAR8 *Language) {
  if (Iso639Language) {
    for (const CHAR8 *Code = Supported; Code[0] != 0 && Code[1] != 0 && Code[2] != 0; Code += ISO639_CODE_LENGTH) {
      // Byte by byte, so that a language shorter than three characters stops at its NUL.
      if (Language[0] == Code[0] && Language[1] == Code[1] && Language[2] == Code[2]) return TRUE;
    }
    return FALSE;
  }
  const CHAR8 *Code = Supported;
  for (;;) {
    while (*Code == ';') Code++;
    if (*Code == 0) return FALSE;
    const UINTN Length = CodeLength(Code);
    // The second test demands an exact match: a supported "en" does not admit "en-US". It runs
    // only after the first Length characters agreed, so it reads no further than Language's
    // terminator.
    if (AsciiStringCompareBounded(Code, Language, Length) == 0 && Language[Length] == 0) return TRUE;
    Code += Length;
  }
}

// The instance's own language list is checked first, so a name in the table for a language the
// instance does not declare is still refused. The table must end with an entry whose Languages is
// null. On success DriverName points at the table's own text, which the caller must not free; on
// failure it is left untouched.
EFI_STATUS LookupInTable(const CHAR8 *Supported, BOOLEAN Iso639Language, const CHAR8 *Language, CHAR16 **DriverName,
                         const DriverNameTableEntry *DriverNameTable) {
  if (Language == nullptr || DriverName == nullptr) return EFI_INVALID_PARAMETER;
  if (Supported == nullptr) return EFI_UNSUPPORTED;
  if (!InstanceSupports(Supported, Iso639Language, Language)) return EFI_UNSUPPORTED;
  if (DriverNameTable == nullptr) return EFI_UNSUPPORTED;
  for (const DriverNameTableEntry *Entry = DriverNameTable; Entry->Languages != nullptr; Entry++) {
    const CHAR8 *Segment = Entry->Languages;
    for (;;) {
      while (*Segment == ';') Segment++;
      if (*Segment == 0) break;
      const UINTN Length = CodeLength(Segment);
      // The comparison covers the segment's length, so a segment "en" also serves "en-US". One
      // entry with "eng;en" can thus answer for both protocols.
      if (AsciiStringCompareBounded(Segment, Language, Length) == 0) {
        *DriverName = const_cast<CHAR16 *>(Entry->Name);
        return EFI_SUCCESS;
      }
      Segment += Length;
    }
  }
  return EFI_UNSUPPORTED;
}

}  // namespace

// Makes two passes over the blocks, one to size the package list and one to fill it. The argument
// list must end with a null pointer, as nothing else marks its end. Null comes back when the
// blocks carry nothing, the list is too large, the pool refuses or the database rejects the list.
EFI_HII_HANDLE RegisterPackages(const EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle, const VOID *FirstBlock, ...) {
  UINT64 ContentSize = 0;
  va_list Blocks;
  va_start(Blocks, FirstBlock);
  for (const VOID *Block = FirstBlock; Block != nullptr; Block = va_arg(Blocks, const VOID *)) {
    ContentSize += BlockContentSize(Block);
  }
  va_end(Blocks);
  if (ContentSize == 0) return nullptr;
  // For two blocks of 178 and 999 bytes the content is 174 + 995 = 1169, and the 20-byte list
  // header and 4-byte end package bring the list to 1193.
  const UINT64 ListSize = ContentSize + LIST_HEADER_SIZE + END_PACKAGE_SIZE;
  if (ListSize > 0xFFFFFFFFULL) return nullptr;  // PackageLength has 32 bits

  auto *List = static_cast<UINT8 *>(PoolAllocateZeroed(ListSize));
  if (List == nullptr) return nullptr;
  MemoryCopy(List, PackageListGuid, sizeof(EFI_GUID));
  // The stored length covers the whole list, its header and end package included.
  StoreLe32(List + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), (UINT32)ListSize);
  UINTN At = LIST_HEADER_SIZE;
  // The sizing pass used up the argument list, so it has to be started afresh.
  va_start(Blocks, FirstBlock);
  for (const VOID *Block = FirstBlock; Block != nullptr; Block = va_arg(Blocks, const VOID *)) {
    const UINTN Size = BlockContentSize(Block);
    // Leaves out each block's length prefix, so packages lie back to back as the list format
    // requires. Both passes use BlockContentSize, which keeps the copies within the allocation.
    MemoryCopy(List + At, static_cast<const UINT8 *>(Block) + BLOCK_LENGTH_SIZE, Size);
    At += Size;
  }
  va_end(Blocks);
  const EFI_HII_PACKAGE_HEADER EndPackage = HiiPackageHeader(EFI_HII_PACKAGE_END, END_PACKAGE_SIZE);
  MemoryCopy(List + At, &EndPackage, sizeof EndPackage);

  EFI_HII_HANDLE Handle = nullptr;
  EFI_HII_DATABASE_PROTOCOL *Database = PlatformBinding.HiiDatabase;
  if (EFI_ERROR(Database->NewPackageList(Database, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(List),
                                         DeviceHandle, &Handle))) {
    Handle = nullptr;
  }
  PoolFree(List);  // the database keeps its own copy
  return Handle;
}

CHAR8 *ReadLanguages(EFI_HII_HANDLE HiiHandle) {
  EFI_HII_STRING_PROTOCOL *Strings = PlatformBinding.HiiString;
  CHAR8 Probe[1] = {0};
  UINTN Size = 0;
  // The probe offers no room, so "too small" is the one answer that reports a size; anything else,
  // success included, counts as no list.
  if (Strings->GetLanguages(Strings, HiiHandle, Probe, &Size) != EFI_BUFFER_TOO_SMALL) return nullptr;
  if (Size >= SIZE_LIMIT) return nullptr;
  // One byte more than asked for: the list is a string even if the answer lacks its NUL.
  auto *Languages = static_cast<CHAR8 *>(PoolAllocateZeroed(Size + 1));
  if (Languages == nullptr) return nullptr;
  // Received may be changed by the call, while Size stays the allocation's bound for the
  // terminator below.
  UINTN Received = Size;
  if (EFI_ERROR(Strings->GetLanguages(Strings, HiiHandle, Languages, &Received))) {
    PoolFree(Languages);
    return nullptr;
  }
  Languages[Size] = 0;
  return Languages;
}

// Stores Text under one string id in each language of the package list, the configuration language
// excepted. StringId 0 asks for a new string; the result is the id used, or 0 on failure.
EFI_STRING_ID PutString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR16 *Text) {
  CHAR8 *Languages = ReadLanguages(HiiHandle);
  if (Languages == nullptr) return 0;
  EFI_HII_STRING_PROTOCOL *Strings = PlatformBinding.HiiString;
  // A list in which no language is tried must give 0.
  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  CHAR8 *Code = Languages;
  while (*Code != 0) {
    CHAR8 *Next = Code + CodeLength(Code);
    // Splits the list in place, which is fine because ReadLanguages returned a private copy.
    if (*Next == ';') *Next++ = 0;
    // Empty codes, as between two ";", are skipped. Six characters at most are compared, so a
    // longer code that agrees that far is skipped too.
    if (*Code != 0 && AsciiStringCompareBounded(Code, UEFI_CONFIG_LANG, 6) != 0) {
      if (StringId == 0) {
        // NewString writes the new id into StringId, so the remaining languages take the SetString
        // branch and share that id.
        Status = Strings->NewString(Strings, HiiHandle, &StringId, Code, nullptr, Text, nullptr);
      } else {
        Status = Strings->SetString(Strings, HiiHandle, StringId, Code, Text, nullptr);
      }
      // The first refusal ends the loop and makes the result 0; texts already stored for earlier
      // languages are not taken back.
      if (EFI_ERROR(Status)) break;
    }
    Code = Next;
  }
  PoolFree(Languages);
  return EFI_ERROR(Status) ? 0 : StringId;
}

// On success the caller owns the buffer in Value and frees it with PoolFree.
EFI_STATUS ReadGlobalVariable(const CHAR16 *Name, VOID **Value) {
  *Value = nullptr;
  EFI_RUNTIME_SERVICES *Runtime = PlatformBinding.RuntimeServices;
  UINTN Size = 0;
  EFI_STATUS Status = Runtime->GetVariable(Name, &EFI_GLOBAL_VARIABLE_GUID, nullptr, &Size, nullptr);
  // Passes on errors such as a missing variable, but also a probe that succeeds. Value is null in
  // both cases, so callers test the pointer rather than the status.
  if (Status != EFI_BUFFER_TOO_SMALL) return Status;
  if (Size >= SIZE_LIMIT) return EFI_OUT_OF_RESOURCES;
  auto *Buffer = static_cast<UINT8 *>(PoolAllocate(Size + 1));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN Received = Size;
  Status = Runtime->GetVariable(Name, &EFI_GLOBAL_VARIABLE_GUID, nullptr, &Received, Buffer);
  if (EFI_ERROR(Status)) {
    PoolFree(Buffer);
    return Status;
  }
  // Language variables are read as strings; a stored value need not end in its NUL.
  Buffer[Received < Size ? Received : Size] = 0;
  *Value = Buffer;
  return Status;
}

// The candidates must end with a null pointer. Null is returned when none of them matches or the
// pool refuses.
CHAR8 *ChooseBestLanguage(const CHAR8 *Supported, BOOLEAN Iso639Language, const CHAR8 *FirstCandidate, ...) {
  va_list Rest;
  va_start(Rest, FirstCandidate);
  CHAR8 *Chosen = ChooseFromCandidates(Supported, Iso639Language, FirstCandidate, Rest);
  va_end(Rest);
  return Chosen;
}

// Returns the text in the language that best fits the platform's, as a new pool string, or null on
// failure.
CHAR16 *FetchString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId) {
  CHAR8 *Languages = ReadLanguages(HiiHandle);
  if (Languages == nullptr) return nullptr;
  VOID *PlatformLanguage = nullptr;
  ReadGlobalVariable(u"PlatformLang", &PlatformLanguage);  // absent: no preference
  // The empty string matters: a null first candidate would end the candidate list before the
  // fallback is reached.
  const CHAR8 *Wanted = PlatformLanguage != nullptr ? static_cast<const CHAR8 *>(PlatformLanguage) : "";
  // The list itself is the fallback candidate: its first code.
  CHAR8 *Best = ChooseBestLanguage(Languages, FALSE, Wanted, Languages, nullptr);

  CHAR16 *Text = nullptr;
  if (Best != nullptr) {
    EFI_HII_STRING_PROTOCOL *Strings = PlatformBinding.HiiString;
    CHAR16 Probe[1] = {0};
    UINTN Size = 0;
    // Just the chosen language is asked; if it lacks this string the result is null, with no
    // second language tried.
    if (Strings->GetString(Strings, Best, HiiHandle, StringId, Probe, &Size, nullptr) == EFI_BUFFER_TOO_SMALL &&
        Size < SIZE_LIMIT) {
      // One spare unit keeps the text terminated whatever the answer holds.
      Text = static_cast<CHAR16 *>(PoolAllocateZeroed(Size + sizeof(CHAR16)));
      UINTN Received = Size;
      if (Text != nullptr &&
          EFI_ERROR(Strings->GetString(Strings, Best, HiiHandle, StringId, Text, &Received, nullptr))) {
        PoolFree(Text);
        Text = nullptr;
      }
    }
  }
  PoolFree(Languages);
  // PlatformLanguage and Best can be null here, so the clean-up relies on PoolFree accepting null.
  PoolFree(PlatformLanguage);
  PoolFree(Best);
  return Text;
}

// Finds the driver's name protocol and settles the language to ask it in. Both outputs stay null
// unless the call succeeds, and then the caller must free Language but not Protocol.
EFI_STATUS OpenComponentName(const EFI_GUID *ProtocolGuid, EFI_HANDLE DriverHandle, VOID **Protocol, CHAR8 **Language) {
  *Protocol = nullptr;
  *Language = nullptr;
  VOID *Interface = nullptr;
  // Opening with GET_PROTOCOL needs no matching CloseProtocol, so no path below has to close
  // anything.
  EFI_STATUS Status = PlatformBinding.BootServices->OpenProtocol(DriverHandle, ProtocolGuid, &Interface, nullptr,
                                                                 nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  if (Interface == nullptr) return EFI_UNSUPPORTED;
  const BOOLEAN Iso639Language = IsIso639Protocol(ProtocolGuid);
  // Both component-name protocols share one layout; only the code form differs.
  const CHAR8 *Supported = static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(Interface)->SupportedLanguages;

  VOID *Wanted = nullptr;
  ReadGlobalVariable(Iso639Language ? u"Lang" : u"PlatformLang", &Wanted);
  // English is the second choice. With "de-DE" wanted and "en;fr" supported, "de-DE", "de" and
  // "en-US" fail in turn and "en" is chosen.
  CHAR8 *Chosen =
      ChooseBestLanguage(Supported, Iso639Language, Wanted != nullptr ? static_cast<const CHAR8 *>(Wanted) : "",
                         Iso639Language ? "eng" : "en-US", nullptr);
  PoolFree(Wanted);
  if (Chosen == nullptr) return EFI_UNSUPPORTED;
  *Protocol = Interface;
  *Language = Chosen;
  return Status;
}

EFI_STATUS QueryComponentName(const EFI_GUID *ProtocolGuid, EFI_HANDLE DriverHandle, BOOLEAN Controller,
                              EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle, CHAR16 **Name) {
  VOID *Interface = nullptr;
  CHAR8 *Language = nullptr;
  EFI_STATUS Status = OpenComponentName(ProtocolGuid, DriverHandle, &Interface, &Language);
  if (EFI_ERROR(Status)) return Status;
  if (IsIso639Protocol(ProtocolGuid)) {
    auto *Instance = static_cast<EFI_COMPONENT_NAME_PROTOCOL *>(Interface);
    Status = Controller ? Instance->GetControllerName(Instance, ControllerHandle, ChildHandle, Language, Name)
                        : Instance->GetDriverName(Instance, Language, Name);
  } else {
    auto *Instance = static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(Interface);
    Status = Controller ? Instance->GetControllerName(Instance, ControllerHandle, ChildHandle, Language, Name)
                        : Instance->GetDriverName(Instance, Language, Name);
  }
  PoolFree(Language);
  return Status;
}

EFI_STATUS QueryDriverName(const EFI_GUID *ProtocolGuid, EFI_HANDLE DriverHandle, CHAR16 **DriverName) {
  return QueryComponentName(ProtocolGuid, DriverHandle, FALSE, nullptr, nullptr, DriverName);
}

EFI_STATUS QueryControllerName(const EFI_GUID *ProtocolGuid, EFI_HANDLE DriverHandle, EFI_HANDLE ControllerHandle,
                               EFI_HANDLE ChildHandle, CHAR16 **ControllerName) {
  return QueryComponentName(ProtocolGuid, DriverHandle, TRUE, ControllerHandle, ChildHandle, ControllerName);
}

EFI_STATUS LookupDriverName(const EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language, CHAR16 **DriverName,
                            const DriverNameTableEntry *DriverNameTable) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  // TRUE reads SupportedLanguages as unseparated three-letter codes; the other overload passes
  // FALSE for ";"-separated ones.
  return LookupInTable(This->SupportedLanguages, TRUE, Language, DriverName, DriverNameTable);
}

EFI_STATUS LookupDriverName(const EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language, CHAR16 **DriverName,
                            const DriverNameTableEntry *DriverNameTable) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return LookupInTable(This->SupportedLanguages, FALSE, Language, DriverName, DriverNameTable);
}
