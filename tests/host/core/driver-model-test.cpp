// ConnectController / DisconnectController with small driver bindings.
#include <gtest/gtest.h>

#include "host-fixture.h"
#include "host/core/platform.h"

namespace {

using vesk::host::Platform;
using vesk::test::FakeDriver;
using vesk::test::kChildProtocol;
using vesk::test::kProtocolA;
using vesk::test::kProtocolB;
using Log = std::vector<std::string>;

// Runs connect and disconnect requests against a simulated platform and checks which fake drivers
// were started or stopped, and in what order. Fake drivers append their calls to a shared log,
// which tests clear after setup so that it holds just the calls of the step being checked.
// Open-protocol records on the controller show separately who still manages it. Tests that need a
// bus with children use the derived fixture, which installs its drivers before creating the
// controller.
class DriverModel : public ::testing::Test {
 protected:
  // A null handle asks the boot services to create a new one, here carrying both protocols. The
  // interfaces are fixture members, so the pointers stay good for the whole test. EXPECT is used
  // because gtest's ASSERT macros cannot return from a function with a result.
  EFI_HANDLE NewController() {
    EFI_HANDLE h = nullptr;
    EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&h, &kProtocolA, &ifaceA, &kProtocolB, &ifaceB, nullptr),
              EFI_SUCCESS);
    return h;
  }

  // Must stay declared before bs, whose initializer calls into it.
  Platform platform;
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  int ifaceA = 1, ifaceB = 2;
  Log log;
};

TEST_F(DriverModel, ConnectTriesBindingsByDescendingVersion) {
  // Three drivers on three different protocols so that all can start.
  FakeDriver low("low", 0x10, &log), high("high", 0x30, &log), mid("mid", 0x20, &log);
  // Each driver gets a protocol of its own, so no open by one can keep another from starting and
  // the log shows pure version order.
  low.consumes = kProtocolA;
  high.consumes = kProtocolB;
  mid.consumes = EFI_DEVICE_PATH_PROTOCOL_GUID;
  low.Install(platform);
  high.Install(platform);
  mid.Install(platform);
  std::vector<uint8_t> path = vesk::test::VendorPath(1);
  EFI_HANDLE controller = NewController();
  ASSERT_EQ(
      bs->InstallProtocolInterface(&controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, path.data()),
      EFI_SUCCESS);
  log.clear();
  EXPECT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // Installed as low, high, mid but started as 0x30, 0x20, 0x10, so installation order plays no
  // part.
  EXPECT_EQ(log, (Log{"high.Start", "mid.Start", "low.Start"}));
}

TEST_F(DriverModel, TheHighestVersionWinsAContestedProtocol) {
  // Neither driver sets what it consumes, so both go for the same protocol. Once high has it open,
  // low is not started at all.
  FakeDriver low("low", 0x10, &log), high("high", 0x20, &log);
  low.Install(platform);
  high.Install(platform);
  EFI_HANDLE controller = NewController();
  EXPECT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(log, (Log{"high.Start"}));
  auto records = platform.OpenRecords(controller, kProtocolA);
  ASSERT_EQ(records.size(), 1u);
  // The single record names the winner's handle as agent, which ties the open to high and not just
  // to the log entry.
  EXPECT_EQ(records[0].AgentHandle, high.handle);

  // The caller's driver list goes before the version order.
  Platform other;
  Log otherLog;
  FakeDriver low2("low", 0x10, &otherLog), high2("high", 0x20, &otherLog);
  low2.Install(other);
  high2.Install(other);
  EFI_HANDLE c2 = nullptr;
  ASSERT_EQ(other.InstallProtocol(&c2, kProtocolA, &ifaceA), EFI_SUCCESS);
  // The list ends with a null handle. It names just low, whose 0x10 now goes ahead of high's 0x20,
  // and high then finds the protocol taken.
  EFI_HANDLE preferred[] = {low2.handle, nullptr};
  EXPECT_EQ(other.BootServices()->ConnectController(c2, preferred, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(otherLog, (Log{"low.Start"}));
}

TEST_F(DriverModel, ConnectReportsWhenNothingStarted) {
  EFI_HANDLE controller = NewController();
  EXPECT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND);  // no bindings
  FakeDriver picky("picky", 0x10, &log);
  // The controller carries no child protocol, so this driver is installed but never started, as
  // the log at the end of the test confirms.
  picky.consumes = kChildProtocol;
  picky.Install(platform);
  EXPECT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  // An end node as the remaining path means "the controller only": success regardless.
  std::vector<uint8_t> end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  EXPECT_EQ(bs->ConnectController(controller, nullptr, vesk::test::AsPath(end), FALSE), EFI_SUCCESS);
  EXPECT_EQ(bs->ConnectController(nullptr, nullptr, nullptr, FALSE), EFI_INVALID_PARAMETER);
  // A failing Start does not count as a connection.
  FakeDriver failing("failing", 0x20, &log);
  failing.startStatus = EFI_DEVICE_ERROR;
  failing.Install(platform);
  EXPECT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  EXPECT_EQ(log, (Log{"failing.Start"}));
}

// A two-level tree: the bus driver manages the controller and creates two children, and the leaf
// driver manages those children through the child protocol. Connecting is left to each test, since
// some need the leaf attached and others do not.
class BusTree : public DriverModel {
 protected:
  void SetUp() override {
    bus.childrenToCreate = 2;
    leaf.consumes = kChildProtocol;
    bus.Install(platform);
    leaf.Install(platform);
    controller = NewController();
  }

  FakeDriver bus{"bus", 0x20, &log};
  FakeDriver leaf{"leaf", 0x10, &log};
  EFI_HANDLE controller = nullptr;
};

TEST_F(BusTree, RecursiveConnectReachesTheChildren) {
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // Without the recursive flag the leaf driver is not started, even though it is installed and
  // could manage the new children.
  EXPECT_EQ(log, (Log{"bus.Start"}));
  // A fresh platform lets the recursive connect begin with nothing managed, so its log shows the
  // whole sequence from the bus down.
  Platform other;
  Log otherLog;
  FakeDriver bus2("bus", 0x20, &otherLog), leaf2("leaf", 0x10, &otherLog);
  bus2.childrenToCreate = 2;
  leaf2.consumes = kChildProtocol;
  bus2.Install(other);
  leaf2.Install(other);
  EFI_HANDLE c2 = nullptr;
  ASSERT_EQ(other.InstallProtocol(&c2, kProtocolA, &ifaceA), EFI_SUCCESS);
  ASSERT_EQ(other.BootServices()->ConnectController(c2, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_EQ(otherLog, (Log{"bus.Start", "leaf.Start", "leaf.Start"}));
  // The bus driver keeps its children by controller handle. Each must be held open by one driver,
  // so the two leaf starts went to different children.
  for (EFI_HANDLE child : bus2.children[c2]) {
    EXPECT_EQ(other.OpenRecordCount(child, kChildProtocol, EFI_OPEN_PROTOCOL_BY_DRIVER), 1u);
  }
}

TEST_F(BusTree, DisconnectStopsChildrenFirstThenTheController) {
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  // Copied before the disconnect, so the handles can still be checked afterwards whatever the
  // driver does with its own list.
  std::vector<EFI_HANDLE> children = bus.children[controller];
  ASSERT_EQ(children.size(), 2u);
  log.clear();
  EXPECT_EQ(bs->DisconnectController(controller, nullptr, nullptr), EFI_SUCCESS);
  // The number is how many children the call names. The leaf releases both children, the bus then
  // destroys the two in one call, and a last call naming none releases the controller itself.
  EXPECT_EQ(log, (Log{"leaf.Stop(0)", "leaf.Stop(0)", "bus.Stop(2)", "bus.Stop(0)"}));
  for (EFI_HANDLE child : children) EXPECT_FALSE(platform.IsValidHandle(child));
  EXPECT_EQ(platform.OpenRecordCount(controller, kProtocolA), 0u);
  // Nothing manages it any more: disconnecting again succeeds without calls.
  log.clear();
  EXPECT_EQ(bs->DisconnectController(controller, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(log.empty());
}

TEST_F(BusTree, DisconnectOfOneChildLeavesTheControllerManaged) {
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  std::vector<EFI_HANDLE> children = bus.children[controller];
  log.clear();
  EXPECT_EQ(bs->DisconnectController(controller, nullptr, children[0]), EFI_SUCCESS);
  // There is no bus.Stop(0) here, because the other child still needs the bus driver on the
  // controller.
  EXPECT_EQ(log, (Log{"leaf.Stop(0)", "bus.Stop(1)"}));
  EXPECT_FALSE(platform.IsValidHandle(children[0]));
  EXPECT_TRUE(platform.IsValidHandle(children[1]));
  EXPECT_EQ(platform.OpenRecordCount(controller, kProtocolA, EFI_OPEN_PROTOCOL_BY_DRIVER), 1u);
  // The last child goes, and with it the driver's hold on the controller.
  log.clear();
  EXPECT_EQ(bs->DisconnectController(controller, nullptr, children[1]), EFI_SUCCESS);
  // With no child left, the same request goes one step further and ends with bus.Stop(0).
  EXPECT_EQ(log, (Log{"leaf.Stop(0)", "bus.Stop(1)", "bus.Stop(0)"}));
}

TEST_F(BusTree, AControllerIsStoppedOnlyOnceItsChildrenAreGone) {
  bus.keepsChildren = true;
  // Connected without recursion, so the leaf manages nothing and the log below holds bus calls
  // alone.
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  std::vector<EFI_HANDLE> children = bus.children[controller];
  log.clear();
  // Stop(2) claims success but every child is still there: no Stop(0) follows.
  EXPECT_EQ(bs->DisconnectController(controller, nullptr, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(log, (Log{"bus.Stop(2)"}));
  for (EFI_HANDLE child : children) EXPECT_TRUE(platform.IsValidHandle(child));
  EXPECT_EQ(platform.OpenRecordCount(controller, kProtocolA, EFI_OPEN_PROTOCOL_BY_DRIVER), 1u);
}

TEST_F(BusTree, DisconnectOfOneDriverOnlyAndParameterChecks) {
  FakeDriver second("second", 0x05, &log);
  // It uses the other protocol, so it manages the controller alongside the bus driver in spite of
  // its lower version, and can be stopped by itself.
  second.consumes = kProtocolB;
  second.Install(platform);
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  log.clear();
  EXPECT_EQ(bs->DisconnectController(controller, second.handle, nullptr), EFI_SUCCESS);
  EXPECT_EQ(log, (Log{"second.Stop(0)"}));
  EXPECT_EQ(platform.OpenRecordCount(controller, kProtocolA, EFI_OPEN_PROTOCOL_BY_DRIVER), 1u);

  EXPECT_EQ(bs->DisconnectController(nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // A handle without a driver binding is no driver.
  EXPECT_EQ(bs->DisconnectController(controller, controller, nullptr), EFI_INVALID_PARAMETER);
  // A non-null address that was never installed as a handle, to show that the child argument is
  // checked for validity.
  int stale = 0;
  EXPECT_EQ(bs->DisconnectController(controller, nullptr, &stale), EFI_INVALID_PARAMETER);
}

TEST_F(DriverModel, DisconnectFailsWhenStopLeavesItsOpen) {
  FakeDriver stubborn("stubborn", 0x10, &log);
  stubborn.stubborn = true;
  stubborn.Install(platform);
  EFI_HANDLE controller = NewController();
  ASSERT_EQ(bs->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(bs->DisconnectController(controller, nullptr, nullptr), EFI_DEVICE_ERROR);
  // The driver's open record is what decides: while it remains, the controller counts as managed
  // and the disconnect reports an error.
  EXPECT_EQ(platform.OpenRecordCount(controller, kProtocolA, EFI_OPEN_PROTOCOL_BY_DRIVER), 1u);
}

}  // namespace
