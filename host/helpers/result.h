// The result of host code that can fail with a message: a value, or a Failure that says
// what went wrong in words a user can act on, with the status a caller maps it to.
//
//   Result<Config> ReadConfig(const std::string &path);
//   Result<Config> config = ReadConfig(path);
//   if (!config) return config.Error();              // hand the failure up as it is
//   Use(*config);
//
// Firmware-facing functions keep returning EFI_STATUS (that is the ABI); host code that
// has a message to give returns a Result instead of a status beside a `std::string *`,
// an empty optional that cannot say why, or an exception.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "uefi/base.h"
#include "uefi/status.h"

namespace vesk::host {

struct Failure {
  EFI_STATUS status = EFI_DEVICE_ERROR;  // what a caller that speaks EFI_STATUS reports
  std::string message;
};

inline Failure Fail(EFI_STATUS status, std::string message) { return Failure{status, std::move(message)}; }

template <typename T = void>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}            // NOLINT: implicit by design
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  bool Ok() const { return state_.index() == 0; }
  explicit operator bool() const { return Ok(); }

  // The value; only when Ok().
  T &Value() { return std::get<0>(state_); }
  const T &Value() const { return std::get<0>(state_); }
  T &operator*() { return Value(); }
  const T &operator*() const { return Value(); }
  T *operator->() { return &Value(); }
  const T *operator->() const { return &Value(); }

  // The failure; only when !Ok().
  const Failure &Error() const { return std::get<1>(state_); }
  EFI_STATUS Status() const { return Ok() ? EFI_SUCCESS : Error().status; }

 private:
  std::variant<T, Failure> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failed_(true), failure_(std::move(failure)) {}  // NOLINT: implicit by design

  bool Ok() const { return !failed_; }
  explicit operator bool() const { return Ok(); }
  const Failure &Error() const { return failure_; }
  EFI_STATUS Status() const { return Ok() ? EFI_SUCCESS : failure_.status; }

 private:
  bool failed_ = false;
  Failure failure_;
};

}  // namespace vesk::host
