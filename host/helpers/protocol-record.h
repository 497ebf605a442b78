// A protocol interface served by a C++ object: the protocol table first, then the object
// that serves it. The protocol pointer a caller hands back (This) is then the record's
// own address, so a service finds its object without a global table.
//
// Every record is in a registry of the live records of its kind while it exists, so a
// service that outside code (a driver) calls can check that the This it was given is one
// before it trusts it (LiveOwnerOf). A record is neither copied nor moved: its address is
// what the handle database and the drivers hold.
#pragma once

#include <cstddef>
#include <type_traits>
#include <unordered_set>

namespace vesk::host {

template <typename Protocol, typename Owner>
struct ProtocolRecord {
  Protocol protocol{};  // first: the protocol pointer is the record
  Owner *owner = nullptr;

  ProtocolRecord() { Live().insert(this); }
  ~ProtocolRecord() { Live().erase(this); }
  ProtocolRecord(const ProtocolRecord &) = delete;
  ProtocolRecord &operator=(const ProtocolRecord &) = delete;

  // The record behind a protocol pointer that one of these records handed out, unchecked:
  // for callers that only ever get their own pointers back.
  static ProtocolRecord *Of(const Protocol *interface) {
    static_assert(std::is_standard_layout_v<ProtocolRecord>, "the protocol must start the record");
    static_assert(offsetof(ProtocolRecord, protocol) == 0, "the protocol must start the record");
    return reinterpret_cast<ProtocolRecord *>(const_cast<Protocol *>(interface));
  }
  static Owner *OwnerOf(const Protocol *interface) { return Of(interface)->owner; }

  // The owner behind a pointer outside code handed back, or null when it is not a live
  // record of this kind (null included).
  static Owner *LiveOwnerOf(const void *interface) {
    if (interface == nullptr || Live().count(interface) == 0) return nullptr;
    return OwnerOf(static_cast<const Protocol *>(interface));
  }
  static bool IsLive(const void *interface) { return interface != nullptr && Live().count(interface) != 0; }

 private:
  // One registry per kind: a record of another protocol at the same address is not one.
  static std::unordered_set<const void *> &Live() {
    static std::unordered_set<const void *> live;
    return live;
  }
};

}  // namespace vesk::host
