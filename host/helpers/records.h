// Reading a record where a file or an image puts it: at any address, so by copy.
#pragma once

#include <cstring>
#include <type_traits>

namespace vesk::host {

// A copy of the record of type T stored at At (little-endian, as every format here is).
template <typename T>
T ReadRecord(const void *At) {
  static_assert(std::is_trivially_copyable_v<T>, "a record is plain bytes");
  T record;
  std::memcpy(&record, At, sizeof record);
  return record;
}

}  // namespace vesk::host
