// The PCD tokens as the running PCD driver reports them through its protocols, in the
// words and order of `vesk boot --show-pcd`, so that the two reports compare line by line.
#include "support/memory.h"
#include "support/platform-binding.h"
#include "tools/firmware-probe/probe.h"
#include "uefi/pcd.h"

namespace {

// Where a finished token line goes: the console, or the collection of CollectPcdTokens.
VOID (*Emit)(LineBuilder *Line) = LineEnd;
TokenLines *Collecting;

VOID Collect(LineBuilder *Line) {
  if (Collecting->Count < MAX_TOKEN_LINES) {
    const UINTN Bytes = (Line->Length + 1) * sizeof(CHAR16);
    CHAR16 *Copy = static_cast<CHAR16 *>(PoolAllocateCopy(Bytes, Line->Text));
    if (Copy != nullptr) Collecting->Text[Collecting->Count++] = Copy;
  }
  LineStart(Line);
}

// No database holds more than 65,535 tokens: twice that many steps means the driver
// never ends its enumeration.
constexpr UINTN MAX_STEPS = 2 * 65536;

struct PcdProtocols {
  PCD_NATIVE_PROTOCOL *Native;
  EFI_PCD_PROTOCOL *Pi;
  PCD_NATIVE_INFO_PROTOCOL *NativeInfo;
  EFI_GET_PCD_INFO_PROTOCOL *Info;
};

template <typename T>
T *Locate(const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(PlatformBinding.BootServices->LocateProtocol(&Guid, nullptr, &Interface))) return nullptr;
  return static_cast<T *>(Interface);
}

UINTN FixedWidth(EFI_PCD_TYPE Type) {
  switch (Type) {
    case EFI_PCD_TYPE_8:
    case EFI_PCD_TYPE_BOOL:
      return 1;
    case EFI_PCD_TYPE_16:
      return 2;
    case EFI_PCD_TYPE_32:
      return 4;
    case EFI_PCD_TYPE_64:
      return 8;
    default:
      return 0;
  }
}

BOOLEAN Printable(UINT8 Character) { return Character >= 0x20 && Character < 0x7F; }

// One character of quoted text, a quote or backslash escaped as the report escapes it.
VOID AddQuotedCharacter(LineBuilder *Line, UINT8 Character) {
  if (Character == '"' || Character == '\\') LineAdd(Line, "\\");
  LineAdd(Line, "%c", (UINTN)Character);
}

}  // namespace

// A pointer value in the words of the simulator's PCD report: "text" when the bytes
// are printable ASCII ending in a NUL, L"text" for such UCS-2, else the bytes as a
// list, [0x56, 0x45], as a description writes them.
VOID AddPcdBytes(LineBuilder *Line, const UINT8 *Bytes, UINTN Size) {
  BOOLEAN Ascii = Size >= 2 && Bytes[Size - 1] == 0;
  for (UINTN I = 0; Ascii && I + 1 < Size; ++I) Ascii = Printable(Bytes[I]);
  BOOLEAN Wide = Size >= 4 && Size % 2 == 0 && Bytes[Size - 1] == 0 && Bytes[Size - 2] == 0;
  for (UINTN I = 0; Wide && I + 2 < Size; I += 2) Wide = Printable(Bytes[I]) && Bytes[I + 1] == 0;
  if (Ascii) {
    LineAdd(Line, "\"");
    for (UINTN I = 0; I + 1 < Size; ++I) AddQuotedCharacter(Line, Bytes[I]);
    LineAdd(Line, "\"");
  } else if (Wide) {
    LineAdd(Line, "L\"");
    for (UINTN I = 0; I + 2 < Size; I += 2) AddQuotedCharacter(Line, Bytes[I]);
    LineAdd(Line, "\"");
  } else {
    LineAdd(Line, "[");
    for (UINTN I = 0; I < Size; ++I) LineAdd(Line, I == 0 ? "0x%02X" : ", 0x%02X", (UINTN)Bytes[I]);
    LineAdd(Line, "]");
  }
}

namespace {

// "<name>  size <n>  value <v>" after the key; gives the name's pool block back. Values
// are written as the simulator's report writes them: numbers in decimal, booleans as
// true or false, pointers as AddBytes says.
template <typename Typed, typename Pointer>
VOID AddNameAndValue(LineBuilder *Line, BOOLEAN Known, EFI_PCD_INFO *Info, UINTN Size, Typed ReadTyped,
                     Pointer ReadPointer) {
  if (Known && Info->PcdName != nullptr && Info->PcdName[0] != 0) {
    LineAdd(Line, "  %a", Info->PcdName);
  } else {
    LineAdd(Line, "  -");
  }
  if (Known && Info->PcdName != nullptr) PlatformBinding.BootServices->FreePool(Info->PcdName);
  LineAdd(Line, "  size %d  value ", Size);
  UINTN Width = Known ? FixedWidth(Info->PcdType) : 0;
  if (Width != 0 && Width == Size) {
    const UINT64 Value = ReadTyped(Width);
    if (Info->PcdType == EFI_PCD_TYPE_BOOL && Value <= 1) {
      LineAdd(Line, Value == 1 ? "true" : "false");
    } else {
      LineAdd(Line, "%Lu", Value);
    }
    return;
  }
  const auto *Bytes = static_cast<const UINT8 *>(ReadPointer());
  if (Bytes == nullptr) {
    LineAdd(Line, "(unreadable)");
  } else {
    AddPcdBytes(Line, Bytes, Size);
  }
}

UINTN PlainTokens(const PcdProtocols &P, LineBuilder *Line) {
  UINTN Count = 0;
  UINTN Number = 0;
  for (UINTN Step = 0; Step < MAX_STEPS; ++Step) {
    if (P.Native->GetNextToken(nullptr, &Number) != EFI_SUCCESS || Number == 0) break;
    const UINTN N = Number;
    UINTN Size = P.Native->TokenGetSize(N);
    EFI_PCD_INFO Info{};
    BOOLEAN Known = P.NativeInfo != nullptr && P.NativeInfo->TokenGetInfo(N, &Info) == EFI_SUCCESS;
    LineAdd(Line, "pcd token %d", N);
    AddNameAndValue(
        Line, Known, &Info, Size,
        [&](UINTN Width) -> UINT64 {
          switch (Width) {
            case 1:
              return P.Native->TokenGet8(N);
            case 2:
              return P.Native->TokenGet16(N);
            case 4:
              return P.Native->TokenGet32(N);
            default:
              return P.Native->TokenGet64(N);
          }
        },
        [&]() { return P.Native->TokenGetPtr(N); });
    Emit(Line);
    ++Count;
  }
  return Count;
}

UINTN WalkTokens();

UINTN SpaceTokens(const PcdProtocols &P, const EFI_GUID *Space, LineBuilder *Line) {
  UINTN Count = 0;
  UINTN Number = 0;
  for (UINTN Step = 0; Step < MAX_STEPS; ++Step) {
    if (P.Pi->GetNextToken(Space, &Number) != EFI_SUCCESS) break;
    const UINTN N = Number;
    UINTN Size = P.Pi->GetSize(Space, N);
    EFI_PCD_INFO Info{};
    BOOLEAN Known = P.Info != nullptr && P.Info->GetInfo(Space, N, &Info) == EFI_SUCCESS;
    LineAdd(Line, "pcd %08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X 0x%08lX", (UINTN)Space->Data1,
            (UINTN)Space->Data2, (UINTN)Space->Data3, (UINTN)Space->Data4[0], (UINTN)Space->Data4[1],
            (UINTN)Space->Data4[2], (UINTN)Space->Data4[3], (UINTN)Space->Data4[4], (UINTN)Space->Data4[5],
            (UINTN)Space->Data4[6], (UINTN)Space->Data4[7], N);
    AddNameAndValue(
        Line, Known, &Info, Size,
        [&](UINTN Width) -> UINT64 {
          switch (Width) {
            case 1:
              return P.Pi->Get8(Space, N);
            case 2:
              return P.Pi->Get16(Space, N);
            case 4:
              return P.Pi->Get32(Space, N);
            default:
              return P.Pi->Get64(Space, N);
          }
        },
        [&]() { return P.Pi->GetPtr(Space, N); });
    Emit(Line);
    ++Count;
    if (Number == 0) break;
  }
  return Count;
}

}  // namespace

UINTN ReportPcdTokens() {
  Emit = LineEnd;
  return WalkTokens();
}

UINTN CollectPcdTokens(TokenLines *Lines) {
  *Lines = TokenLines{};
  Collecting = Lines;
  Emit = Collect;
  UINTN Count = WalkTokens();
  Emit = LineEnd;
  Collecting = nullptr;
  return Count;
}

VOID FreeTokenLines(TokenLines *Lines) {
  for (UINTN I = 0; I < Lines->Count; ++I) PoolFree(Lines->Text[I]);
  *Lines = TokenLines{};
}

namespace {

UINTN WalkTokens() {
  PcdProtocols P{};
  P.Native = Locate<PCD_NATIVE_PROTOCOL>(PCD_NATIVE_PROTOCOL_GUID);
  P.Pi = Locate<EFI_PCD_PROTOCOL>(EFI_PCD_PROTOCOL_GUID);
  if (P.Native == nullptr || P.Pi == nullptr) return 0;
  P.NativeInfo = Locate<PCD_NATIVE_INFO_PROTOCOL>(PCD_NATIVE_INFO_PROTOCOL_GUID);
  P.Info = Locate<EFI_GET_PCD_INFO_PROTOCOL>(EFI_GET_PCD_INFO_PROTOCOL_GUID);

  LineBuilder Line;
  LineStart(&Line);
  UINTN Count = PlainTokens(P, &Line);

  // Token spaces in enumeration order; one seen before ends the walk.
  constexpr UINTN MAX_SPACES = 64;
  EFI_GUID Seen[MAX_SPACES];
  UINTN SeenCount = 0;
  const EFI_GUID *Space = nullptr;
  for (UINTN Step = 0; Step < MAX_STEPS; ++Step) {
    if (P.Pi->GetNextTokenSpace(&Space) != EFI_SUCCESS || Space == nullptr) break;
    EFI_GUID Copy = *Space;
    BOOLEAN Repeated = FALSE;
    for (UINTN I = 0; I < SeenCount; ++I) Repeated = Repeated || GuidEquals(&Seen[I], &Copy);
    if (Repeated || SeenCount == MAX_SPACES) break;
    Seen[SeenCount++] = Copy;
    Count += SpaceTokens(P, &Copy, &Line);
  }
  return Count;
}

}  // namespace
