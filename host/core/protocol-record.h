// A protocol interface served by a C++ object: the protocol table first, then the object
// that serves it. The protocol pointer a caller hands back (This) is then the record's
// own address, so a service finds its object without a global table.
#pragma once

#include <cstddef>
#include <type_traits>

namespace vesk::host {

template <typename Protocol, typename Owner>
struct ProtocolRecord {
  Protocol protocol{};  // first: the protocol pointer is the record
  Owner *owner = nullptr;

  // The record behind a protocol pointer that one of these records handed out. Where
  // outside code may pass any pointer, check that it is one (a set of live records)
  // before asking.
  static ProtocolRecord *Of(const Protocol *interface) {
    static_assert(std::is_standard_layout_v<ProtocolRecord>, "the protocol must start the record");
    static_assert(offsetof(ProtocolRecord, protocol) == 0, "the protocol must start the record");
    return reinterpret_cast<ProtocolRecord *>(const_cast<Protocol *>(interface));
  }
  static Owner *OwnerOf(const Protocol *interface) { return Of(interface)->owner; }
};

}  // namespace vesk::host
