// Handle database through the boot services table, as a driver calls it.
#include <gtest/gtest.h>

#include <cstring>

#include "host-fixture.h"
#include "host/core/platform.h"

namespace {

using vesk::host::Platform;
using vesk::test::FakeDriver;
using vesk::test::kProtocolA;
using vesk::test::kProtocolB;

// Both bits in one open: the conflict table treats this as a mode of its own, apart from either
// bit alone.
constexpr UINT32 kByDriverExclusive = EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE;

// Each test gets its own Platform and an empty slate of test handles. The ints only lend their
// addresses as interface pointers: the tests compare addresses, not the numbers stored there.
class HandleDatabase : public ::testing::Test {
 protected:
  // A null handle going in asks the install to create one, so each call adds a new handle. The
  // check is an EXPECT because ASSERT cannot be used in a function that returns a value.
  EFI_HANDLE NewHandle(const EFI_GUID &guid, void *iface) {
    EFI_HANDLE h = nullptr;
    EXPECT_EQ(bs->InstallProtocolInterface(&h, &guid, EFI_NATIVE_INTERFACE, iface), EFI_SUCCESS);
    return h;
  }

  Platform platform;
  // Must stay declared after platform: members are initialised in declaration order, and this
  // initialiser calls into it.
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  int ifaceA = 1, ifaceB = 2, ifaceC = 3;
};

TEST_F(HandleDatabase, OpenProtocolParameterChecks) {
  EFI_HANDLE controller = NewHandle(kProtocolA, &ifaceA);
  EFI_HANDLE agent = NewHandle(kProtocolB, &ifaceB);
  void *out = &ifaceC;
  // Each row holds the arguments of one OpenProtocol call and the status it must give. The null
  // interface pointer appears twice because TEST_PROTOCOL only asks whether the protocol is there
  // and needs nowhere to store it, while GET_PROTOCOL does.
  struct Case {
    const char *what;
    EFI_HANDLE handle;
    const EFI_GUID *protocol;
    void **iface;
    EFI_HANDLE agent, controller;
    UINT32 attributes;
    EFI_STATUS expected;
  } cases[] = {
      {"null protocol", controller, nullptr, &out, agent, controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL,
       EFI_INVALID_PARAMETER},
      {"null interface", controller, &kProtocolA, nullptr, agent, controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL,
       EFI_INVALID_PARAMETER},
      {"null interface, test", controller, &kProtocolA, nullptr, agent, controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL,
       EFI_SUCCESS},
      {"null handle", nullptr, &kProtocolA, &out, agent, controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL,
       EFI_INVALID_PARAMETER},
      {"missing protocol", agent, &kProtocolA, &out, agent, controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL,
       EFI_UNSUPPORTED},
      {"illegal attributes", controller, &kProtocolA, &out, agent, controller, 0x3, EFI_INVALID_PARAMETER},
      {"by driver, no agent", controller, &kProtocolA, &out, nullptr, controller, EFI_OPEN_PROTOCOL_BY_DRIVER,
       EFI_INVALID_PARAMETER},
      {"by driver, no controller", controller, &kProtocolA, &out, agent, nullptr, EFI_OPEN_PROTOCOL_BY_DRIVER,
       EFI_INVALID_PARAMETER},
      {"exclusive needs no controller", controller, &kProtocolA, &out, agent, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE,
       EFI_SUCCESS},
      {"child of itself", controller, &kProtocolA, &out, agent, controller, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER,
       EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(bs->OpenProtocol(c.handle, c.protocol, c.iface, c.agent, c.controller, c.attributes), c.expected)
        << c.what;
    // The rows share one controller, so a successful open is closed at once. Otherwise the
    // exclusive open would still be in force for the rows after it.
    if (c.expected == EFI_SUCCESS) bs->CloseProtocol(c.handle, c.protocol, c.agent, c.controller);
  }
  // A missing protocol clears the caller's pointer.
  out = &ifaceC;
  EXPECT_EQ(bs->OpenProtocol(agent, &kProtocolA, &out, agent, controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_UNSUPPORTED);
  EXPECT_EQ(out, nullptr);
}

// Every cell of the conflict rules: an existing open (by the requester's agent or
// another driver) against a new request.
TEST_F(HandleDatabase, OpenProtocolConflictRules) {
  // Whose open is already on the controller: kSame is the driver that makes the new request,
  // kOther is the second driver.
  enum Holder { kSame, kOther };
  // For example, BY_DRIVER held by kOther against EXCLUSIVE succeeds because the other driver is
  // stopped first, while the same request against an EXCLUSIVE holder is denied: that holder is
  // not stopped to make room.
  struct Case {
    UINT32 existing;
    Holder holder;
    UINT32 requested;
    EFI_STATUS expected;
    bool otherStopped;  // the other driver's Stop ran and its open is gone
  } cases[] = {
      {EFI_OPEN_PROTOCOL_GET_PROTOCOL, kOther, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_SUCCESS, false},
      {EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, kOther, EFI_OPEN_PROTOCOL_EXCLUSIVE, EFI_SUCCESS, false},
      {EFI_OPEN_PROTOCOL_BY_DRIVER, kSame, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_ALREADY_STARTED, false},
      {EFI_OPEN_PROTOCOL_BY_DRIVER, kOther, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_ACCESS_DENIED, false},
      {kByDriverExclusive, kSame, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_ACCESS_DENIED, false},
      {kByDriverExclusive, kOther, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_ACCESS_DENIED, false},
      {EFI_OPEN_PROTOCOL_EXCLUSIVE, kOther, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_ACCESS_DENIED, false},
      {EFI_OPEN_PROTOCOL_BY_DRIVER, kOther, kByDriverExclusive, EFI_SUCCESS, true},
      {kByDriverExclusive, kSame, kByDriverExclusive, EFI_ALREADY_STARTED, false},
      {kByDriverExclusive, kOther, kByDriverExclusive, EFI_ACCESS_DENIED, false},
      {EFI_OPEN_PROTOCOL_EXCLUSIVE, kOther, kByDriverExclusive, EFI_ACCESS_DENIED, false},
      {EFI_OPEN_PROTOCOL_BY_DRIVER, kOther, EFI_OPEN_PROTOCOL_EXCLUSIVE, EFI_SUCCESS, true},
      {kByDriverExclusive, kOther, EFI_OPEN_PROTOCOL_EXCLUSIVE, EFI_ACCESS_DENIED, false},
      {EFI_OPEN_PROTOCOL_EXCLUSIVE, kOther, EFI_OPEN_PROTOCOL_EXCLUSIVE, EFI_ACCESS_DENIED, false},
      {kByDriverExclusive, kOther, EFI_OPEN_PROTOCOL_GET_PROTOCOL, EFI_SUCCESS, false},
  };
  for (const Case &c : cases) {
    // A new platform for each row, because the opens made by one row are never closed and would
    // count in the next.
    Platform fresh;
    EFI_BOOT_SERVICES *b = fresh.BootServices();
    // Declared before the drivers, which are given its address and write to it from their
    // callbacks.
    std::vector<std::string> log;
    FakeDriver requester("requester", 0x10, &log), other("other", 0x10, &log);
    requester.Install(fresh);
    other.Install(fresh);
    EFI_HANDLE controller = nullptr;
    ASSERT_EQ(b->InstallProtocolInterface(&controller, &kProtocolA, EFI_NATIVE_INTERFACE, &ifaceA), EFI_SUCCESS);
    // The existing open is planted by calling OpenProtocol with a driver's handle as agent, not by
    // connecting the driver, so a row can use whatever attributes it needs.
    EFI_HANDLE holderAgent = c.holder == kSame ? requester.handle : other.handle;
    // A child-controller open names some other handle as the child.
    EFI_HANDLE openedFor = controller;
    // Naming the controller as its own child is an invalid parameter, as
    // OpenProtocolParameterChecks shows, so this mode needs a second handle.
    if (c.existing == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) {
      openedFor = nullptr;
      ASSERT_EQ(b->InstallProtocolInterface(&openedFor, &kProtocolB, EFI_NATIVE_INTERFACE, &ifaceB), EFI_SUCCESS);
    }
    void *out = nullptr;
    ASSERT_EQ(b->OpenProtocol(controller, &kProtocolA, &out, holderAgent, openedFor, c.existing), EFI_SUCCESS);
    out = nullptr;
    std::string label = "existing " + std::to_string(c.existing) + (c.holder == kSame ? " same" : " other") +
                        ", requested " + std::to_string(c.requested);
    EXPECT_EQ(b->OpenProtocol(controller, &kProtocolA, &out, requester.handle, controller, c.requested), c.expected)
        << label;
    // EFI_ALREADY_STARTED still hands out the interface, although it adds no record. For a denied
    // request the pointer is not checked.
    if (c.expected == EFI_SUCCESS || c.expected == EFI_ALREADY_STARTED) EXPECT_EQ(out, &ifaceA) << label;
    // One record for a granted request plus one for an existing open that survived. GET_PROTOCOL
    // against BY_DRIVER gives 1 + 1 = 2, BY_DRIVER against EXCLUSIVE with the other driver stopped
    // gives 1 + 0 = 1, and a refusal gives 0 + 1 = 1.
    size_t expectedRecords = (c.expected == EFI_SUCCESS ? 1 : 0) + (c.otherStopped ? 0 : 1);
    EXPECT_EQ(fresh.OpenRecordCount(controller, kProtocolA), expectedRecords) << label;
    // Nothing in this test connects the controller, so an entry in the log means the open itself
    // made a driver run.
    EXPECT_EQ(!log.empty(), c.otherStopped) << label;
  }
}

TEST_F(HandleDatabase, ExclusiveOpenFailsWhenTheDriverWillNotLetGo) {
  std::vector<std::string> log;
  FakeDriver holder("holder", 0x10, &log);
  // A stubborn driver keeps its open when it is asked to stop, so the exclusive request cannot
  // clear the way.
  holder.stubborn = true;
  holder.Install(platform);
  EFI_HANDLE controller = NewHandle(kProtocolA, &ifaceA);
  EFI_HANDLE app = NewHandle(kProtocolB, &ifaceB);
  // Connecting starts the holder, which leaves the BY_DRIVER record counted below.
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  void *out = nullptr;
  EXPECT_EQ(bs->OpenProtocol(controller, &kProtocolA, &out, app, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_ACCESS_DENIED);
  // The refusal must leave the database as it was: the driver's record still there, and no
  // exclusive record for the caller who was turned away.
  EXPECT_EQ(platform.OpenRecordCount(controller, kProtocolA, EFI_OPEN_PROTOCOL_BY_DRIVER), 1u);
  EXPECT_EQ(platform.OpenRecordCount(controller, kProtocolA, EFI_OPEN_PROTOCOL_EXCLUSIVE), 0u);
}

TEST_F(HandleDatabase, OpenCountsAndCloseRemovesEveryMatchingRecord) {
  EFI_HANDLE controller = NewHandle(kProtocolA, &ifaceA);
  EFI_HANDLE agent = NewHandle(kProtocolB, &ifaceB);
  void *out = nullptr;
  // Opens that agree in agent, controller and attributes share one record and raise its OpenCount,
  // so three calls leave a single entry with a count of 3.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(bs->OpenProtocol(controller, &kProtocolA, &out, agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
              EFI_SUCCESS);
  }
  // Same agent and controller but different attributes, so this open gets a second record with a
  // count of its own.
  ASSERT_EQ(bs->OpenProtocol(controller, &kProtocolA, &out, agent, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL),
            EFI_SUCCESS);
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs->OpenProtocolInformation(controller, &kProtocolA, &entries, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(entries[0].Attributes, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  EXPECT_EQ(entries[0].OpenCount, 3u);
  EXPECT_EQ(entries[1].OpenCount, 1u);
  // The entry array is a pool block that belongs to the caller. Left unfreed, it would show up in
  // the outstanding block count at the end.
  EXPECT_EQ(bs->FreePool(entries), EFI_SUCCESS);

  // Closing matches on agent and controller and ignores both attributes and OpenCount: this one
  // call removes the two records made by four opens, and so the next close finds nothing.
  EXPECT_EQ(bs->CloseProtocol(controller, &kProtocolA, agent, nullptr), EFI_SUCCESS);
  EXPECT_EQ(platform.OpenRecordCount(controller, kProtocolA), 0u);
  EXPECT_EQ(bs->CloseProtocol(controller, &kProtocolA, agent, nullptr), EFI_NOT_FOUND);
  // A protocol the handle does not carry gives the same status as a missing record, but a null
  // agent is a bad argument.
  EXPECT_EQ(bs->CloseProtocol(controller, &kProtocolB, agent, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs->CloseProtocol(controller, &kProtocolA, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform.TotalOutstandingBlocks(), 0u);
}

TEST_F(HandleDatabase, InstallRulesAndHandleLifetime) {
  EFI_HANDLE h = NewHandle(kProtocolA, &ifaceA);
  // A handle carries a protocol at most once, even when the second interface differs from the
  // first.
  EXPECT_EQ(bs->InstallProtocolInterface(&h, &kProtocolA, EFI_NATIVE_INTERFACE, &ifaceB), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->InstallProtocolInterface(nullptr, &kProtocolA, EFI_NATIVE_INTERFACE, &ifaceB), EFI_INVALID_PARAMETER);
  // A non-null handle must already be in the database; the address of an ordinary int is refused
  // and not adopted as a new handle.
  EFI_HANDLE bogus = &ifaceC;
  EXPECT_EQ(bs->InstallProtocolInterface(&bogus, &kProtocolB, EFI_NATIVE_INTERFACE, &ifaceB), EFI_INVALID_PARAMETER);
  // A protocol with no interface structure.
  ASSERT_EQ(bs->InstallProtocolInterface(&h, &kProtocolB, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  // Starts non-null, so the null read back proves that HandleProtocol wrote the installed null
  // interface and did not just leave the pointer alone.
  void *out = &ifaceC;
  EXPECT_EQ(bs->HandleProtocol(h, &kProtocolB, &out), EFI_SUCCESS);
  EXPECT_EQ(out, nullptr);

  EFI_GUID **guids = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs->ProtocolsPerHandle(h, &guids, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  // The array holds pointers to GUIDs in install order, so the bytes behind each pointer are
  // compared. Only the array is given back to the pool.
  EXPECT_EQ(std::memcmp(guids[0], &kProtocolA, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(std::memcmp(guids[1], &kProtocolB, sizeof(EFI_GUID)), 0);
  bs->FreePool(guids);

  EXPECT_EQ(bs->UninstallProtocolInterface(h, &kProtocolA, &ifaceB), EFI_NOT_FOUND);  // wrong interface
  EXPECT_EQ(bs->UninstallProtocolInterface(h, &kProtocolA, &ifaceA), EFI_SUCCESS);
  EXPECT_TRUE(platform.IsValidHandle(h));
  // Null is the interface this protocol was installed with, so it has to be named as null here to
  // match.
  EXPECT_EQ(bs->UninstallProtocolInterface(h, &kProtocolB, nullptr), EFI_SUCCESS);
  // The last protocol took the handle with it.
  EXPECT_FALSE(platform.IsValidHandle(h));
  // h still holds the old value, but the handle is gone, so the call reports a bad parameter and
  // not a missing protocol.
  EXPECT_EQ(bs->HandleProtocol(h, &kProtocolB, &out), EFI_INVALID_PARAMETER);
}

TEST_F(HandleDatabase, UninstallDisconnectsCooperativeDriversAndRefusesStubbornOnes) {
  std::vector<std::string> log;
  FakeDriver driver("d", 0x10, &log);
  driver.Install(platform);
  EFI_HANDLE controller = NewHandle(kProtocolA, &ifaceA);
  // The second protocol keeps the handle alive when kProtocolA is removed, so the later half of
  // the test can go on using it.
  ASSERT_EQ(bs->InstallProtocolInterface(&controller, &kProtocolB, EFI_NATIVE_INTERFACE, &ifaceB), EFI_SUCCESS);
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  void *out = nullptr;
  // Adds a use by HandleProtocol that is never closed. Unlike a driver's open, it must not block
  // the uninstall that follows.
  ASSERT_EQ(bs->HandleProtocol(controller, &kProtocolA, &out), EFI_SUCCESS);
  EXPECT_EQ(bs->UninstallProtocolInterface(controller, &kProtocolA, &ifaceA), EFI_SUCCESS);
  // The uninstall stops the driver, and the single Start shows that it is not started again on a
  // handle that has lost its protocol.
  EXPECT_EQ(log, (std::vector<std::string>{"d.Start", "d.Stop(0)"}));

  // A driver that keeps its open blocks the uninstall; the interface stays.
  log.clear();
  driver.stubborn = true;
  // kProtocolA is gone from the controller, so the driver is pointed at the protocol that is left
  // before it is connected again.
  driver.consumes = kProtocolB;
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(bs->UninstallProtocolInterface(controller, &kProtocolB, &ifaceB), EFI_ACCESS_DENIED);
  EXPECT_TRUE(platform.HasProtocol(controller, kProtocolB));
  // The refused uninstall keeps the driver's record as well as the interface, so the driver can go
  // on using what it opened.
  EXPECT_EQ(platform.OpenRecordCount(controller, kProtocolB, EFI_OPEN_PROTOCOL_BY_DRIVER), 1u);
}

TEST_F(HandleDatabase, ReinstallRestartsTheDriverOnTheNewInterface) {
  std::vector<std::string> log;
  FakeDriver driver("d", 0x10, &log);
  driver.Install(platform);
  EFI_HANDLE controller = NewHandle(kProtocolA, &ifaceA);
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // The old interface must be the one installed. The mismatch is found before the driver is
  // touched: the log below has one Stop and one restart, all from the valid call.
  EXPECT_EQ(bs->ReinstallProtocolInterface(controller, &kProtocolA, &ifaceB, &ifaceC), EFI_NOT_FOUND);
  ASSERT_EQ(bs->ReinstallProtocolInterface(controller, &kProtocolA, &ifaceA, &ifaceB), EFI_SUCCESS);
  EXPECT_EQ(log, (std::vector<std::string>{"d.Start", "d.Stop(0)", "d.Start"}));
  EXPECT_EQ(platform.GetInterface(controller, kProtocolA), &ifaceB);
  // Exactly one record: the open on the old interface went with the Stop, and the restart made a
  // new one.
  EXPECT_EQ(platform.OpenRecordCount(controller, kProtocolA, EFI_OPEN_PROTOCOL_BY_DRIVER), 1u);
}

TEST_F(HandleDatabase, InstallMultipleRefusesADuplicateDevicePath) {
  std::vector<uint8_t> path = vesk::test::VendorPath(7);
  std::vector<uint8_t> samePath = path;  // equal bytes, different storage
  EFI_HANDLE first = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&first, &EFI_DEVICE_PATH_PROTOCOL_GUID, path.data(), &kProtocolA,
                                                  &ifaceA, nullptr),
            EFI_SUCCESS);
  // Taken after the first install, as the baseline that the refused call must leave unchanged.
  size_t handles = platform.Handles().size();
  EFI_HANDLE second = nullptr;
  // kProtocolB comes before the clashing path, so the checks below would catch a first pair left
  // behind by the refusal.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&second, &kProtocolB, &ifaceB, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                  samePath.data(), nullptr),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(platform.Handles().size(), handles);
  EXPECT_TRUE(platform.HandlesWithProtocol(kProtocolB).empty());
}

TEST_F(HandleDatabase, InstallMultipleIsAllOrNothing) {
  size_t handles = platform.Handles().size();
  EFI_HANDLE h = nullptr;
  // The second kProtocolA pair fails, so the first pair must be taken back.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&h, &kProtocolA, &ifaceA, &kProtocolB, &ifaceB, &kProtocolA, &ifaceC,
                                                  nullptr),
            EFI_INVALID_PARAMETER);
  // The caller's variable is null again, so it does not keep a handle that was removed with the
  // failed call.
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(platform.Handles().size(), handles);

  h = NewHandle(kProtocolB, &ifaceB);
  // Same rule on a handle that already existed: kProtocolA is taken back, while kProtocolB was
  // there before the call and must keep ifaceB, not the rejected ifaceC.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&h, &kProtocolA, &ifaceA, &kProtocolB, &ifaceC, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_FALSE(platform.HasProtocol(h, kProtocolA));
  EXPECT_EQ(platform.GetInterface(h, kProtocolB), &ifaceB);
}

TEST_F(HandleDatabase, UninstallMultipleIsAllOrNothing) {
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h, &kProtocolA, &ifaceA, &kProtocolB, &ifaceB, nullptr),
            EFI_SUCCESS);
  // The second pair names the wrong interface. A single uninstall would answer EFI_NOT_FOUND, but
  // the multiple form reports EFI_INVALID_PARAMETER for a failed pair and leaves both protocols in
  // place.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, &kProtocolA, &ifaceA, &kProtocolB, &ifaceC, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(platform.HasProtocol(h, kProtocolA));
  EXPECT_TRUE(platform.HasProtocol(h, kProtocolB));

  // A driver that will not stop makes the second removal fail: the first comes back.
  std::vector<std::string> log;
  FakeDriver driver("d", 0x10, &log);
  driver.consumes = kProtocolB;
  driver.stubborn = true;
  driver.Install(platform);
  ASSERT_EQ(bs->ConnectController(h, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // The driver's refusal, EFI_ACCESS_DENIED from a single uninstall, also comes back as
  // EFI_INVALID_PARAMETER here.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, &kProtocolA, &ifaceA, &kProtocolB, &ifaceB, nullptr),
            EFI_INVALID_PARAMETER);
  // The first protocol returns with the same interface pointer, not merely with the same GUID.
  EXPECT_EQ(platform.GetInterface(h, kProtocolA), &ifaceA);
  EXPECT_TRUE(platform.HasProtocol(h, kProtocolB));

  // The same call goes through once the driver lets go, and removing the last protocols also ends
  // the handle.
  driver.stubborn = false;
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, &kProtocolA, &ifaceA, &kProtocolB, &ifaceB, nullptr),
            EFI_SUCCESS);
  EXPECT_FALSE(platform.IsValidHandle(h));
}

TEST_F(HandleDatabase, LocateHandleKeepsCreationOrder) {
  EFI_HANDLE h1 = NewHandle(kProtocolA, &ifaceA);
  // Sits between the two kProtocolA handles, so the search has to skip it without disturbing their
  // order.
  EFI_HANDLE h2 = NewHandle(kProtocolB, &ifaceB);
  EFI_HANDLE h3 = NewHandle(kProtocolA, &ifaceC);
  EFI_HANDLE *buffer = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &kProtocolA, nullptr, &count, &buffer), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(buffer[0], h1);
  EXPECT_EQ(buffer[1], h3);
  bs->FreePool(buffer);
  ASSERT_EQ(bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &buffer), EFI_SUCCESS);
  EXPECT_EQ(std::vector<EFI_HANDLE>(buffer, buffer + count), platform.Handles());
  // Checked from the end of the list, so the test does not depend on how many handles the platform
  // had to begin with.
  EXPECT_EQ(buffer[count - 1], h3);
  EXPECT_EQ(buffer[count - 2], h2);
  bs->FreePool(buffer);
  // A valid GUID that no handle carries is EFI_NOT_FOUND, while a protocol search without a GUID
  // is a malformed request.
  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, &vesk::test::kChildProtocol, nullptr, &count, &buffer), EFI_NOT_FOUND);
  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, nullptr, nullptr, &count, &buffer), EFI_INVALID_PARAMETER);
  // A registration key that is none, or a search type that is none.
  int notAKey = 0;
  EXPECT_EQ(bs->LocateHandleBuffer(ByRegisterNotify, nullptr, nullptr, &count, &buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->LocateHandleBuffer(ByRegisterNotify, nullptr, &notAKey, &count, &buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->LocateHandleBuffer(static_cast<EFI_LOCATE_SEARCH_TYPE>(7), nullptr, nullptr, &count, &buffer),
            EFI_INVALID_PARAMETER);

  // LocateHandle reports the size it needs.
  UINTN size = sizeof(EFI_HANDLE);
  EFI_HANDLE one[1] = {};
  // There is room for one handle but two match, so the call fails and raises size from one handle
  // to two. The next call passes that size on unchanged and succeeds.
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &kProtocolA, nullptr, &size, one), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE two[2] = {};
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &kProtocolA, nullptr, &size, two), EFI_SUCCESS);
  EXPECT_EQ(two[1], h3);
  // Both buffers were freed above, so a block still counted here would have been left by one of
  // the failed searches.
  EXPECT_EQ(platform.TotalOutstandingBlocks(), 0u);
}

// Lookups by GUID follow every change of the database, and still answer in creation
// order: a protocol added to an older handle later sorts before newer handles.
TEST_F(HandleDatabase, LookupsByProtocolFollowInstallsAndRemovals) {
  EFI_HANDLE h1 = NewHandle(kProtocolA, &ifaceA);
  EFI_HANDLE h2 = NewHandle(kProtocolB, &ifaceB);
  EFI_HANDLE h3 = NewHandle(kProtocolA, &ifaceC);
  int ifaceD = 4, ifaceE = 5;
  // h2 gets kProtocolA after h3 did, yet must be listed before it, because the order follows the
  // age of the handle and not of the install.
  ASSERT_EQ(bs->InstallProtocolInterface(&h2, &kProtocolA, EFI_NATIVE_INTERFACE, &ifaceD), EFI_SUCCESS);
  // Turns a failed lookup into null. The interfaces used here are all non-null, so null can only
  // mean not found.
  auto located = [this](const EFI_GUID &guid) {
    void *out = nullptr;
    EFI_STATUS status = bs->LocateProtocol(&guid, nullptr, &out);
    return status == EFI_SUCCESS ? out : nullptr;
  };
  EXPECT_EQ(platform.HandlesWithProtocol(kProtocolA), (std::vector<EFI_HANDLE>{h1, h2, h3}));
  EXPECT_EQ(located(kProtocolA), &ifaceA);

  ASSERT_EQ(bs->UninstallProtocolInterface(h1, &kProtocolA, &ifaceA), EFI_SUCCESS);
  EXPECT_FALSE(platform.IsValidHandle(h1));
  EXPECT_EQ(platform.HandlesWithProtocol(kProtocolA), (std::vector<EFI_HANDLE>{h2, h3}));
  // With h1 gone, the oldest handle that carries kProtocolA is h2, so the lookup moves on to its
  // interface.
  EXPECT_EQ(located(kProtocolA), &ifaceD);

  // Drops h2 from the lookups of two protocols in one call; kProtocolB then has no handle at all.
  ASSERT_EQ(bs->UninstallMultipleProtocolInterfaces(h2, &kProtocolA, &ifaceD, &kProtocolB, &ifaceB, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(platform.HandlesWithProtocol(kProtocolA), (std::vector<EFI_HANDLE>{h3}));
  EXPECT_TRUE(platform.HandlesWithProtocol(kProtocolB).empty());
  EXPECT_EQ(located(kProtocolB), nullptr);

  ASSERT_EQ(bs->ReinstallProtocolInterface(h3, &kProtocolA, &ifaceC, &ifaceE), EFI_SUCCESS);
  // The handle is the same but its interface changed, so a lookup that remembered ifaceC would
  // fail here.
  EXPECT_EQ(located(kProtocolA), &ifaceE);
  EFI_HANDLE h4 = NewHandle(kProtocolB, &ifaceB);
  // A protocol whose last handle was removed can be found again as soon as a new handle carries
  // it.
  EXPECT_EQ(platform.HandlesWithProtocol(kProtocolB), (std::vector<EFI_HANDLE>{h4}));
  EXPECT_EQ(located(vesk::test::kChildProtocol), nullptr);
}

// Every pair, handles in creation order and each handle's protocols in install order,
// with nothing left allocated by the asking.
TEST_F(HandleDatabase, InstalledProtocolsListsEveryPairInOrder) {
  // Whatever the platform installs for itself comes first, so the pairs added below are checked
  // from this offset.
  size_t before = platform.InstalledProtocols().size();
  EFI_HANDLE h1 = NewHandle(kProtocolA, &ifaceA);
  EFI_HANDLE h2 = NewHandle(kProtocolB, &ifaceB);
  ASSERT_EQ(bs->InstallProtocolInterface(&h2, &kProtocolA, EFI_NATIVE_INTERFACE, &ifaceC), EFI_SUCCESS);
  std::vector<vesk::host::InstalledProtocol> all = platform.InstalledProtocols();
  ASSERT_EQ(all.size(), before + 3);
  // h2 is expected with kProtocolB before kProtocolA, the order of its installs. A list sorted by
  // GUID or grouped by protocol could not pass both this and the handle order.
  struct Pair {
    EFI_HANDLE handle;
    const EFI_GUID *guid;
  } expected[] = {{h1, &kProtocolA}, {h2, &kProtocolB}, {h2, &kProtocolA}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(all[before + i].handle, expected[i].handle) << i;
    EXPECT_EQ(std::memcmp(&all[before + i].guid, expected[i].guid, sizeof(EFI_GUID)), 0) << i;
  }
  // The caller frees nothing, so pool blocks used while gathering the list must have been returned
  // by the call itself.
  EXPECT_EQ(platform.TotalOutstandingBlocks(), 0u);
}

// Shared by the whole process and not reset by the fixture, so a test must zero it before
// counting.
int gNotifyCount = 0;
void EFIAPI CountNotify(EFI_EVENT, void *) { ++gNotifyCount; }

TEST_F(HandleDatabase, RegistrationKeysHandOutEachNewInterfaceOnce) {
  EFI_HANDLE before = NewHandle(kProtocolA, &ifaceA);
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, nullptr, &event), EFI_SUCCESS);
  void *key = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(&kProtocolA, event, &key), EFI_SUCCESS);
  // Zeroed after the registration, so only the installs that follow are counted.
  gNotifyCount = 0;
  void *out = nullptr;
  // Installations before the registration are not reported.
  EXPECT_EQ(bs->LocateProtocol(&kProtocolA, key, &out), EFI_NOT_FOUND);
  EXPECT_EQ(out, nullptr);

  // The count is read right after the install, so the notification has to run before the install
  // returns.
  NewHandle(kProtocolA, &ifaceB);
  EXPECT_EQ(gNotifyCount, 1);
  NewHandle(kProtocolA, &ifaceC);
  EXPECT_EQ(gNotifyCount, 2);
  // The key works as a queue of unreported installs: two are waiting, so the calls return ifaceB,
  // then ifaceC, then EFI_NOT_FOUND. Oldest first, each one once.
  ASSERT_EQ(bs->LocateProtocol(&kProtocolA, key, &out), EFI_SUCCESS);
  EXPECT_EQ(out, &ifaceB);
  ASSERT_EQ(bs->LocateProtocol(&kProtocolA, key, &out), EFI_SUCCESS);
  EXPECT_EQ(out, &ifaceC);
  EXPECT_EQ(bs->LocateProtocol(&kProtocolA, key, &out), EFI_NOT_FOUND);
  // Without a key: the first handle in the database.
  ASSERT_EQ(bs->LocateProtocol(&kProtocolA, nullptr, &out), EFI_SUCCESS);
  EXPECT_EQ(out, &ifaceA);

  // Reinstalling reports the handle again, one handle per LocateHandle call.
  ASSERT_EQ(bs->ReinstallProtocolInterface(before, &kProtocolA, &ifaceA, &ifaceA), EFI_SUCCESS);
  // Putting back the very same interface pointer still counts as a new installation and signals
  // the event.
  EXPECT_EQ(gNotifyCount, 3);
  EFI_HANDLE *buffer = nullptr;
  UINTN count = 0;
  // The key takes the place of a GUID in this search, so the protocol is null. The call also
  // consumes the report, which is why repeating it finds nothing.
  ASSERT_EQ(bs->LocateHandleBuffer(ByRegisterNotify, nullptr, key, &count, &buffer), EFI_SUCCESS);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(buffer[0], before);
  bs->FreePool(buffer);
  EXPECT_EQ(bs->LocateHandleBuffer(ByRegisterNotify, nullptr, key, &count, &buffer), EFI_NOT_FOUND);

  // Closing the event ends the registration.
  ASSERT_EQ(bs->CloseEvent(event), EFI_SUCCESS);
  NewHandle(kProtocolA, &ifaceB);
  // The install after the close neither runs the callback nor queues a report, and the old key
  // answers EFI_NOT_FOUND.
  EXPECT_EQ(gNotifyCount, 3);
  EXPECT_EQ(bs->LocateProtocol(&kProtocolA, key, &out), EFI_NOT_FOUND);
}

// A listener woken by InstallMultipleProtocolInterfaces sees every pair of the call.
bool gSawBoth = false;
// Gets the platform as its context and looks at the database as it stands at the moment of the
// notification. It asks whether a handle with kProtocolB already carries kProtocolA too.
void EFIAPI CheckBothInstalled(EFI_EVENT, void *context) {
  auto *platform = static_cast<Platform *>(context);
  for (EFI_HANDLE h : platform->HandlesWithProtocol(kProtocolB)) {
    gSawBoth = platform->HasProtocol(h, kProtocolA);
  }
}

TEST_F(HandleDatabase, NotificationsWaitUntilEveryPairIsInstalled) {
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CheckBothInstalled, &platform, &event), EFI_SUCCESS);
  void *key = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(&kProtocolB, event, &key), EFI_SUCCESS);
  gSawBoth = false;
  EFI_HANDLE h = nullptr;
  // kProtocolB, the protocol being watched, is listed first on purpose: if the event fired as soon
  // as it was installed, the callback would find kProtocolA missing and gSawBoth would stay false.
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h, &kProtocolB, &ifaceB, &kProtocolA, &ifaceA, nullptr),
            EFI_SUCCESS);
  EXPECT_TRUE(gSawBoth);
}

TEST_F(HandleDatabase, LocateDevicePathPicksTheLongestPrefix) {
  // The database keeps pointers to these bytes as the interfaces, so the installed vectors must
  // not be resized or destroyed while their handles are in use.
  std::vector<uint8_t> root = vesk::test::VendorPath(1);
  std::vector<uint8_t> mid = vesk::test::JoinPaths({root, vesk::test::VendorPath(2)});
  std::vector<uint8_t> query = vesk::test::JoinPaths({root, vesk::test::VendorPath(2), vesk::test::VendorPath(3)});
  EFI_HANDLE rootHandle = nullptr, midHandle = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&rootHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, root.data(), &kProtocolA,
                                                  &ifaceA, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&midHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, mid.data(), nullptr),
            EFI_SUCCESS);
  EFI_DEVICE_PATH_PROTOCOL *rest = vesk::test::AsPath(query);
  EFI_HANDLE found = nullptr;
  ASSERT_EQ(bs->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &rest, &found), EFI_SUCCESS);
  EXPECT_EQ(found, midHandle);
  // rest is moved past the part that matched. Each node here is 21 bytes, so the two nodes of mid
  // leave it at 42, where the third node starts.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(rest), query.data() + 42);
  // Only the root carries kProtocolA.
  rest = vesk::test::AsPath(query);
  ASSERT_EQ(bs->LocateDevicePath(&kProtocolA, &rest, &found), EFI_SUCCESS);
  EXPECT_EQ(found, rootHandle);
  // One node matched, so 21 bytes are skipped. The longer match on midHandle does not count,
  // because that handle lacks kProtocolA.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(rest), query.data() + 21);
  // The previous call moved rest, so it has to be set back to the start of the query.
  rest = vesk::test::AsPath(query);
  EXPECT_EQ(bs->LocateDevicePath(&kProtocolB, &rest, &found), EFI_NOT_FOUND);

  // A zero-length node ends the walk instead of looping on it.
  std::vector<uint8_t> broken = root;
  // Bytes 2 and 3 of a device path node hold its length, low byte first. A 21-byte node has 21 and
  // 0 there, so clearing byte 2 makes the length 0. The change is made on a copy, leaving the
  // installed root path intact.
  broken[2] = 0;
  rest = vesk::test::AsPath(broken);
  EXPECT_EQ(bs->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &rest, &found), EFI_NOT_FOUND);
}

}  // namespace
