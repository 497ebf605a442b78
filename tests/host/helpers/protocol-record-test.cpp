// ProtocolRecord: the protocol pointer leads back to its owner while the record lives,
// and nothing else passes for one of its kind.
#include "host/helpers/protocol-record.h"

#include <gtest/gtest.h>

#include <memory>

#include "uefi/driver-binding.h"
#include "uefi/driver-health.h"

namespace {

using vesk::host::ProtocolRecord;

struct Owner {
  int id = 0;
};
using BindingRecord = ProtocolRecord<EFI_DRIVER_BINDING_PROTOCOL, Owner>;
using HealthRecord = ProtocolRecord<EFI_DRIVER_HEALTH_PROTOCOL, Owner>;

TEST(ProtocolRecord, OnlyALiveRecordOfTheKindLeadsToItsOwner) {
  Owner owner{1};
  auto record = std::make_unique<BindingRecord>();
  record->owner = &owner;
  HealthRecord other;
  other.owner = &owner;
  const void *handedOut = &record->protocol;
  EXPECT_EQ(BindingRecord::LiveOwnerOf(handedOut), &owner);
  EXPECT_EQ(BindingRecord::LiveOwnerOf(nullptr), nullptr);
  EXPECT_EQ(BindingRecord::LiveOwnerOf(&other.protocol), nullptr);  // another kind
  EXPECT_EQ(BindingRecord::LiveOwnerOf(&owner), nullptr);           // not a record
  record.reset();
  EXPECT_EQ(BindingRecord::LiveOwnerOf(handedOut), nullptr);  // gone: compared, never read
  EXPECT_EQ(HealthRecord::LiveOwnerOf(&other.protocol), &owner);
}

}  // namespace
