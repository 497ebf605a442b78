// The PCD protocols driven the way drivers drive them: typed writes of every width
// through PCD_NATIVE_PROTOCOL (by token number) and EFI_PCD_PROTOCOL (by token space),
// pointer writes with their size words, set callbacks, the tokens kept in the setup
// variable, and one SKU choice. Every step prints its status and what the token reads
// afterwards, so that a firmware run and a simulator run compare line by line.
//
// The tokens are the sample platform's (samples/pcd.toml); the values written are ones
// no token holds by default, so that a write that did not land shows.
#include "support/memory.h"
#include "support/platform-binding.h"
#include "tools/firmware-probe/probe.h"
#include "uefi/pcd.h"

namespace {

constexpr EFI_GUID PLATFORM_SPACE = {0x5B3A7C41, 0x2E8D, 0x4F6A, {0x9C, 0x1B, 0x7D, 0x2E, 0x4A, 0x6F, 0x8B, 0x30}};
constexpr EFI_GUID MODULE_SPACE = {0xC8E1F0A2, 0x6B4D, 0x4E3F, {0x8A, 0x59, 0x1F, 0x2D, 0x3C, 0x4B, 0x5A, 0x69}};

PCD_NATIVE_PROTOCOL *Native;
EFI_PCD_PROTOCOL *Pi;
PCD_NATIVE_INFO_PROTOCOL *NativeInfo;
UINTN Faults;

VOID Fault(const CHAR8 *What) {
  Say("fault: %a", What);
  ++Faults;
}

const CHAR8 *SpaceName(const EFI_GUID *Space) {
  if (Space == nullptr) return "none";
  if (GuidEquals(Space, &PLATFORM_SPACE)) return "platform";
  if (GuidEquals(Space, &MODULE_SPACE)) return "module";
  return "other";
}

// A value as a number when its type is fixed-width, else as its bytes.
VOID AddValue(LineBuilder *Line, EFI_PCD_TYPE Type, UINTN Size, UINT64 Number, const VOID *Bytes) {
  LineAdd(Line, "size %d, reads ", Size);
  if (Type != EFI_PCD_TYPE_PTR) {
    LineAdd(Line, "%Lu", Number);
  } else if (Bytes == nullptr) {
    LineAdd(Line, "(nothing)");
  } else {
    AddPcdBytes(Line, static_cast<const UINT8 *>(Bytes), Size);
  }
}

// The type the information protocols report; a pair they do not know reads as a pointer.
EFI_PCD_TYPE TypeOf(const EFI_GUID *Space, UINTN Token) {
  EFI_PCD_INFO Info{};
  EFI_STATUS Status =
      Space == nullptr ? NativeInfo->TokenGetInfo(Token, &Info) : NativeInfo->GetInfo(Space, Token, &Info);
  if (EFI_ERROR(Status)) return EFI_PCD_TYPE_PTR;
  if (Info.PcdName != nullptr) PlatformBinding.BootServices->FreePool(Info.PcdName);
  return Info.PcdType;
}

VOID AddNativeValue(LineBuilder *Line, UINTN Token) {
  const EFI_PCD_TYPE Type = TypeOf(nullptr, Token);
  UINT64 Number = 0;
  switch (Type) {
    case EFI_PCD_TYPE_8:
    case EFI_PCD_TYPE_BOOL:
      Number = Native->TokenGet8(Token);
      break;
    case EFI_PCD_TYPE_16:
      Number = Native->TokenGet16(Token);
      break;
    case EFI_PCD_TYPE_32:
      Number = Native->TokenGet32(Token);
      break;
    case EFI_PCD_TYPE_64:
      Number = Native->TokenGet64(Token);
      break;
    default:
      break;
  }
  AddValue(Line, Type, Native->TokenGetSize(Token), Number,
           Type == EFI_PCD_TYPE_PTR ? Native->TokenGetPtr(Token) : nullptr);
}

VOID AddSpaceValue(LineBuilder *Line, const EFI_GUID *Space, UINTN Number) {
  const EFI_PCD_TYPE Type = TypeOf(Space, Number);
  UINT64 Value = 0;
  switch (Type) {
    case EFI_PCD_TYPE_8:
    case EFI_PCD_TYPE_BOOL:
      Value = Pi->Get8(Space, Number);
      break;
    case EFI_PCD_TYPE_16:
      Value = Pi->Get16(Space, Number);
      break;
    case EFI_PCD_TYPE_32:
      Value = Pi->Get32(Space, Number);
      break;
    case EFI_PCD_TYPE_64:
      Value = Pi->Get64(Space, Number);
      break;
    default:
      break;
  }
  AddValue(Line, Type, Pi->GetSize(Space, Number), Value,
           Type == EFI_PCD_TYPE_PTR ? Pi->GetPtr(Space, Number) : nullptr);
}

// ---- typed writes

enum Width { W8, W16, W32, W64, WBOOL };
const CHAR8 *const WIDTH_NAMES[] = {"8", "16", "32", "64", "Bool"};

EFI_STATUS NativeSet(Width W, UINTN Token, UINT64 Value) {
  switch (W) {
    case W8:
      return Native->TokenSet8(Token, (UINT8)Value);
    case W16:
      return Native->TokenSet16(Token, (UINT16)Value);
    case W32:
      return Native->TokenSet32(Token, (UINT32)Value);
    case W64:
      return Native->TokenSet64(Token, Value);
    case WBOOL:
      return Native->TokenSetBool(Token, (BOOLEAN)Value);
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS SpaceSet(Width W, const EFI_GUID *Space, UINTN Number, UINT64 Value) {
  switch (W) {
    case W8:
      return Pi->Set8(Space, Number, (UINT8)Value);
    case W16:
      return Pi->Set16(Space, Number, (UINT16)Value);
    case W32:
      return Pi->Set32(Space, Number, (UINT32)Value);
    case W64:
      return Pi->Set64(Space, Number, Value);
    case WBOOL:
      return Pi->SetBool(Space, Number, (BOOLEAN)Value);
  }
  return EFI_UNSUPPORTED;
}

struct TypedWrite {
  Width W;
  const EFI_GUID *Space;  // null: by token number through the native protocol
  UINTN Token;
  UINT64 Value;
};

// Every width by number and by space, a width that is not the token's, a mapped token
// (never writable) and a pair no database holds.
const TypedWrite TYPED_WRITES[] = {
    {W8, nullptr, 54, 2},                   // PcdDefaultTerminalType
    {W16, nullptr, 48, 2},                  // PcdHardwareErrorRecordLevel
    {W32, nullptr, 46, 0x4000},             // PcdMaxVariableSize
    {W64, nullptr, 5, 0xF0000000},          // PcdPciExpressBaseAddress, PEI database
    {WBOOL, nullptr, 35, FALSE},            // PcdUefiShellEnabled
    {W32, nullptr, 54, 7},                  // a 1-byte token
    {W32, nullptr, 40, 0x100000},           // PcdVideoFrameBufferSize, mapped
    {W8, &MODULE_SPACE, 0x00020003, 0x1F},  // PcdDxeDebugPropertyMask
    {W16, &PLATFORM_SPACE, 0x00010001, 1},  // PcdPlatformRevision is 4 bytes
    {W32, &PLATFORM_SPACE, 0x00010001, 0x00020000},
    {W64, &PLATFORM_SPACE, 0x00010002, 0xFF},  // PcdPlatformFeatureFlags, PEI database
    {WBOOL, &MODULE_SPACE, 0x00020003, TRUE},
    {W32, &PLATFORM_SPACE, 0x0001FFFF, 1},  // no such token
};

VOID TypedWrites() {
  for (const TypedWrite &T : TYPED_WRITES) {
    LineBuilder Line;
    LineStart(&Line);
    EFI_STATUS Status;
    if (T.Space == nullptr) {
      Status = NativeSet(T.W, T.Token, T.Value);
      LineAdd(&Line, "pcd write TokenSet%a token %d value %Lu: %r, ", WIDTH_NAMES[T.W], T.Token, T.Value, Status);
      AddNativeValue(&Line, T.Token);
    } else {
      Status = SpaceSet(T.W, T.Space, T.Token, T.Value);
      LineAdd(&Line, "pcd write Set%a %a 0x%08lX value %Lu: %r, ", WIDTH_NAMES[T.W], SpaceName(T.Space), T.Token,
              T.Value, Status);
      AddSpaceValue(&Line, T.Space, T.Token);
    }
    LineEnd(&Line);
  }
}

// ---- pointer writes

struct PointerWrite {
  const EFI_GUID *Space;
  UINTN Token;
  UINTN Size;  // the size word handed in
  const CHAR8 *Data;
};

// Too long (refused, the size word comes back holding the maximum), shorter than the
// value held (kept, with its new size), a plain pointer token, a mapped one.
const PointerWrite POINTER_WRITES[] = {
    {nullptr, 12, 40, "VESK Laboratory Reference Platform - too long"},  // PcdPlatformName, at most 32
    {nullptr, 12, 9, "VESK Lab"},
    {nullptr, 42, 16, "\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF\x01"},  // PcdBootLogoFile
    {&PLATFORM_SPACE, 0x00010003, 33, "VESK-0000-0000-0000-0000-0000-000"},                 // serial number, at most 32
    {&PLATFORM_SPACE, 0x00010003, 10, "VESK-0042"},
    {&PLATFORM_SPACE, 0x00010005, 8, "OEMTABLE"},  // PcdPlatformOemTableId, mapped
};

VOID PointerWrites() {
  for (const PointerWrite &P : POINTER_WRITES) {
    UINT8 Buffer[64] = {};
    MemoryCopy(Buffer, P.Data, AsciiStringSize(P.Data));
    UINTN SizeWord = P.Size;
    LineBuilder Line;
    LineStart(&Line);
    if (P.Space == nullptr) {
      EFI_STATUS Status = Native->TokenSetPtr(P.Token, &SizeWord, Buffer);
      LineAdd(&Line, "pcd write TokenSetPtr token %d size %d: %r, size word %d, ", P.Token, P.Size, Status, SizeWord);
      AddNativeValue(&Line, P.Token);
    } else {
      EFI_STATUS Status = Pi->SetPtr(P.Space, P.Token, &SizeWord, Buffer);
      LineAdd(&Line, "pcd write SetPtr %a 0x%08lX size %d: %r, size word %d, ", SpaceName(P.Space), P.Token, P.Size,
              Status, SizeWord);
      AddSpaceValue(&Line, P.Space, P.Token);
    }
    LineEnd(&Line);
  }
}

// ---- set callbacks

// One call of a set callback: what it was handed and what the token read while it ran
// (the old value: callbacks run before the value is stored).
struct CallbackCall {
  UINTN Which;
  const EFI_GUID *Guid;
  UINTN Token;
  UINTN Size;
  UINT8 Data[8];
  UINT64 ReadDuring;
};
CallbackCall Calls[8];
UINTN CallCount;
const EFI_GUID *ReadSpace;  // how the callback reads the token it is called for
UINTN ReadToken;

VOID Record(UINTN Which, const EFI_GUID *Guid, UINTN Token, VOID *Data, UINTN Size) {
  if (CallCount == sizeof Calls / sizeof Calls[0]) return;
  CallbackCall &C = Calls[CallCount++];
  C = CallbackCall{};
  C.Which = Which;
  C.Guid = Guid;
  C.Token = Token;
  C.Size = Size;
  if (Data != nullptr) MemoryCopy(C.Data, Data, Size < sizeof C.Data ? Size : sizeof C.Data);
  if (ReadSpace == nullptr) {
    C.ReadDuring = Native->TokenGet8(ReadToken);
  } else {
    C.ReadDuring = Pi->Get32(ReadSpace, ReadToken);
  }
}

VOID EFIAPI FirstCallback(const EFI_GUID *Guid, UINTN Token, VOID *Data, UINTN Size) {
  Record(1, Guid, Token, Data, Size);
}
VOID EFIAPI SecondCallback(const EFI_GUID *Guid, UINTN Token, VOID *Data, UINTN Size) {
  Record(2, Guid, Token, Data, Size);
}

// Prints the calls since the last report and checks each against the write that made
// it: the caller's GUID pointer, its token number, its size and its bytes.
VOID ReportCalls(const EFI_GUID *Guid, UINTN Token, const VOID *Data, UINTN Size) {
  if (CallCount == 0) Say("  no callback called");
  for (UINTN I = 0; I < CallCount; ++I) {
    const CallbackCall &C = Calls[I];
    LineBuilder Line;
    LineStart(&Line);
    LineAdd(&Line, "  callback %d: guid %a, token 0x%lX, size %d, data ", C.Which,
            C.Guid == nullptr ? "none" : (C.Guid == Guid ? "the caller's" : "another"), C.Token, C.Size);
    for (UINTN B = 0; B < C.Size && B < sizeof C.Data; ++B) LineAdd(&Line, "%02X", (UINTN)C.Data[B]);
    LineAdd(&Line, ", the token read %Lu meanwhile", C.ReadDuring);
    LineEnd(&Line);
    const UINTN Compared = Size < sizeof C.Data ? Size : sizeof C.Data;
    if (C.Guid != Guid || C.Token != Token || C.Size != Size || MemoryCompare(C.Data, Data, Compared) != 0) {
      Fault("a set callback was handed other arguments than the write's");
    }
  }
  CallCount = 0;
}

VOID Callbacks() {
  // By token number on a plain token: PcdConInConnectOnDemand (36, false by default).
  ReadSpace = nullptr;
  ReadToken = 36;
  Say("pcd callback register none: %r", Native->CallbackOnSet(nullptr, 36, nullptr));
  Say("pcd callback register 1 on token 36: %r", Native->CallbackOnSet(nullptr, 36, FirstCallback));
  Say("pcd callback register 2 on token 36: %r", Native->CallbackOnSet(nullptr, 36, SecondCallback));
  Say("pcd callback register 1 on token 36 again: %r", Native->CallbackOnSet(nullptr, 36, FirstCallback));
  BOOLEAN On = TRUE;
  Say("pcd write TokenSetBool token 36 value 1: %r, reads %d", Native->TokenSetBool(36, TRUE),
      (UINTN)Native->TokenGetBool(36));
  ReportCalls(nullptr, 36, &On, 1);
  Say("pcd callback cancel 1 on token 36: %r", Native->CancelCallback(nullptr, 36, FirstCallback));
  Say("pcd callback cancel 1 on token 36 again: %r", Native->CancelCallback(nullptr, 36, FirstCallback));
  BOOLEAN Off = FALSE;
  Say("pcd write TokenSetBool token 36 value 0: %r, reads %d", Native->TokenSetBool(36, FALSE),
      (UINTN)Native->TokenGetBool(36));
  ReportCalls(nullptr, 36, &Off, 1);
  Say("pcd callback cancel 2 on token 36: %r", Native->CancelCallback(nullptr, 36, SecondCallback));
  Say("pcd write TokenSetBool token 36 value 1: %r", Native->TokenSetBool(36, TRUE));
  ReportCalls(nullptr, 36, &On, 1);

  // By token space on PcdPlatformBootFlags (1 by default): the callback gets the
  // caller's GUID and space number, also for a write whose size is then refused.
  EFI_GUID Space = PLATFORM_SPACE;
  ReadSpace = &Space;
  ReadToken = 0x00010004;
  Say("pcd callback register 1 on platform 0x00010004: %r", Pi->CallbackOnSet(&Space, 0x00010004, FirstCallback));
  UINT32 Flags = 9;
  Say("pcd write Set32 platform 0x00010004 value 9: %r, reads %d", Pi->Set32(&Space, 0x00010004, Flags),
      (UINTN)Pi->Get32(&Space, 0x00010004));
  ReportCalls(&Space, 0x00010004, &Flags, 4);
  UINT16 Short = 3;
  Say("pcd write Set16 platform 0x00010004 value 3: %r, reads %d", Pi->Set16(&Space, 0x00010004, Short),
      (UINTN)Pi->Get32(&Space, 0x00010004));
  ReportCalls(&Space, 0x00010004, &Short, 2);
  Say("pcd callback cancel 1 on platform 0x00010004: %r", Pi->CancelCallback(&Space, 0x00010004, FirstCallback));
  Say("pcd write Set32 platform 0x00010004 value 10: %r", Pi->Set32(&Space, 0x00010004, 10));
  ReportCalls(&Space, 0x00010004, nullptr, 0);
}

// ---- the tokens kept in the setup variable

VOID VariableWrites() {
  // PcdPlatformBootTimeOut (offset 0), PcdBootOptionOrderHint (offset 4, default in the
  // string pool) and PcdSetupLanguageCodes (offset 8, a pointer): each write goes to the
  // firmware's variable store and reads back from it.
  LineBuilder Line;
  LineStart(&Line);
  LineAdd(&Line, "pcd write TokenSet16 token 29 value 7: %r, ", Native->TokenSet16(29, 7));
  AddNativeValue(&Line, 29);
  LineEnd(&Line);
  LineAdd(&Line, "pcd write TokenSet32 token 31 value 8192: %r, ", Native->TokenSet32(31, 0x2000));
  AddNativeValue(&Line, 31);
  LineEnd(&Line);
  CHAR8 Codes[] = "fra";
  UINTN SizeWord = sizeof Codes;
  EFI_STATUS Status = Native->TokenSetPtr(56, &SizeWord, Codes);
  LineAdd(&Line, "pcd write TokenSetPtr token 56 size 4: %r, size word %d, ", Status, SizeWord);
  AddNativeValue(&Line, 56);
  LineEnd(&Line);
  ReportSetupVariable("");
}

// ---- the SKU

VOID ChooseSku() {
  PCD_NATIVE_INFO_PROTOCOL *Info = NativeInfo;
  Say("pcd sku at start: %d", Info->GetSku());
  Native->SetSku(9);
  Say("pcd sku after choosing 9 (not listed): %d", Info->GetSku());
  TokenLines *Before = static_cast<TokenLines *>(PoolAllocateZeroed(sizeof(TokenLines)));
  TokenLines *After = static_cast<TokenLines *>(PoolAllocateZeroed(sizeof(TokenLines)));
  if (Before == nullptr || After == nullptr) {
    PoolFree(Before);
    PoolFree(After);
    Fault("out of memory for the SKU report");
    return;
  }
  CollectPcdTokens(Before);
  Pi->SetSku(2);
  CollectPcdTokens(After);
  Say("pcd sku after choosing 2 (VeskLaptop): %d", Info->GetSku());
  if (Before->Count != After->Count) Fault("the SKU changed the number of tokens");
  UINTN Changed = 0;
  for (UINTN I = 0; I < Before->Count && I < After->Count; ++I) {
    if (WideStringCompareBounded(Before->Text[I], After->Text[I], MAX_LINE_CHARACTERS) == 0) continue;
    // The lines start with the prefix and "pcd "; the rest is the token and its value.
    Say("  sku 2 changed %s", After->Text[I] + sizeof(PROBE_PREFIX "pcd ") - 1);
    ++Changed;
  }
  Say("pcd sku 2 changed %d tokens", Changed);
  FreeTokenLines(Before);
  FreeTokenLines(After);
  PoolFree(Before);
  PoolFree(After);
  Native->SetSku(1);
  Say("pcd sku after choosing 1 as well: %d", Info->GetSku());
}

template <typename T>
T *Locate(const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(PlatformBinding.BootServices->LocateProtocol(&Guid, nullptr, &Interface))) return nullptr;
  return static_cast<T *>(Interface);
}

}  // namespace

UINTN ExercisePcd() {
  Faults = 0;
  Native = Locate<PCD_NATIVE_PROTOCOL>(PCD_NATIVE_PROTOCOL_GUID);
  Pi = Locate<EFI_PCD_PROTOCOL>(EFI_PCD_PROTOCOL_GUID);
  NativeInfo = Locate<PCD_NATIVE_INFO_PROTOCOL>(PCD_NATIVE_INFO_PROTOCOL_GUID);
  if (Native == nullptr || Pi == nullptr || NativeInfo == nullptr) {
    Fault("no PCD protocols to write through");
    return Faults;
  }
  TypedWrites();
  PointerWrites();
  Callbacks();
  VariableWrites();
  ChooseSku();
  return Faults;
}
