// Forms packages written as source and turned into bytes by the compiler.
//
// A driver declares its forms as a constexpr expression of opcode builders:
//
//   using namespace ifr;
//   constexpr auto MainForms = PackageBlock(FormsPackage(
//       Scope(FormSet(SETUP_GUID, 2, 3, EFI_HII_PLATFORM_SETUP_FORMSET_GUID),
//             DefaultStore(0, EFI_HII_DEFAULT_CLASS_STANDARD),
//             Scope(Form(1, 4),
//                   Label(1),
//                   Scope(Action({.Prompt = 9, .Help = 9, .QuestionId = 3,
//                                 .Flags = EFI_IFR_FLAG_CALLBACK}, 0))))));
//
// Every builder returns a ConstBytes<N> whose N is the exact size, so the result is a
// plain byte array initialised at compile time: it lands in read-only data and needs no
// constructor. Scope(Opener, Children...) sets the opener's scope bit and closes it with
// EFI_IFR_END after the children, so scopes balance by construction. Fields are
// little-endian and unaligned, exactly as IFR stores them.
//
// A builder given bad input (a value its field cannot hold, a name with a NUL inside)
// fails: in a constant evaluation, as the packages are meant to be built, that is a
// compile error naming the reason; evaluated at run time it traps.
#pragma once

#include "uefi/base.h"
#include "uefi/hii-package.h"
#include "uefi/ifr.h"

// Never defined and never called outside a constant evaluation, where calling it makes
// the evaluation fail with a note that shows the reason.
VOID ConstBytesBuildFailed(const CHAR8 *Reason);

constexpr VOID ConstBytesCheck(bool Valid, const CHAR8 *Reason) {
  if (Valid) return;
  if (__builtin_is_constant_evaluated()) {
    ConstBytesBuildFailed(Reason);
  } else {
    __builtin_trap();
  }
}

// N bytes, built at compile time. Size is N; Data has at least one byte so that an empty
// sequence is still a type.
template <UINTN N>
struct ConstBytes {
  static constexpr UINTN Size = N;
  UINT8 Data[N > 0 ? N : 1] = {};

  constexpr VOID Put8(UINTN At, UINT64 Value) {
    ConstBytesCheck(At < N, "write past the end");
    Data[At] = (UINT8)Value;
  }
  constexpr VOID PutLe(UINTN At, UINT64 Value, UINTN Width) {
    for (UINTN I = 0; I < Width; I++) Put8(At + I, Value >> (8 * I));
  }
  constexpr VOID Put16(UINTN At, UINT64 Value) {
    ConstBytesCheck(Value <= 0xFFFF, "value exceeds 16 bits");
    PutLe(At, Value, 2);
  }
  constexpr VOID Put32(UINTN At, UINT64 Value) {
    ConstBytesCheck(Value <= 0xFFFFFFFFULL, "value exceeds 32 bits");
    PutLe(At, Value, 4);
  }
  constexpr VOID PutGuid(UINTN At, const EFI_GUID &Guid) {
    PutLe(At, Guid.Data1, 4);
    PutLe(At + 4, Guid.Data2, 2);
    PutLe(At + 6, Guid.Data3, 2);
    for (UINTN I = 0; I < 8; I++) Put8(At + 8 + I, Guid.Data4[I]);
  }
  template <UINTN M>
  constexpr UINTN PutBytes(UINTN At, const ConstBytes<M> &Part) {
    for (UINTN I = 0; I < M; I++) Put8(At + I, Part.Data[I]);
    return At + M;
  }
};

// The parts back to back.
template <UINTN... N>
constexpr ConstBytes<(N + ... + 0)> ConcatBytes(const ConstBytes<N> &...Parts) {
  ConstBytes<(N + ... + 0)> Out{};
  UINTN At = 0;
  ((At = Out.PutBytes(At, Parts)), ...);
  return Out;
}

// A package block: a 32-bit little-endian length counting itself, then the packages (each
// a complete HII package with its header). This is what RegisterPackages takes.
template <UINTN... N>
constexpr ConstBytes<4 + (N + ... + 0)> PackageBlock(const ConstBytes<N> &...Packages) {
  static_assert(sizeof...(N) > 0, "a package block holds at least one package");
  ConstBytes<4 + (N + ... + 0)> Out{};
  Out.Put32(0, 4 + (N + ... + 0));
  UINTN At = 4;
  ((At = Out.PutBytes(At, Packages)), ...);
  return Out;
}

// A complete HII package of Type whose data is Body.
template <UINTN N>
constexpr ConstBytes<4 + N> HiiPackage(UINT8 Type, const ConstBytes<N> &Body) {
  static_assert(4 + N <= EFI_HII_PACKAGE_LENGTH_MAX, "a package length has 24 bits");
  ConstBytes<4 + N> Out{};
  Out.PutLe(0, 4 + N, 3);
  Out.Put8(3, Type);
  Out.PutBytes(4, Body);
  return Out;
}

namespace ifr {

// "No storage" in a question's VarStoreInfo, as the static forms write it.
inline constexpr UINT16 NO_VARSTORE_INFO = 0xFFFF;

// The question header fields. Designated initialisers keep call sites readable; a
// question without storage keeps VarStoreId 0 and VarOffset NO_VARSTORE_INFO.
struct Question {
  EFI_STRING_ID Prompt = 0;
  EFI_STRING_ID Help = 0;
  EFI_QUESTION_ID QuestionId = 0;
  EFI_VARSTORE_ID VarStoreId = 0;
  UINT16 VarOffset = NO_VARSTORE_INFO;
  UINT8 Flags = 0;
};

// An opcode of N bytes with its header written and the rest zero.
template <UINTN N>
constexpr ConstBytes<N> OpCode(UINT8 Code) {
  static_assert(N >= 2 && N <= EFI_IFR_LENGTH_MASK, "an opcode holds 2 to 127 bytes");
  ConstBytes<N> Out{};
  Out.Put8(0, Code);
  Out.Put8(1, N);
  return Out;
}

template <UINTN N>
constexpr ConstBytes<N> QuestionOpCode(UINT8 Code, const Question &Q) {
  ConstBytes<N> Out = OpCode<N>(Code);
  Out.Put16(2, Q.Prompt);
  Out.Put16(4, Q.Help);
  Out.Put16(6, Q.QuestionId);
  Out.Put16(8, Q.VarStoreId);
  Out.Put16(10, Q.VarOffset);
  Out.Put8(12, Q.Flags);
  return Out;
}

// Sets the opener's scope bit, then the children, then EFI_IFR_END.
template <UINTN N, UINTN... C>
constexpr ConstBytes<N + (C + ... + 0) + 2> Scope(const ConstBytes<N> &Opener, const ConstBytes<C> &...Children) {
  ConstBytes<N> Open = Opener;
  Open.Data[1] = (UINT8)(Open.Data[1] | EFI_IFR_SCOPE_BIT);
  ConstBytes<2> Close = OpCode<2>(EFI_IFR_END_OP);
  return ConcatBytes(Open, Children..., Close);
}

// ---- Form sets, forms and storage ----

// Zero to three class GUIDs; their count goes into the flags.
template <class... ClassGuids>
constexpr ConstBytes<23 + 16 * sizeof...(ClassGuids)> FormSet(const EFI_GUID &Guid, EFI_STRING_ID Title,
                                                              EFI_STRING_ID Help, const ClassGuids &...Classes) {
  static_assert(sizeof...(ClassGuids) <= EFI_IFR_FORM_SET_CLASS_GUID_COUNT_MASK, "at most three class GUIDs");
  auto Out = OpCode<23 + 16 * sizeof...(ClassGuids)>(EFI_IFR_FORM_SET_OP);
  Out.PutGuid(2, Guid);
  Out.Put16(18, Title);
  Out.Put16(20, Help);
  Out.Put8(22, sizeof...(ClassGuids));
  UINTN At = 23;
  ((Out.PutGuid(At, static_cast<const EFI_GUID &>(Classes)), At += 16), ...);
  return Out;
}

constexpr ConstBytes<6> DefaultStore(EFI_STRING_ID DefaultName, EFI_DEFAULT_ID DefaultId) {
  auto Out = OpCode<6>(EFI_IFR_DEFAULTSTORE_OP);
  Out.Put16(2, DefaultName);
  Out.Put16(4, DefaultId);
  return Out;
}

// A buffer varstore; the ASCII name and its NUL are part of the opcode.
template <UINTN L>
constexpr ConstBytes<22 + L> VarStore(const EFI_GUID &Guid, EFI_VARSTORE_ID VarStoreId, UINT16 Size,
                                      const CHAR8 (&Name)[L]) {
  auto Out = OpCode<22 + L>(EFI_IFR_VARSTORE_OP);
  Out.PutGuid(2, Guid);
  Out.Put16(18, VarStoreId);
  Out.Put16(20, Size);
  for (UINTN I = 0; I < L; I++) {
    ConstBytesCheck((Name[I] == 0) == (I == L - 1), "varstore name must be one NUL-terminated word");
    Out.Put8(22 + I, (UINT8)Name[I]);
  }
  return Out;
}

constexpr ConstBytes<6> Form(EFI_FORM_ID FormId, EFI_STRING_ID Title) {
  auto Out = OpCode<6>(EFI_IFR_FORM_OP);
  Out.Put16(2, FormId);
  Out.Put16(4, Title);
  return Out;
}

// ---- Statements ----

constexpr ConstBytes<7> Subtitle(EFI_STRING_ID Prompt, EFI_STRING_ID Help = 0, UINT8 Flags = 0) {
  auto Out = OpCode<7>(EFI_IFR_SUBTITLE_OP);
  Out.Put16(2, Prompt);
  Out.Put16(4, Help);
  Out.Put8(6, Flags);
  return Out;
}

constexpr ConstBytes<8> Text(EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_STRING_ID TextTwo) {
  auto Out = OpCode<8>(EFI_IFR_TEXT_OP);
  Out.Put16(2, Prompt);
  Out.Put16(4, Help);
  Out.Put16(6, TextTwo);
  return Out;
}

// A label: the GUID opcode with LABEL_EXTENSION_GUID, label kind 0 and its number.
constexpr ConstBytes<21> Label(UINT16 Number) {
  auto Out = OpCode<21>(EFI_IFR_GUID_OP);
  Out.PutGuid(2, LABEL_EXTENSION_GUID);
  Out.Put8(18, EFI_IFR_EXTEND_OP_LABEL);
  Out.Put16(19, Number);
  return Out;
}

// ---- Cross-references (the variant is told by the length) ----

constexpr ConstBytes<15> Ref(const Question &Q, EFI_FORM_ID FormId) {
  auto Out = QuestionOpCode<15>(EFI_IFR_REF_OP, Q);
  Out.Put16(13, FormId);
  return Out;
}

constexpr ConstBytes<17> Ref2(const Question &Q, EFI_FORM_ID FormId, EFI_QUESTION_ID TargetQuestion) {
  auto Out = QuestionOpCode<17>(EFI_IFR_REF_OP, Q);
  Out.Put16(13, FormId);
  Out.Put16(15, TargetQuestion);
  return Out;
}

constexpr ConstBytes<33> Ref3(const Question &Q, EFI_FORM_ID FormId, EFI_QUESTION_ID TargetQuestion,
                              const EFI_GUID &FormSetGuid) {
  auto Out = QuestionOpCode<33>(EFI_IFR_REF_OP, Q);
  Out.Put16(13, FormId);
  Out.Put16(15, TargetQuestion);
  Out.PutGuid(17, FormSetGuid);
  return Out;
}

constexpr ConstBytes<35> Ref4(const Question &Q, EFI_FORM_ID FormId, EFI_QUESTION_ID TargetQuestion,
                              const EFI_GUID &FormSetGuid, EFI_STRING_ID DevicePath) {
  auto Out = QuestionOpCode<35>(EFI_IFR_REF_OP, Q);
  Out.Put16(13, FormId);
  Out.Put16(15, TargetQuestion);
  Out.PutGuid(17, FormSetGuid);
  Out.Put16(33, DevicePath);
  return Out;
}

// ---- Questions ----

constexpr ConstBytes<15> Action(const Question &Q, EFI_STRING_ID QuestionConfig) {
  auto Out = QuestionOpCode<15>(EFI_IFR_ACTION_OP, Q);
  Out.Put16(13, QuestionConfig);
  return Out;
}

constexpr ConstBytes<14> CheckBox(const Question &Q, UINT8 CheckBoxFlags) {
  auto Out = QuestionOpCode<14>(EFI_IFR_CHECKBOX_OP, Q);
  Out.Put8(13, CheckBoxFlags);
  return Out;
}

constexpr ConstBytes<16> String(const Question &Q, UINT8 MinSize, UINT8 MaxSize, UINT8 Flags) {
  auto Out = QuestionOpCode<16>(EFI_IFR_STRING_OP, Q);
  Out.Put8(13, MinSize);
  Out.Put8(14, MaxSize);
  Out.Put8(15, Flags);
  return Out;
}

// Width in bytes of the minimum, maximum and step of a numeric or one-of question.
constexpr UINTN NumericWidth(UINT8 Flags) { return (UINTN)1 << (Flags & EFI_IFR_NUMERIC_SIZE); }

template <UINT8 Flags>
constexpr ConstBytes<14 + 3 * NumericWidth(Flags)> RangedQuestion(UINT8 Code, const Question &Q, UINT64 Minimum,
                                                                  UINT64 Maximum, UINT64 Step) {
  constexpr UINTN Width = NumericWidth(Flags);
  const UINT64 Largest = Width == 8 ? ~(UINT64)0 : (((UINT64)1 << (8 * Width)) - 1);
  ConstBytesCheck(Minimum <= Largest && Maximum <= Largest && Step <= Largest, "range exceeds the size");
  auto Out = QuestionOpCode<14 + 3 * Width>(Code, Q);
  Out.Put8(13, Flags);
  Out.PutLe(14, Minimum, Width);
  Out.PutLe(14 + Width, Maximum, Width);
  Out.PutLe(14 + 2 * Width, Step, Width);
  return Out;
}

// Flags (size and display form) are a template argument because the size decides the
// opcode's length.
template <UINT8 Flags>
constexpr auto Numeric(const Question &Q, UINT64 Minimum, UINT64 Maximum, UINT64 Step) {
  return RangedQuestion<Flags>(EFI_IFR_NUMERIC_OP, Q, Minimum, Maximum, Step);
}

template <UINT8 Flags>
constexpr auto OneOf(const Question &Q, UINT64 Minimum, UINT64 Maximum, UINT64 Step) {
  return RangedQuestion<Flags>(EFI_IFR_ONE_OF_OP, Q, Minimum, Maximum, Step);
}

// Value bytes of an option or default of each fixed-size type.
constexpr UINTN ValueWidth(UINT8 Type) {
  return Type == EFI_IFR_TYPE_NUM_SIZE_8                              ? 1
         : Type == EFI_IFR_TYPE_NUM_SIZE_16                           ? 2
         : Type == EFI_IFR_TYPE_NUM_SIZE_32                           ? 4
         : Type == EFI_IFR_TYPE_NUM_SIZE_64                           ? 8
         : Type == EFI_IFR_TYPE_BOOLEAN                               ? 1
         : Type == EFI_IFR_TYPE_STRING || Type == EFI_IFR_TYPE_ACTION ? 2
                                                                      : 0;
}

template <UINT8 Type>
constexpr ConstBytes<6 + ValueWidth(Type)> OneOfOption(EFI_STRING_ID Option, UINT8 OptionFlags, UINT64 Value) {
  static_assert(ValueWidth(Type) != 0, "option value type without a fixed size");
  constexpr UINTN Width = ValueWidth(Type);
  ConstBytesCheck(Width == 8 || Value >> (8 * Width) == 0, "option value exceeds its type");
  auto Out = OpCode<6 + Width>(EFI_IFR_ONE_OF_OPTION_OP);
  Out.Put16(2, Option);
  Out.Put8(4, OptionFlags);
  Out.Put8(5, Type);
  Out.PutLe(6, Value, Width);
  return Out;
}

// A default value for the enclosing question, for the default store DefaultId.
template <UINT8 Type>
constexpr ConstBytes<5 + ValueWidth(Type)> Default(EFI_DEFAULT_ID DefaultId, UINT64 Value) {
  static_assert(ValueWidth(Type) != 0, "default value type without a fixed size");
  constexpr UINTN Width = ValueWidth(Type);
  ConstBytesCheck(Width == 8 || Value >> (8 * Width) == 0, "default value exceeds its type");
  auto Out = OpCode<5 + Width>(EFI_IFR_DEFAULT_OP);
  Out.Put16(2, DefaultId);
  Out.Put8(4, Type);
  Out.PutLe(5, Value, Width);
  return Out;
}

// ---- Conditions, constants and scope end ----

constexpr ConstBytes<2> SuppressIf() { return OpCode<2>(EFI_IFR_SUPPRESS_IF_OP); }
constexpr ConstBytes<2> GrayOutIf() { return OpCode<2>(EFI_IFR_GRAY_OUT_IF_OP); }
constexpr ConstBytes<2> DisableIf() { return OpCode<2>(EFI_IFR_DISABLE_IF_OP); }
constexpr ConstBytes<2> True() { return OpCode<2>(EFI_IFR_TRUE_OP); }
constexpr ConstBytes<2> False() { return OpCode<2>(EFI_IFR_FALSE_OP); }
// A bare END, for streams built without Scope.
constexpr ConstBytes<2> End() { return OpCode<2>(EFI_IFR_END_OP); }

// A forms package: the package header, then the opcodes.
template <UINTN... N>
constexpr auto FormsPackage(const ConstBytes<N> &...OpCodes) {
  return HiiPackage(EFI_HII_PACKAGE_FORMS, ConcatBytes(OpCodes...));
}

}  // namespace ifr
