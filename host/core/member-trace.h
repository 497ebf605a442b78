// The call trace of the protocols the platform serves (HII, the form browser, device
// paths, the firmware volume, the device models, the consoles): each member records its
// own call, so the interfaces an image holds stay the platform's own (a driver that finds
// its context from its interface's address still finds it).
//
// A member wraps its body:
//
//   constexpr internal::MemberTrace kNewPackageList = internal::Member(
//       "HiiDatabase.NewPackageList", internal::TraceResult::kStatus, {{"This", K::kPointer}, ...});
//
//   EFI_STATUS EFIAPI HiiDatabase::NewPackageList(This, PackageList, DriverHandle, Handle) {
//     return internal::TraceMember<kNewPackageList>(__builtin_return_address(0), [&] { ... },
//                                                   This, PackageList, DriverHandle, Handle);
//   }
//
// The caller is the member's own return address: a call from a loaded image is traced
// under that image's name, a call from host code is not. With the trace off the cost is
// one test of the current platform's tracer. TraceCallInto does the same for the calls
// the platform makes into a member an image serves (a form's configuration access).
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <type_traits>

#include "host/core/core.h"
#include "host/core/trace.h"

namespace vesk::host::internal {

struct MemberTrace {
  const char *name;  // "Protocol.Member"
  TraceResult result;
  std::array<TraceParam, kMaxTraceParams> params;
  size_t count;
};

constexpr MemberTrace Member(const char *name, TraceResult result, std::initializer_list<TraceParam> params) {
  MemberTrace spec{name, result, {}, params.size()};
  size_t i = 0;
  for (const TraceParam &p : params) spec.params[i++] = p;
  return spec;
}

// The platform whose trace is on; null when none is current or its trace is off.
inline Core *TracingCore() {
  Platform *p = Platform::Current();
  if (p == nullptr) return nullptr;
  Core &c = p->core();
  return c.tracer != nullptr ? &c : nullptr;
}

// Runs `body` (the member's work; what it returns is the member's result) and, when the
// trace is on and `caller` lies in a loaded image, writes the call's line as it returns.
// `args` are the member's arguments, in the order of `Spec`'s parameters.
template <const MemberTrace &Spec, typename Body, typename... A>
auto TraceMember(const void *caller, Body &&body, A... args) -> decltype(body()) {
  static_assert(sizeof...(A) == Spec.count, "a member's trace names every argument of the member");
  using R = decltype(body());
  Core *c = TracingCore();
  EFI_HANDLE image = c != nullptr ? c->ImageAt(caller) : nullptr;
  if (image == nullptr) return body();
  const uint64_t values[sizeof...(A) + 1] = {TraceValue(args)..., 0};
  TracedCall call(*c, image, true, Spec.name, Spec.params.data(), values, sizeof...(A));
  if constexpr (std::is_void_v<R>) {
    body();
    call.End(TraceResult::kNone, 0);
  } else {
    R result = body();
    call.End(Spec.result, TraceValue(result));
    return result;
  }
}

// A call the platform makes into a member an image serves (`fn`, whose code says which
// image): traced as "called Protocol.Member" under that image, as a driver binding's
// Supported is.
template <const MemberTrace &Spec, typename F, typename... A>
auto TraceCallInto(F fn, A... args) -> decltype(fn(args...)) {
  static_assert(sizeof...(A) == Spec.count, "a member's trace names every argument of the member");
  using R = decltype(fn(args...));
  Core *c = TracingCore();
  EFI_HANDLE image = c != nullptr ? c->ImageAt(reinterpret_cast<const void *>(fn)) : nullptr;
  if (image == nullptr) return fn(args...);
  const uint64_t values[sizeof...(A) + 1] = {TraceValue(args)..., 0};
  TracedCall call(*c, image, false, Spec.name, Spec.params.data(), values, sizeof...(A));
  if constexpr (std::is_void_v<R>) {
    fn(args...);
    call.End(TraceResult::kNone, 0);
  } else {
    R result = fn(args...);
    call.End(Spec.result, TraceValue(result));
    return result;
  }
}

}  // namespace vesk::host::internal
