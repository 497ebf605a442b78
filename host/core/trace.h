// The call trace: one line for every boot-service and runtime-service call a loaded
// image makes, and for every call the platform makes into an image (its entry point, a
// driver binding's Supported, Start and Stop, a notification function, its unload
// handler), and for every call an image makes to a member of a protocol the platform
// serves (member-trace.h). Platform::TraceCalls switches it on; this header is the part
// the services of host/core use.
//
// A line is written when its call returns, so the calls made while it ran come before
// it, indented one step (two spaces) further:
//
//   [e1000] OpenProtocol(Handle=#9, Protocol=DriverBinding, Interface->0x5581f2a0, ...) = Success @ TPL_APPLICATION
//   [e1000] called entry point(ImageHandle=#9, SystemTable=0x55f1e010) = Success @ TPL_APPLICATION
//
// Input arguments show as Name=value, outputs as Name->value once the call has filled
// them (Name->? when it failed), in-out ones as Name=before->after. Handles show as
// #<creation number>, protocols by name (else their GUID), statuses and levels by name.
// A call that never returns (Exit, ResetSystem) has its line written before it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "host/core/core.h"

namespace vesk::host::internal {

// How one argument is shown.
enum class TraceKind : uint8_t {
  kHandle,            // EFI_HANDLE
  kHandleOut,         // EFI_HANDLE * filled by the call
  kHandleInOut,       // EFI_HANDLE * read and written (InstallProtocolInterface)
  kGuid,              // const EFI_GUID *
  kPointer,           // any other pointer, in hex
  kPointerOut,        // VOID ** filled by the call
  kCount,             // an unsigned number, in decimal
  kCountOut,          // UINTN * filled by the call
  kCountInOut,        // UINTN * read and written (buffer sizes)
  kU32Out,            // UINT32 * filled by the call, in hex
  kU64Out,            // UINT64 * filled by the call, in hex
  kHex,               // an unsigned number, in hex
  kTpl,               // EFI_TPL
  kBool,              // BOOLEAN
  kMemoryType,        // EFI_MEMORY_TYPE
  kAllocateType,      // EFI_ALLOCATE_TYPE
  kOpenAttributes,    // OpenProtocol's attributes
  kSearchType,        // EFI_LOCATE_SEARCH_TYPE
  kTimerType,         // EFI_TIMER_DELAY
  kResetType,         // EFI_RESET_TYPE
  kString,            // const CHAR16 *
  kStatus,            // EFI_STATUS
  kAscii,             // const CHAR8 *
  kU16Out,            // UINT16 * filled by the call, in decimal
  kU16InOut,          // UINT16 * read and written (buffer sizes)
  kPointerInOut,      // VOID ** read and written (a buffer given, or null for one allocated)
  kGuidOut,           // EFI_GUID * filled by the call
  kStringOut,         // CHAR16 * buffer the call fills with a string (shown once it succeeded)
  kStringPointerOut,  // CHAR16 ** filled with a string (shown once it succeeded)
  kHealthStatusOut,   // EFI_DRIVER_HEALTH_STATUS * filled by the call
};

enum class TraceResult : uint8_t { kStatus, kTpl, kNone, kCount, kPointer, kBool, kString };

struct TraceParam {
  const char *name;
  TraceKind kind;
};

// The most arguments a traced call shows (a service's or a member's).
inline constexpr size_t kMaxTraceParams = 12;

struct Tracer {
  std::function<void(const std::string &line)> sink;
  int depth = 0;  // traced calls under way
};

// One traced call from start to end. Begin before forwarding it, End after: End writes
// the line (when the call is traced at all: the trace is on and `image` is a loaded
// image, not host code).
class TracedCall {
 public:
  // `calledByImage`: the image made the call (a service or a protocol member); false:
  // the platform calls into the image.
  TracedCall(Core &c, EFI_HANDLE image, bool calledByImage, const std::string &name, const TraceParam *params,
             const uint64_t *values, size_t count);
  bool Traced() const { return traced_; }
  // Text shown after the arguments, inside the parentheses (the pairs of the variadic
  // services).
  void Append(const std::string &text) { extra_ += text; }
  // Writes the line now, for a call that does not return (its outputs unknown).
  void EndWithoutReturn();
  void End(TraceResult kind, uint64_t result);
  TracedCall(const TracedCall &) = delete;
  TracedCall &operator=(const TracedCall &) = delete;

 private:
  Core &core_;
  bool traced_ = false;
  bool ended_ = false;
  EFI_HANDLE image_ = nullptr;
  bool calledByImage_ = false;
  std::string name_;
  const TraceParam *params_ = nullptr;
  const uint64_t *values_ = nullptr;
  size_t count_ = 0;
  std::string before_[kMaxTraceParams];  // inputs as they were when the call began
  std::string extra_;
  bool failed_ = false;     // a failed call's outputs hold nothing
  bool succeeded_ = false;  // a call's text outputs are read only once it succeeded
  EFI_TPL tpl_ = 0;
  int depth_ = 0;

  void Write(const std::string &result);
};

// Arguments as the trace holds them: every argument of a UEFI call fits 64 bits.
template <typename T>
uint64_t TraceValue(T value) {
  if constexpr (std::is_null_pointer_v<T>) {
    return 0;
  } else if constexpr (std::is_pointer_v<T>) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value));
  } else {
    return static_cast<uint64_t>(value);
  }
}

// How the trace names an image: the name the host gave it, else its device path text.
std::string TraceImageName(Core &c, EFI_HANDLE image);

// Puts the thunks into the service tables (and the services they forward to aside), or
// the services back.
void StartTrace(Core &c, std::function<void(const std::string &line)> sink);
void StopTrace(Core &c);

}  // namespace vesk::host::internal
