// The call trace of the boot and runtime services: a thunk for every service that
// writes the call's line and forwards it to the service the table held before.
#include "host/core/trace.h"

#include <array>
#include <cstdio>
#include <tuple>
#include <type_traits>

#include "host/helpers/names.h"

namespace vesk::host {
namespace internal {

namespace {

// Records service calls made by images as lines of text. StartTrace saves both service tables and
// puts thunks in their place; StopTrace copies the saved tables back. A thunk makes a TracedCall,
// which turns the inputs into text before the service can change them, then forwards to the saved
// table and ends the TracedCall, which adds outputs, result and TPL and hands the line to the
// sink. Constant specs tell the thunks the arguments' names and how to show them. The sink, the
// nesting depth, the saved tables and the current caller are shared through Core.
constexpr size_t kMaxTracedString = 80;

std::string Hex(uint64_t value) {
  // The longest value takes 19 characters: "0x", 16 digits and the terminator.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string PointerText(uint64_t value) { return value == 0 ? "null" : Hex(value); }

// A handle Core knows is shown by its serial, such as #7, which is easier to follow through a
// trace than an address. A value that Lookup does not find is shown as plain hex.
std::string HandleText(Core &c, uint64_t value) {
  if (value == 0) return "null";
  auto *h = c.Lookup(reinterpret_cast<EFI_HANDLE>(static_cast<uintptr_t>(value)));
  return h == nullptr ? Hex(value) : "#" + std::to_string(h->serial);
}

// A string argument in quotes (L"..." for CHAR16), at most kMaxTracedString characters
// of it; anything but printable ASCII, and the quote and backslash, as \x escapes.
template <typename Char>
std::string QuotedText(uint64_t value) {
  if (value == 0) return "null";
  // The character size alone tells CHAR16 from CHAR8; it picks the L prefix and the four-digit
  // escapes.
  constexpr bool kWide = sizeof(Char) == sizeof(CHAR16);
  const auto *s = reinterpret_cast<const Char *>(static_cast<uintptr_t>(value));
  std::string text = kWide ? "L\"" : "\"";
  size_t i = 0;
  // The limit is tested first, so no character past the 80th is read in this loop.
  for (; i < kMaxTracedString && s[i] != 0; ++i) {
    // Made unsigned before the comparisons and the formatting: a signed byte 0xE9 would otherwise
    // widen to 0xffffffe9 and overrun the two-digit escape.
    const auto ch = static_cast<std::make_unsigned_t<Char>>(s[i]);
    if (ch >= 0x20 && ch < 0x7F && ch != '"' && ch != '\\') {
      text += static_cast<char>(ch);
    } else {
      // The wide form is the longest: backslash, x, four digits and the terminator make 7 bytes. A
      // CHAR16 linefeed becomes \x000a.
      char escape[8];
      std::snprintf(escape, sizeof escape, kWide ? "\\x%04x" : "\\x%02x", static_cast<unsigned>(ch));
      text += escape;
    }
  }
  text += '"';
  // Reading s[80] is in bounds because the 80 characters before it were not the terminator. A
  // string of exactly 80 characters has its terminator there and gets no dots.
  if (i == kMaxTracedString && s[i] != 0) text += "...";
  return text;
}

std::string StringText(uint64_t value) { return QuotedText<CHAR16>(value); }
std::string AsciiText(uint64_t value) { return QuotedText<CHAR8>(value); }

// Joins the names of the set bits with "|" and adds what has no name as hex. 0x30 gives
// BY_DRIVER|EXCLUSIVE, 0x50 gives BY_DRIVER|0x40, and 0 gives 0x0, so the text is not empty for
// any value.
std::string OpenAttributesText(uint64_t value) {
  static constexpr std::pair<uint32_t, const char *> kNames[] = {
      {EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL, "BY_HANDLE_PROTOCOL"},
      {EFI_OPEN_PROTOCOL_GET_PROTOCOL, "GET_PROTOCOL"},
      {EFI_OPEN_PROTOCOL_TEST_PROTOCOL, "TEST_PROTOCOL"},
      {EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, "BY_CHILD_CONTROLLER"},
      {EFI_OPEN_PROTOCOL_BY_DRIVER, "BY_DRIVER"},
      {EFI_OPEN_PROTOCOL_EXCLUSIVE, "EXCLUSIVE"},
  };
  std::string text;
  uint64_t rest = value;
  for (const auto &[bit, name] : kNames) {
    if ((value & bit) == 0) continue;
    text += (text.empty() ? "" : "|") + std::string(name);
    // Widened before the complement, so that the mask keeps the upper 32 bits of rest.
    rest &= ~uint64_t(bit);
  }
  if (rest != 0 || text.empty()) text += (text.empty() ? "" : "|") + Hex(rest);
  return text;
}

// The value is used as an index, so a list must start at the enum's 0 and have no gaps. A value
// past its end is shown in decimal.
std::string NamedValue(uint64_t value, std::initializer_list<const char *> names) {
  if (value < names.size()) return names.begin()[value];
  return std::to_string(value);
}

// The order is that of EFI_MEMORY_TYPE, so 7 gives EfiConventionalMemory. OEM and OS types are far
// past the list: 0x70000000 shows as 1879048192.
std::string MemoryTypeText(uint64_t value) {
  return NamedValue(
      value, {"EfiReservedMemoryType", "EfiLoaderCode", "EfiLoaderData", "EfiBootServicesCode", "EfiBootServicesData",
              "EfiRuntimeServicesCode", "EfiRuntimeServicesData", "EfiConventionalMemory", "EfiUnusableMemory",
              "EfiACPIReclaimMemory", "EfiACPIMemoryNVS", "EfiMemoryMappedIO", "EfiMemoryMappedIOPortSpace",
              "EfiPalCode", "EfiPersistentMemory", "EfiUnacceptedMemoryType"});
}

// An argument's value as the call found it; outputs have none yet.
std::string InputText(Core &c, TraceKind kind, uint64_t value) {
  // Nothing is read through this pointer until a case below has found the kind to be one passed by
  // reference and the pointer not to be null.
  auto *pointer = reinterpret_cast<void *>(static_cast<uintptr_t>(value));
  switch (kind) {
    case TraceKind::kHandle:
      return HandleText(c, value);
    // The in-out kinds are read here for their value before the call; OutputText reads the same
    // place again afterwards.
    case TraceKind::kHandleInOut:
      return pointer == nullptr ? "null" : HandleText(c, TraceValue(*static_cast<EFI_HANDLE *>(pointer)));
    case TraceKind::kCountInOut:
      return pointer == nullptr ? "null" : std::to_string(*static_cast<UINTN *>(pointer));
    case TraceKind::kU16InOut:
      return pointer == nullptr ? "null" : std::to_string(*static_cast<UINT16 *>(pointer));
    case TraceKind::kPointerInOut:
      return pointer == nullptr ? "null" : PointerText(TraceValue(*static_cast<void **>(pointer)));
    case TraceKind::kAscii:
      return AsciiText(value);
    case TraceKind::kGuid:
      return pointer == nullptr ? "null" : ProtocolName(*static_cast<const EFI_GUID *>(pointer));
    case TraceKind::kPointer:
      return PointerText(value);
    case TraceKind::kCount:
      return std::to_string(value);
    case TraceKind::kHex:
      return Hex(value);
    case TraceKind::kTpl:
      return TplText(value);
    case TraceKind::kBool:
      // BOOLEAN is one byte, so only the low byte of the widened value counts.
      return (value & 0xFF) != 0 ? "TRUE" : "FALSE";
    case TraceKind::kMemoryType:
      // The enum and attribute arguments are 32 bits wide; the mask keeps higher bits from
      // spoiling the lookup.
      return MemoryTypeText(value & 0xFFFFFFFF);
    case TraceKind::kAllocateType:
      return NamedValue(value & 0xFFFFFFFF, {"AllocateAnyPages", "AllocateMaxAddress", "AllocateAddress"});
    case TraceKind::kOpenAttributes:
      return OpenAttributesText(value & 0xFFFFFFFF);
    case TraceKind::kSearchType:
      return NamedValue(value & 0xFFFFFFFF, {"AllHandles", "ByRegisterNotify", "ByProtocol"});
    case TraceKind::kTimerType:
      return NamedValue(value & 0xFFFFFFFF, {"TimerCancel", "TimerPeriodic", "TimerRelative"});
    case TraceKind::kResetType:
      return NamedValue(value & 0xFFFFFFFF,
                        {"EfiResetCold", "EfiResetWarm", "EfiResetShutdown", "EfiResetPlatformSpecific"});
    case TraceKind::kString:
      return StringText(value);
    case TraceKind::kStatus:
      return StatusName(value);
    // The output kinds are listed rather than left to a default, so a compiler that checks enum
    // switches can point out a new kind that is not handled here.
    case TraceKind::kHandleOut:
    case TraceKind::kPointerOut:
    case TraceKind::kCountOut:
    case TraceKind::kU32Out:
    case TraceKind::kU64Out:
    case TraceKind::kU16Out:
    case TraceKind::kGuidOut:
    case TraceKind::kStringOut:
    case TraceKind::kStringPointerOut:
    case TraceKind::kHealthStatusOut:
      return {};
  }
  return {};
}

// Tells Write which arguments to read after the call. A new output kind must be added both here
// and in OutputText; left out here, it would be shown as an input, with the empty text InputText
// gives for it.
bool IsOutput(TraceKind kind) {
  switch (kind) {
    case TraceKind::kHandleOut:
    case TraceKind::kHandleInOut:
    case TraceKind::kPointerOut:
    case TraceKind::kCountOut:
    case TraceKind::kCountInOut:
    case TraceKind::kU32Out:
    case TraceKind::kU64Out:
    case TraceKind::kU16Out:
    case TraceKind::kU16InOut:
    case TraceKind::kPointerInOut:
    case TraceKind::kGuidOut:
    case TraceKind::kStringOut:
    case TraceKind::kStringPointerOut:
    case TraceKind::kHealthStatusOut:
      return true;
    default:
      return false;
  }
}

// A subset of IsOutput: Write shows these with both values, as in BufferSize=8->24.
bool IsInOut(TraceKind kind) {
  return kind == TraceKind::kHandleInOut || kind == TraceKind::kCountInOut || kind == TraceKind::kU16InOut ||
         kind == TraceKind::kPointerInOut;
}

// A string output is read only after the call succeeded: before that (or when it answered
// Buffer Too Small) the buffer holds no string.
bool IsTextOutput(TraceKind kind) { return kind == TraceKind::kStringOut || kind == TraceKind::kStringPointerOut; }

// What an output holds after the call.
std::string OutputText(Core &c, TraceKind kind, uint64_t value) {
  // Read through without a null test, because Write has already dealt with null outputs.
  void *pointer = reinterpret_cast<void *>(static_cast<uintptr_t>(value));
  switch (kind) {
    case TraceKind::kHandleOut:
    case TraceKind::kHandleInOut:
      return HandleText(c, TraceValue(*static_cast<EFI_HANDLE *>(pointer)));
    case TraceKind::kPointerOut:
      return PointerText(TraceValue(*static_cast<void **>(pointer)));
    case TraceKind::kCountOut:
    case TraceKind::kCountInOut:
      return std::to_string(*static_cast<UINTN *>(pointer));
    case TraceKind::kU32Out:
      return Hex(*static_cast<UINT32 *>(pointer));
    case TraceKind::kU64Out:
      return Hex(*static_cast<UINT64 *>(pointer));
    case TraceKind::kU16Out:
    case TraceKind::kU16InOut:
      return std::to_string(*static_cast<UINT16 *>(pointer));
    case TraceKind::kPointerInOut:
      return PointerText(TraceValue(*static_cast<void **>(pointer)));
    case TraceKind::kGuidOut:
      return ProtocolName(*static_cast<const EFI_GUID *>(pointer));
    // Here the argument is the buffer with the string itself; for kStringPointerOut below it is
    // the address of a pointer to the string, hence the extra step.
    case TraceKind::kStringOut:
      return StringText(value);
    case TraceKind::kStringPointerOut:
      return StringText(TraceValue(*static_cast<CHAR16 **>(pointer)));
    case TraceKind::kHealthStatusOut:
      return NamedValue(*static_cast<const UINT32 *>(pointer), {"Healthy", "RepairRequired", "ConfigurationRequired",
                                                                "Failed", "ReconnectRequired", "RebootRequired"});
    // Input kinds end up here; Write does not ask for them, as it tests IsOutput first.
    default:
      return {};
  }
}

}  // namespace

// A handle with no image record gives "host".
std::string TraceImageName(Core &c, EFI_HANDLE image) {
  ImageRecord *record = c.LookupImage(image);
  return record == nullptr ? "host" : ImageDisplayName(*record);
}

TracedCall::TracedCall(Core &c, EFI_HANDLE image, bool calledByImage, const std::string &name, const TraceParam *params,
                       const uint64_t *values, size_t count)
    : core_(c) {
  // A call whose caller lies in no image, such as the host's own, comes with a null image and is
  // not traced. The object then stays inert: traced_ is not set, and both End functions return at
  // once.
  if (c.tracer == nullptr || image == nullptr || count > kMaxTraceParams) return;
  traced_ = true;
  image_ = image;
  calledByImage_ = calledByImage;
  name_ = name;
  params_ = params;
  // Only the pointer is kept, as with params_, so the caller's array must live until the call has
  // ended.
  values_ = values;
  count_ = count;
  // Noted at the start because the service may change it: the line of a RaiseTPL shows the level
  // it was called at.
  tpl_ = c.currentTpl;
  // Takes the current depth for this call and leaves one more for the calls made while it runs.
  depth_ = c.tracer->depth++;
  // Done now, while an in-out argument still holds what the caller passed and the strings are as
  // the service will find them.
  for (size_t i = 0; i < count; ++i) before_[i] = InputText(c, params[i].kind, values[i]);
}

// Runs when the call ends, so the lines of nested calls come before the line of the call that
// contains them, indented two spaces more for each level.
void TracedCall::Write(const std::string &result) {
  std::string line(2 * static_cast<size_t>(depth_), ' ');
  // "called" marks the opposite direction, a call made into the image rather than by it.
  line += "[" + TraceImageName(core_, image_) + "] " + (calledByImage_ ? "" : "called ") + name_ + "(";
  for (size_t i = 0; i < count_; ++i) {
    if (i != 0) line += ", ";
    line += params_[i].name;
    const TraceKind kind = params_[i].kind;
    if (!IsOutput(kind)) {
      line += "=" + before_[i];
      continue;
    }
    // Outputs may be optional; a null one is shown as such, and OutputText does not have to read
    // through it.
    if (values_[i] == 0) {
      line += "=null";
      continue;
    }
    if (IsInOut(kind)) line += "=" + before_[i];
    // A question mark stands for an output that cannot be relied on: the call does not return, it
    // failed, or the output is a string and the call did not succeed. Buffer Too Small is the
    // middle case: neither failed_ nor succeeded_ is set, so a needed size is shown, as in
    // DataSize=0->12, but a string is not read.
    bool known = !result.empty() && !failed_ && (succeeded_ || !IsTextOutput(kind));
    line += "->" + (known ? OutputText(core_, kind, values_[i]) : std::string("?"));
  }
  line += extra_ + ")";
  // An empty result is how EndWithoutReturn marks a call that will not come back; End passes some
  // text for each result kind.
  line += result.empty() ? std::string(" does not return") : " = " + result;
  line += " @ " + TplText(tpl_);
  // The trace may have been stopped while the call ran, by code the service called; the line is
  // then dropped.
  if (core_.tracer != nullptr) {
    // Set back to this call's own depth rather than counted down, so nested calls that were left
    // by a jump and did not end do not leave later lines indented too far. It happens before the
    // sink runs.
    core_.tracer->depth = depth_;
    core_.tracer->sink(line);
  }
}

// Writes the line before the service is entered, so its outputs appear as "?". Setting ended_
// makes a later End do nothing, and the line is written once.
void TracedCall::EndWithoutReturn() {
  if (!traced_ || ended_) return;
  ended_ = true;
  Write({});
}

void TracedCall::End(TraceResult kind, uint64_t result) {
  if (!traced_ || ended_) return;
  ended_ = true;
  std::string text;
  switch (kind) {
    case TraceResult::kStatus:
      text = StatusName(result);
      break;
    case TraceResult::kTpl:
      text = TplText(result);
      break;
    case TraceResult::kNone:
      // The text must not be empty, or Write would report that the service does not return.
      text = "done";
      break;
    case TraceResult::kCount:
      text = std::to_string(result);
      break;
    case TraceResult::kPointer:
      text = PointerText(result);
      break;
    case TraceResult::kBool:
      text = (result & 0xFF) != 0 ? "TRUE" : "FALSE";
      break;
    case TraceResult::kString:
      text = StringText(result);
      break;
  }
  // Both flags must be set before Write reads them. EFI_ERROR is false for warnings, so a call
  // that ends with one counts as succeeded and its outputs are shown. Result kinds other than
  // kStatus cannot report failure and count as succeeded too.
  failed_ = kind == TraceResult::kStatus && EFI_ERROR(result) && result != EFI_BUFFER_TOO_SMALL;
  succeeded_ = kind != TraceResult::kStatus || !EFI_ERROR(result);
  Write(text);
}

namespace {

// ---- Service thunks -----------------------------------------------------------------

struct TraceSpec {
  const char *name;
  TraceResult result;
  // False for a service that does not come back to its caller; Thunk::Call then writes the line
  // before forwarding.
  bool returns;
  // A fixed array instead of a container, so that a spec can be a compile-time constant; `count`
  // says how many entries are in use.
  std::array<TraceParam, kMaxTraceParams> params;
  size_t count;
};

// Evaluated at compile time for the specs below, so a list longer than kMaxTraceParams indexes
// past the array and fails to compile.
constexpr TraceSpec Spec(const char *name, TraceResult result, std::initializer_list<TraceParam> params,
                         bool returns = true) {
  TraceSpec spec{name, result, returns, {}, params.size()};
  size_t i = 0;
  for (const TraceParam &p : params) spec.params[i++] = p;
  return spec;
}

// Chooses the saved table by type, so one Thunk template serves both the boot and the runtime
// services.
template <typename Table>
Table &Untraced(Core &c) {
  if constexpr (std::is_same_v<Table, EFI_BOOT_SERVICES>) {
    return c.untracedBoot;
  } else {
    return c.untracedRuntime;
  }
}

template <typename R>
constexpr TraceResult ResultKind() {
  if constexpr (std::is_void_v<R>) return TraceResult::kNone;
  return TraceResult::kStatus;
}

// Declared without a body: only the specialization below, which splits the table member's function
// pointer type into its result and arguments, can be used. Each pair of member and spec becomes a
// function of its own, which is what a plain table entry needs, as it can carry no extra data.
template <typename Table, auto Member, const TraceSpec &S, typename F>
struct Thunk;

template <typename Table, auto Member, const TraceSpec &S, typename R, typename... A>
struct Thunk<Table, Member, S, R(EFIAPI *)(A...)> {
  static_assert(sizeof...(A) == S.count, "a trace spec names every argument of its service");
  // The service the table held before, with the call's caller handed on.
  static R Forward(Core &c, const void *caller, A... args) {
    // To the real service the thunk is the caller, so its return address lies in host code;
    // Core::OwnerOf then falls back on tracedCaller, which is how a pool block is still charged to
    // the image. The old value is put back afterwards because calls nest: a StartImage forwards to
    // an image that makes traced calls of its own.
    const void *outer = c.tracedCaller;
    c.tracedCaller = caller;
    if constexpr (std::is_void_v<R>) {
      (Untraced<Table>(c).*Member)(args...);
      c.tracedCaller = outer;
    } else {
      R result = (Untraced<Table>(c).*Member)(args...);
      c.tracedCaller = outer;
      return result;
    }
  }

  static R EFIAPI Call(A... args) {
    // Must be read in this function, the one the image calls; in Forward it would be an address
    // inside the thunk.
    const void *caller = __builtin_return_address(0);
    Core &c = C();
    // The extra 0 keeps the array from having no elements for a service without arguments.
    // TracedCall holds a pointer to it, so it is declared before the call object and outlives it.
    const uint64_t values[sizeof...(A) + 1] = {TraceValue(args)..., 0};
    if constexpr (!S.returns) {
      // Exit jumps back into StartImage and ResetSystem ends the machine, past this frame:
      // the line is written, and the call (whose strings are on the heap) gone, first.
      {
        TracedCall call(c, c.ImageAt(caller), true, S.name, S.params.data(), values, sizeof...(A));
        call.EndWithoutReturn();
      }
      return Forward(c, caller, args...);
    } else {
      // Uses ImageAt on the direct caller, not OwnerOf, so a call from host code gets a null image
      // and is forwarded without a line.
      TracedCall call(c, c.ImageAt(caller), true, S.name, S.params.data(), values, sizeof...(A));
      if constexpr (std::is_void_v<R>) {
        Forward(c, caller, args...);
        call.End(TraceResult::kNone, 0);
      } else {
        // The result is kept until End has read the outputs, before the image gets control back
        // and can change them.
        R result = Forward(c, caller, args...);
        call.End(S.result, TraceValue(result));
        return result;
      }
    }
  }
};

using K = TraceKind;
using TR = TraceResult;

// The member name gives both the text shown in the trace and the constant's name, which
// VESK_HOOK_BOOT puts together again. The parameters are variadic because the preprocessor splits
// at the commas inside their braces. Spec's `returns` stays true here, so Exit and ResetSystem,
// which need false, are written out without the macro.
#define VESK_BOOT_SPEC(member, result, ...) constexpr TraceSpec kBoot##member = Spec(#member, result, {__VA_ARGS__});
#define VESK_RUNTIME_SPEC(member, result, ...) \
  constexpr TraceSpec kRuntime##member = Spec(#member, result, {__VA_ARGS__});

// Values are matched to these entries by position. Thunk checks their number but not their order,
// so two entries swapped by mistake would compile and label the values wrongly.
VESK_BOOT_SPEC(RaiseTPL, TR::kTpl, {"NewTpl", K::kTpl})
VESK_BOOT_SPEC(RestoreTPL, TR::kNone, {"OldTpl", K::kTpl})
VESK_BOOT_SPEC(AllocatePages, TR::kStatus, {"Type", K::kAllocateType}, {"MemoryType", K::kMemoryType},
               {"Pages", K::kCount}, {"Memory", K::kU64Out})
VESK_BOOT_SPEC(FreePages, TR::kStatus, {"Memory", K::kHex}, {"Pages", K::kCount})
VESK_BOOT_SPEC(GetMemoryMap, TR::kStatus, {"MemoryMapSize", K::kCountInOut}, {"MemoryMap", K::kPointer},
               {"MapKey", K::kCountOut}, {"DescriptorSize", K::kCountOut}, {"DescriptorVersion", K::kU32Out})
VESK_BOOT_SPEC(AllocatePool, TR::kStatus, {"PoolType", K::kMemoryType}, {"Size", K::kCount}, {"Buffer", K::kPointerOut})
VESK_BOOT_SPEC(FreePool, TR::kStatus, {"Buffer", K::kPointer})
VESK_BOOT_SPEC(CreateEvent, TR::kStatus, {"Type", K::kHex}, {"NotifyTpl", K::kTpl}, {"NotifyFunction", K::kPointer},
               {"NotifyContext", K::kPointer}, {"Event", K::kPointerOut})
VESK_BOOT_SPEC(SetTimer, TR::kStatus, {"Event", K::kPointer}, {"Type", K::kTimerType}, {"TriggerTime", K::kCount})
VESK_BOOT_SPEC(WaitForEvent, TR::kStatus, {"NumberOfEvents", K::kCount}, {"Event", K::kPointer},
               {"Index", K::kCountOut})
VESK_BOOT_SPEC(SignalEvent, TR::kStatus, {"Event", K::kPointer})
VESK_BOOT_SPEC(CloseEvent, TR::kStatus, {"Event", K::kPointer})
VESK_BOOT_SPEC(CheckEvent, TR::kStatus, {"Event", K::kPointer})
VESK_BOOT_SPEC(InstallProtocolInterface, TR::kStatus, {"Handle", K::kHandleInOut}, {"Protocol", K::kGuid},
               {"InterfaceType", K::kCount}, {"Interface", K::kPointer})
VESK_BOOT_SPEC(ReinstallProtocolInterface, TR::kStatus, {"Handle", K::kHandle}, {"Protocol", K::kGuid},
               {"OldInterface", K::kPointer}, {"NewInterface", K::kPointer})
VESK_BOOT_SPEC(UninstallProtocolInterface, TR::kStatus, {"Handle", K::kHandle}, {"Protocol", K::kGuid},
               {"Interface", K::kPointer})
VESK_BOOT_SPEC(HandleProtocol, TR::kStatus, {"Handle", K::kHandle}, {"Protocol", K::kGuid},
               {"Interface", K::kPointerOut})
VESK_BOOT_SPEC(RegisterProtocolNotify, TR::kStatus, {"Protocol", K::kGuid}, {"Event", K::kPointer},
               {"Registration", K::kPointerOut})
VESK_BOOT_SPEC(LocateHandle, TR::kStatus, {"SearchType", K::kSearchType}, {"Protocol", K::kGuid},
               {"SearchKey", K::kPointer}, {"BufferSize", K::kCountInOut}, {"Buffer", K::kPointer})
VESK_BOOT_SPEC(LocateDevicePath, TR::kStatus, {"Protocol", K::kGuid}, {"DevicePath", K::kPointerOut},
               {"Device", K::kHandleOut})
VESK_BOOT_SPEC(InstallConfigurationTable, TR::kStatus, {"Guid", K::kGuid}, {"Table", K::kPointer})
VESK_BOOT_SPEC(LoadImage, TR::kStatus, {"BootPolicy", K::kBool}, {"ParentImageHandle", K::kHandle},
               {"DevicePath", K::kPointer}, {"SourceBuffer", K::kPointer}, {"SourceSize", K::kCount},
               {"ImageHandle", K::kHandleOut})
VESK_BOOT_SPEC(StartImage, TR::kStatus, {"ImageHandle", K::kHandle}, {"ExitDataSize", K::kCountOut},
               {"ExitData", K::kPointerOut})
constexpr TraceSpec kBootExit = Spec(
    "Exit", TR::kStatus,
    {{"ImageHandle", K::kHandle}, {"ExitStatus", K::kStatus}, {"ExitDataSize", K::kCount}, {"ExitData", K::kString}},
    false);
VESK_BOOT_SPEC(UnloadImage, TR::kStatus, {"ImageHandle", K::kHandle})
VESK_BOOT_SPEC(ExitBootServices, TR::kStatus, {"ImageHandle", K::kHandle}, {"MapKey", K::kCount})
VESK_BOOT_SPEC(GetNextMonotonicCount, TR::kStatus, {"Count", K::kU64Out})
VESK_BOOT_SPEC(Stall, TR::kStatus, {"Microseconds", K::kCount})
VESK_BOOT_SPEC(SetWatchdogTimer, TR::kStatus, {"Timeout", K::kCount}, {"WatchdogCode", K::kHex},
               {"DataSize", K::kCount}, {"WatchdogData", K::kString})
VESK_BOOT_SPEC(ConnectController, TR::kStatus, {"ControllerHandle", K::kHandle}, {"DriverImageHandle", K::kPointer},
               {"RemainingDevicePath", K::kPointer}, {"Recursive", K::kBool})
VESK_BOOT_SPEC(DisconnectController, TR::kStatus, {"ControllerHandle", K::kHandle}, {"DriverImageHandle", K::kHandle},
               {"ChildHandle", K::kHandle})
VESK_BOOT_SPEC(OpenProtocol, TR::kStatus, {"Handle", K::kHandle}, {"Protocol", K::kGuid}, {"Interface", K::kPointerOut},
               {"AgentHandle", K::kHandle}, {"ControllerHandle", K::kHandle}, {"Attributes", K::kOpenAttributes})
VESK_BOOT_SPEC(CloseProtocol, TR::kStatus, {"Handle", K::kHandle}, {"Protocol", K::kGuid}, {"AgentHandle", K::kHandle},
               {"ControllerHandle", K::kHandle})
VESK_BOOT_SPEC(OpenProtocolInformation, TR::kStatus, {"Handle", K::kHandle}, {"Protocol", K::kGuid},
               {"EntryBuffer", K::kPointerOut}, {"EntryCount", K::kCountOut})
VESK_BOOT_SPEC(ProtocolsPerHandle, TR::kStatus, {"Handle", K::kHandle}, {"ProtocolBuffer", K::kPointerOut},
               {"ProtocolBufferCount", K::kCountOut})
VESK_BOOT_SPEC(LocateHandleBuffer, TR::kStatus, {"SearchType", K::kSearchType}, {"Protocol", K::kGuid},
               {"SearchKey", K::kPointer}, {"NoHandles", K::kCountOut}, {"Buffer", K::kPointerOut})
VESK_BOOT_SPEC(LocateProtocol, TR::kStatus, {"Protocol", K::kGuid}, {"Registration", K::kPointer},
               {"Interface", K::kPointerOut})
VESK_BOOT_SPEC(CalculateCrc32, TR::kStatus, {"Data", K::kPointer}, {"DataSize", K::kCount}, {"Crc32", K::kU32Out})
VESK_BOOT_SPEC(CopyMem, TR::kNone, {"Destination", K::kPointer}, {"Source", K::kPointer}, {"Length", K::kCount})
VESK_BOOT_SPEC(SetMem, TR::kNone, {"Buffer", K::kPointer}, {"Size", K::kCount}, {"Value", K::kHex})
VESK_BOOT_SPEC(CreateEventEx, TR::kStatus, {"Type", K::kHex}, {"NotifyTpl", K::kTpl}, {"NotifyFunction", K::kPointer},
               {"NotifyContext", K::kPointer}, {"EventGroup", K::kGuid}, {"Event", K::kPointerOut})

VESK_RUNTIME_SPEC(GetTime, TR::kStatus, {"Time", K::kPointer}, {"Capabilities", K::kPointer})
VESK_RUNTIME_SPEC(SetTime, TR::kStatus, {"Time", K::kPointer})
VESK_RUNTIME_SPEC(GetWakeupTime, TR::kStatus, {"Enabled", K::kPointer}, {"Pending", K::kPointer}, {"Time", K::kPointer})
VESK_RUNTIME_SPEC(SetWakeupTime, TR::kStatus, {"Enable", K::kBool}, {"Time", K::kPointer})
VESK_RUNTIME_SPEC(SetVirtualAddressMap, TR::kStatus, {"MemoryMapSize", K::kCount}, {"DescriptorSize", K::kCount},
                  {"DescriptorVersion", K::kHex}, {"VirtualMap", K::kPointer})
VESK_RUNTIME_SPEC(ConvertPointer, TR::kStatus, {"DebugDisposition", K::kHex}, {"Address", K::kPointerOut})
VESK_RUNTIME_SPEC(GetVariable, TR::kStatus, {"VariableName", K::kString}, {"VendorGuid", K::kGuid},
                  {"Attributes", K::kU32Out}, {"DataSize", K::kCountInOut}, {"Data", K::kPointer})
VESK_RUNTIME_SPEC(GetNextVariableName, TR::kStatus, {"VariableNameSize", K::kCountInOut}, {"VariableName", K::kString},
                  {"VendorGuid", K::kGuid})
VESK_RUNTIME_SPEC(SetVariable, TR::kStatus, {"VariableName", K::kString}, {"VendorGuid", K::kGuid},
                  {"Attributes", K::kHex}, {"DataSize", K::kCount}, {"Data", K::kPointer})
VESK_RUNTIME_SPEC(GetNextHighMonotonicCount, TR::kStatus, {"HighCount", K::kU32Out})
constexpr TraceSpec kRuntimeResetSystem = Spec(
    "ResetSystem", TR::kNone,
    {{"ResetType", K::kResetType}, {"ResetStatus", K::kStatus}, {"DataSize", K::kCount}, {"ResetData", K::kPointer}},
    false);
// ScatterGatherList is a physical address passed as a number, hence kHex rather than kPointer.
VESK_RUNTIME_SPEC(UpdateCapsule, TR::kStatus, {"CapsuleHeaderArray", K::kPointer}, {"CapsuleCount", K::kCount},
                  {"ScatterGatherList", K::kHex})
VESK_RUNTIME_SPEC(QueryCapsuleCapabilities, TR::kStatus, {"CapsuleHeaderArray", K::kPointer},
                  {"CapsuleCount", K::kCount}, {"MaximumCapsuleSize", K::kU64Out}, {"ResetType", K::kPointer})
VESK_RUNTIME_SPEC(QueryVariableInfo, TR::kStatus, {"Attributes", K::kHex}, {"MaximumVariableStorageSize", K::kU64Out},
                  {"RemainingVariableStorageSize", K::kU64Out}, {"MaximumVariableSize", K::kU64Out})

#undef VESK_BOOT_SPEC
#undef VESK_RUNTIME_SPEC

// The two variadic services: the pairs are read here, shown, and handed to the service's
// own body.
std::string PairsText(const std::vector<InterfacePair> &pairs) {
  std::string text;
  // Each pair, the first included, begins with a comma, because the text follows the handle
  // argument inside the parentheses.
  for (const InterfacePair &p : pairs)
    text += ", " + ProtocolName(*p.guid) + "=" + PointerText(TraceValue(p.interface));
  return text;
}

// The rest of a traced variadic service once its pairs are read: the line, the pairs
// shown after the handle, and `body` (the service's own) when the list was complete.
template <typename H, typename Body>
EFI_STATUS TracePairs(const void *caller, const char *service, const TraceParam *param, H handle, bool complete,
                      const std::vector<InterfacePair> &pairs, Body body) {
  Core &c = C();
  // Only the handle goes through the normal parameter list; the pairs vary in number and are
  // appended as finished text.
  const uint64_t values[] = {TraceValue(handle)};
  TracedCall call(c, c.ImageAt(caller), true, service + std::string(complete ? "" : " (no terminator)"), param, values,
                  1);
  // Skips naming the protocols when no line will be written.
  if (call.Traced()) call.Append(PairsText(pairs));
  // The same handing on of the caller as in Thunk::Forward, needed here because these two services
  // do not pass through it.
  const void *outer = c.tracedCaller;
  c.tracedCaller = caller;
  // With an incomplete list the body is not run at all, so nothing is installed or removed for the
  // pairs that were read.
  EFI_STATUS status = complete ? body(c) : EFI_INVALID_PARAMETER;
  c.tracedCaller = outer;
  call.End(TR::kStatus, status);
  return status;
}

// Thunk cannot serve this one: a C variadic argument list cannot be passed on to another variadic
// function. The pairs are therefore collected once and given to InstallInterfacePairs directly,
// not to the entry in the saved table.
EFI_STATUS EFIAPI TracedInstallMultiple(EFI_HANDLE *handle, ...) {
  const void *caller = __builtin_return_address(0);
  std::vector<InterfacePair> pairs;
  // EFIAPI functions use the Microsoft calling convention, whose variadic arguments the compiler's
  // ordinary va_list may not be able to read.
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
  bool complete = CollectInterfacePairs(args, &pairs);
  __builtin_ms_va_end(args);
  // Static because TracedCall keeps a pointer to the parameter description.
  static constexpr TraceParam kParam[] = {{"Handle", K::kHandleInOut}};
  return TracePairs(caller, "InstallMultipleProtocolInterfaces", kParam, handle, complete, pairs, [&](Core &c) {
    // The null test sits inside the body so that a call with a null handle pointer is still
    // traced, with Handle=null.
    return handle != nullptr ? InstallInterfacePairs(c, handle, pairs) : EFI_INVALID_PARAMETER;
  });
}

// Works like TracedInstallMultiple, but the handle comes by value and is not changed, so its kind
// is kHandle and it needs no test before the body.
EFI_STATUS EFIAPI TracedUninstallMultiple(EFI_HANDLE handle, ...) {
  const void *caller = __builtin_return_address(0);
  std::vector<InterfacePair> pairs;
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
  bool complete = CollectInterfacePairs(args, &pairs);
  __builtin_ms_va_end(args);
  static constexpr TraceParam kParam[] = {{"Handle", K::kHandle}};
  return TracePairs(caller, "UninstallMultipleProtocolInterfaces", kParam, handle, complete, pairs,
                    [&](Core &c) { return UninstallInterfacePairs(c, handle, pairs); });
}

}  // namespace

// Keeps the delete in this file, so an owner of a Tracer elsewhere needs only the deleter's
// declaration.
void TracerDeleter::operator()(Tracer *tracer) const { delete tracer; }

// An entry that is null stays null, so an image can still see that the service is absent, and no
// thunk is left to forward to a null pointer. The entry's own type, taken with decltype, is what
// Thunk splits into result and arguments.
#define VESK_HOOK_BOOT(member)          \
  if (c.untracedBoot.member != nullptr) \
    c.bootServices.member =             \
        Thunk<EFI_BOOT_SERVICES, &EFI_BOOT_SERVICES::member, kBoot##member, decltype(c.bootServices.member)>::Call;
#define VESK_HOOK_RUNTIME(member)                                                                           \
  if (c.untracedRuntime.member != nullptr)                                                                  \
    c.runtimeServices.member = Thunk<EFI_RUNTIME_SERVICES, &EFI_RUNTIME_SERVICES::member, kRuntime##member, \
                                     decltype(c.runtimeServices.member)>::Call;

// Starts the trace, or gives a running one a new sink.
void StartTrace(Core &c, std::function<void(const std::string &line)> sink) {
  if (c.tracer == nullptr) {
    // Saved only when no trace is running: a second save would copy the thunks, which would then
    // forward to themselves without end. The copy must also come before the hooks, which test it
    // for null entries.
    c.untracedBoot = c.bootServices;
    c.untracedRuntime = c.runtimeServices;
    c.tracer.reset(new Tracer);
    VESK_HOOK_BOOT(RaiseTPL)
    VESK_HOOK_BOOT(RestoreTPL)
    VESK_HOOK_BOOT(AllocatePages)
    VESK_HOOK_BOOT(FreePages)
    VESK_HOOK_BOOT(GetMemoryMap)
    VESK_HOOK_BOOT(AllocatePool)
    VESK_HOOK_BOOT(FreePool)
    VESK_HOOK_BOOT(CreateEvent)
    VESK_HOOK_BOOT(SetTimer)
    VESK_HOOK_BOOT(WaitForEvent)
    VESK_HOOK_BOOT(SignalEvent)
    VESK_HOOK_BOOT(CloseEvent)
    VESK_HOOK_BOOT(CheckEvent)
    VESK_HOOK_BOOT(InstallProtocolInterface)
    VESK_HOOK_BOOT(ReinstallProtocolInterface)
    VESK_HOOK_BOOT(UninstallProtocolInterface)
    VESK_HOOK_BOOT(HandleProtocol)
    VESK_HOOK_BOOT(RegisterProtocolNotify)
    VESK_HOOK_BOOT(LocateHandle)
    VESK_HOOK_BOOT(LocateDevicePath)
    VESK_HOOK_BOOT(InstallConfigurationTable)
    VESK_HOOK_BOOT(LoadImage)
    VESK_HOOK_BOOT(StartImage)
    VESK_HOOK_BOOT(Exit)
    VESK_HOOK_BOOT(UnloadImage)
    VESK_HOOK_BOOT(ExitBootServices)
    VESK_HOOK_BOOT(GetNextMonotonicCount)
    VESK_HOOK_BOOT(Stall)
    VESK_HOOK_BOOT(SetWatchdogTimer)
    VESK_HOOK_BOOT(ConnectController)
    VESK_HOOK_BOOT(DisconnectController)
    VESK_HOOK_BOOT(OpenProtocol)
    VESK_HOOK_BOOT(CloseProtocol)
    VESK_HOOK_BOOT(OpenProtocolInformation)
    VESK_HOOK_BOOT(ProtocolsPerHandle)
    VESK_HOOK_BOOT(LocateHandleBuffer)
    VESK_HOOK_BOOT(LocateProtocol)
    VESK_HOOK_BOOT(CalculateCrc32)
    VESK_HOOK_BOOT(CopyMem)
    VESK_HOOK_BOOT(SetMem)
    VESK_HOOK_BOOT(CreateEventEx)
    if (c.untracedBoot.InstallMultipleProtocolInterfaces != nullptr)
      c.bootServices.InstallMultipleProtocolInterfaces = TracedInstallMultiple;
    // Hooked by hand, like its install counterpart, since no Thunk exists for a variadic service.
    if (c.untracedBoot.UninstallMultipleProtocolInterfaces != nullptr)
      c.bootServices.UninstallMultipleProtocolInterfaces = TracedUninstallMultiple;
    VESK_HOOK_RUNTIME(GetTime)
    VESK_HOOK_RUNTIME(SetTime)
    VESK_HOOK_RUNTIME(GetWakeupTime)
    VESK_HOOK_RUNTIME(SetWakeupTime)
    VESK_HOOK_RUNTIME(SetVirtualAddressMap)
    VESK_HOOK_RUNTIME(ConvertPointer)
    VESK_HOOK_RUNTIME(GetVariable)
    VESK_HOOK_RUNTIME(GetNextVariableName)
    VESK_HOOK_RUNTIME(SetVariable)
    VESK_HOOK_RUNTIME(GetNextHighMonotonicCount)
    VESK_HOOK_RUNTIME(ResetSystem)
    VESK_HOOK_RUNTIME(UpdateCapsule)
    VESK_HOOK_RUNTIME(QueryCapsuleCapabilities)
    VESK_HOOK_RUNTIME(QueryVariableInfo)
    c.RefreshTableCrcs();
  }
  // Reached both on the first start and on a later call, so replacing the sink leaves the hooks
  // and the current depth alone.
  c.tracer->sink = std::move(sink);
}

#undef VESK_HOOK_BOOT
#undef VESK_HOOK_RUNTIME

void StopTrace(Core &c) {
  // Without a trace there may be no saved tables to put back, so stopping twice, or before any
  // start, changes nothing.
  if (c.tracer == nullptr) return;
  // The whole tables are copied back, so an entry changed while the trace ran returns to what it
  // was at StartTrace. The saved copies stay in Core, and a thunk that is still running can go on
  // forwarding through them.
  c.bootServices = c.untracedBoot;
  c.runtimeServices = c.untracedRuntime;
  // Calls still in progress see the null tracer in TracedCall::Write and write no line.
  c.tracer.reset();
  // Needed after the copies above, which bring back the old table headers along with the entries.
  c.RefreshTableCrcs();
}

}  // namespace internal

// An empty function is the request to stop; anything callable starts the trace or replaces the
// sink.
void Platform::TraceCalls(std::function<void(const std::string &line)> sink) {
  if (sink) {
    internal::StartTrace(*core_, std::move(sink));
  } else {
    internal::StopTrace(*core_);
  }
}

void Platform::SetImageName(EFI_HANDLE image, const std::string &name) {
  // A handle that has no image record is ignored without a report.
  if (internal::ImageRecord *record = core_->LookupImage(image)) record->name = name;
}

}  // namespace vesk::host
