// Entry prologues, the configuration-table and HOB-list look-ups, the driver-model
// publication and the unload handler, on the recording boot-services double.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/memory.h"
#include "support/platform-binding.h"
#include "tests/doubles/platform-double.h"

namespace {

using vesk::test::Call;
using vesk::test::PlatformDouble;

// Written out here rather than taken from the code, so that a mistyped GUID shows.
constexpr EFI_GUID kDevicePathUtilities = {
    0x0379BE4E, 0xD706, 0x437D, {0xB0, 0x37, 0xED, 0xB8, 0x2F, 0xB7, 0x72, 0xA4}};
constexpr EFI_GUID kHiiString = {0x0FD96974, 0x23AA, 0x4CDC, {0xB9, 0xCB, 0x98, 0xD1, 0x77, 0x50, 0x32, 0x2A}};
constexpr EFI_GUID kHiiDatabase = {0xEF9FC172, 0xA1B2, 0x4693, {0xB3, 0x27, 0x6D, 0x32, 0xFC, 0x41, 0x60, 0x42}};
constexpr EFI_GUID kHiiConfigRouting = {0x587E72D7, 0xCC50, 0x4F79, {0x82, 0x09, 0xCA, 0x29, 0x1F, 0xC1, 0xA1, 0x0F}};
constexpr EFI_GUID kHiiFont = {0xE9CA4775, 0x8657, 0x47FC, {0x97, 0xE7, 0x7E, 0xD6, 0x5A, 0x08, 0x43, 0x24}};
constexpr EFI_GUID kHiiImage = {0x31A6406A, 0x6BDF, 0x4E46, {0xB2, 0xA2, 0xEB, 0xAA, 0x89, 0xC4, 0x09, 0x20}};
constexpr EFI_GUID kHobList = {0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr EFI_GUID kDxeServices = {0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};

// Names a GUID for the snapshots. A look-up of a protocol outside the table comes out as "?", so
// an unexpected LocateProtocol fails the comparison with a readable line.
std::string GuidName(const EFI_GUID *guid) {
  const std::pair<const EFI_GUID *, const char *> names[] = {
      {&kDevicePathUtilities, "DevicePathUtilities"}, {&kHiiString, "HiiString"}, {&kHiiDatabase, "HiiDatabase"},
      {&kHiiConfigRouting, "HiiConfigRouting"},       {&kHiiFont, "HiiFont"},     {&kHiiImage, "HiiImage"}};
  for (auto &[g, name] : names) {
    if (GuidEquals(*g, *guid)) return name;
  }
  return "?";
}

// The PlatformBinding fields that are set, in record order.
std::string SetFields() {
  // A field counts as set when it is not null. The array order is the order of the printed names,
  // and InRecordOrder repeats the same list, so a field added to one has to be added to the other
  // or the strings stop matching.
  const PlatformBindingRecord &b = PlatformBinding;
  const std::pair<const void *, const char *> fields[] = {
      {b.ImageHandle, "ImageHandle"},
      {b.SystemTable, "SystemTable"},
      {b.BootServices, "BootServices"},
      {b.RuntimeServices, "RuntimeServices"},
      {b.DevicePathUtilities, "DevicePathUtilities"},
      {b.HiiString, "HiiString"},
      {b.HiiDatabase, "HiiDatabase"},
      {b.HiiConfigRouting, "HiiConfigRouting"},
      {b.HiiFont, "HiiFont"},
      {b.HiiImage, "HiiImage"},
      {b.HobList, "HobList"},
      {b.DxeServices, "DxeServices"},
  };
  std::string out;
  for (auto &[value, name] : fields) {
    // The blank goes in front of every name but the first, so the string has no blank at either
    // end and compares exactly.
    if (value != nullptr) out += (out.empty() ? "" : " ") + std::string(name);
  }
  return out;
}

// PlatformBinding is one global record that outlives a test, while the platform double is built
// anew for each. The fixture therefore starts from an empty record, and a test has to run a
// prologue before it uses the look-ups that work on the record.
class BindingTest : public testing::Test {
 protected:
  // Without the reset, pointers into the previous test's platform would still be set, and the
  // checks for null fields would fail or pass depending on test order.
  void SetUp() override { ResetPlatformBinding(); }

  // Every protocol and table a prologue may look for.
  void ProvideEverything() {
    EFI_HANDLE handle = nullptr;
    for (const EFI_GUID *guid :
         {&kDevicePathUtilities, &kHiiString, &kHiiDatabase, &kHiiConfigRouting, &kHiiFont, &kHiiImage}) {
      // The interface index follows the order of the GUID list: slot 0 is DevicePathUtilities,
      // slot 1 HiiString, slot 5 HiiImage. FillsItsFieldsInOrder relies on these positions. The
      // six slots are used up by one call, so a test may call this once.
      platform_.Install(&handle, *guid, &interfaces_[installed_++]);
    }
    platform_.SetConfigurationTable(kHobList, &hobs_);
    platform_.SetConfigurationTable(kDxeServices, &dxe_);
  }

  PlatformDouble platform_;
  // Only the addresses of these integers matter: they are handed out as interfaces and tables and
  // later compared as pointers.
  int interfaces_[6] = {};
  int installed_ = 0;
  int hobs_ = 0;
  int dxe_ = 0;
};

// ---- Prologues ----------------------------------------------------------------------

struct PrologueCase {
  // Becomes the last part of the test name, so it has to be unique and made of letters, digits or
  // underscores.
  const char *name;
  // The common call shape. The VLAN prologue takes three more records and needs a lambda to fit;
  // the others are stored directly, and std::function<void(...)> drops whatever they return.
  std::function<void(EFI_HANDLE, EFI_SYSTEM_TABLE *)> run;
  // Each LocateProtocol as "<protocol>: <fields already set>", in call order.
  std::vector<std::string> locates;
  // Compared as a whole string with SetFields, so a prologue that records a field too many fails
  // just like one that misses a field.
  std::string finalFields;
};

// These live at namespace scope because the VlanConfig lambda captures nothing. The prologue
// writes its handles into the binding record, so they do not stay zero after a run.
EFI_DRIVER_BINDING_PROTOCOL testBinding{};
EFI_COMPONENT_NAME_PROTOCOL testName{};
EFI_COMPONENT_NAME2_PROTOCOL testName2{};

// Field names as a set, printed in record order as SetFields does.
std::string InRecordOrder(const std::vector<std::string> &names) {
  // Walks the fixed list rather than the input, so the order and repetition of the names do not
  // matter. A name that is not in the list is dropped without notice, so a misspelt expectation
  // shows up as a missing field.
  std::string out;
  for (const char *field :
       {"ImageHandle", "SystemTable", "BootServices", "RuntimeServices", "DevicePathUtilities", "HiiString",
        "HiiDatabase", "HiiConfigRouting", "HiiFont", "HiiImage", "HobList", "DxeServices"}) {
    if (std::find(names.begin(), names.end(), field) != names.end()) {
      out += (out.empty() ? "" : " ") + std::string(field);
    }
  }
  return out;
}

// Expected locate snapshots: `before` is what is set when the first protocol of
// `protocols` is located; each located protocol joins the set for the next one.
std::vector<std::string> Locates(std::vector<std::string> before, const std::vector<std::string> &protocols) {
  // Locates({"SystemTable", "BootServices"}, {"DevicePathUtilities", "HiiString"}) gives
  // "DevicePathUtilities: SystemTable BootServices" and then "HiiString: SystemTable BootServices
  // DevicePathUtilities".
  std::vector<std::string> out;
  for (const std::string &protocol : protocols) {
    out.push_back(protocol + ": " + InRecordOrder(before));
    // Joins the set only after its own line is written, because the snapshot is taken before the
    // look-up has delivered anything. The vector came in by value, so the caller's set does not
    // grow.
    before.push_back(protocol);
  }
  return out;
}

// The look-up order expected of the prologues that take all six protocols. The order is part of
// the expectation, since the snapshots are compared as a sequence.
const std::vector<std::string> kAll = {"DevicePathUtilities", "HiiString", "HiiDatabase",
                                       "HiiConfigRouting",    "HiiFont",   "HiiImage"};

std::vector<PrologueCase> PrologueCases() {
  std::vector<PrologueCase> cases;
  // The image handle, the runtime services, the HOB list and the DXE services are left out of the
  // final set on purpose, so recording any of them would fail this case.
  cases.push_back({"VlanConfig",
                   [](EFI_HANDLE image, EFI_SYSTEM_TABLE *table) {
                     RunVlanConfigPrologue(image, table, &testBinding, &testName, &testName2);
                   },
                   Locates({"SystemTable", "BootServices"}, kAll),
                   InRecordOrder({"SystemTable", "BootServices", "DevicePathUtilities", "HiiString", "HiiDatabase",
                                  "HiiConfigRouting", "HiiFont", "HiiImage"})});
  // The health manager records the runtime services and the HOB list between the device
  // path utilities and the HII protocols, and the DXE services last.
  std::vector<std::string> health = Locates({"SystemTable", "BootServices"}, {"DevicePathUtilities"});
  // Two calls are needed because Locates adds only protocols to the set, while here two other
  // fields join after the first look-up. The second expected line is "HiiString: SystemTable
  // BootServices RuntimeServices DevicePathUtilities HobList", with HobList last because the names
  // follow record order, not the time of recording.
  for (auto &l : Locates({"SystemTable", "BootServices", "RuntimeServices", "DevicePathUtilities", "HobList"},
                         {"HiiString", "HiiDatabase", "HiiConfigRouting", "HiiFont", "HiiImage"})) {
    health.push_back(l);
  }
  cases.push_back(
      {"HealthManager", RunHealthManagerPrologue, health,
       InRecordOrder({"SystemTable", "BootServices", "RuntimeServices", "DevicePathUtilities", "HiiString",
                      "HiiDatabase", "HiiConfigRouting", "HiiFont", "HiiImage", "HobList", "DxeServices"})});
  // HobList is in the final set but in no snapshot, which pins its recording to a point after the
  // last protocol look-up. The runtime services, in contrast, must be there before the first.
  cases.push_back({"PlatformSetup", RunPlatformSetupPrologue,
                   Locates({"SystemTable", "BootServices", "RuntimeServices"}, kAll),
                   InRecordOrder({"SystemTable", "BootServices", "RuntimeServices", "DevicePathUtilities", "HiiString",
                                  "HiiDatabase", "HiiConfigRouting", "HiiFont", "HiiImage", "HobList"})});
  // This is the one case that ends with ImageHandle set. RuntimeServices and HobList are missing
  // from its single snapshot, so both have to be recorded after the device path utilities are
  // looked up.
  cases.push_back({"PcdDatabase", RunPcdDatabasePrologue,
                   Locates({"ImageHandle", "SystemTable", "BootServices"}, {"DevicePathUtilities"}),
                   InRecordOrder({"ImageHandle", "SystemTable", "BootServices", "RuntimeServices",
                                  "DevicePathUtilities", "HobList"})});
  return cases;
}

// The hook's state is global because LocateProtocol is a plain function pointer with a fixed
// signature and cannot carry a capture.
std::function<void(const EFI_GUID *)> onLocate;
EFI_LOCATE_PROTOCOL forwardLocate;

EFI_STATUS EFIAPI SnapshotLocate(const EFI_GUID *guid, VOID *registration, VOID **interface) {
  // The snapshot comes before the forwarded call; taken afterwards, it could already contain the
  // protocol being looked up.
  onLocate(guid);
  return forwardLocate(guid, registration, interface);
}

class PrologueTest : public BindingTest, public testing::WithParamInterface<PrologueCase> {};

TEST_P(PrologueTest, FillsItsFieldsInOrder) {
  ProvideEverything();
  // Snapshot the record at every LocateProtocol, to see what was recorded before it.
  std::vector<std::string> locates;
  // The original pointer has to be saved before the table entry is replaced, or SnapshotLocate
  // would forward to itself without end.
  forwardLocate = platform_.BootServices()->LocateProtocol;
  onLocate = [&](const EFI_GUID *guid) { locates.push_back(GuidName(guid) + ": " + SetFields()); };
  platform_.BootServices()->LocateProtocol = SnapshotLocate;

  EFI_HANDLE image = platform_.NewHandle();
  GetParam().run(image, platform_.SystemTable());
  // The lambda refers to the local vector, so it is dropped once the prologue is done. A
  // LocateProtocol through the hook after this point would call an empty std::function, which
  // throws.
  onLocate = nullptr;

  EXPECT_EQ(locates, GetParam().locates);
  EXPECT_EQ(SetFields(), GetParam().finalFields);
  // What was recorded is what the platform holds.
  EXPECT_EQ(PlatformBinding.SystemTable, platform_.SystemTable());
  EXPECT_EQ(PlatformBinding.BootServices, platform_.BootServices());
  // Which fields are set was settled by the string comparison above. The null checks from here on
  // only skip fields that the case does not record, and cannot hide a missing one.
  if (PlatformBinding.ImageHandle != nullptr) EXPECT_EQ(PlatformBinding.ImageHandle, image);
  if (PlatformBinding.RuntimeServices != nullptr) {
    EXPECT_EQ(PlatformBinding.RuntimeServices, platform_.RuntimeServices());
  }
  // HiiImage is the last of the six look-ups, so a case that has it took the HII protocols as
  // well. The first, second and last slots are then compared with what ProvideEverything paired
  // with those GUIDs.
  if (PlatformBinding.HiiImage != nullptr) {
    EXPECT_EQ(static_cast<void *>(PlatformBinding.DevicePathUtilities), &interfaces_[0]);
    EXPECT_EQ(static_cast<void *>(PlatformBinding.HiiString), &interfaces_[1]);
    EXPECT_EQ(static_cast<void *>(PlatformBinding.HiiImage), &interfaces_[5]);
  }
  if (PlatformBinding.HobList != nullptr) EXPECT_EQ(PlatformBinding.HobList, &hobs_);
  if (PlatformBinding.DxeServices != nullptr) EXPECT_EQ(PlatformBinding.DxeServices, &dxe_);
}

TEST_P(PrologueTest, MissingProtocolsLeaveFieldsNull) {
  // Nothing provided: every look-up fails and the prologue carries on regardless.
  GetParam().run(platform_.NewHandle(), platform_.SystemTable());
  EXPECT_EQ(PlatformBinding.DevicePathUtilities, nullptr);
  EXPECT_EQ(PlatformBinding.HiiString, nullptr);
  EXPECT_EQ(PlatformBinding.HiiImage, nullptr);
  EXPECT_EQ(PlatformBinding.HobList, nullptr);
  EXPECT_EQ(PlatformBinding.DxeServices, nullptr);
  // Shows that the prologue really ran; the null checks above would also hold for a record that
  // was never touched.
  EXPECT_EQ(PlatformBinding.BootServices, platform_.BootServices());
}

INSTANTIATE_TEST_SUITE_P(Deliverables, PrologueTest, testing::ValuesIn(PrologueCases()),
                         [](const testing::TestParamInfo<PrologueCase> &info) { return info.param.name; });

// ---- Look-ups -----------------------------------------------------------------------

TEST_F(BindingTest, FindConfigurationTableOnAnEmptyTable) {
  // FindConfigurationTable is given no system table, so a prologue has to record one first. The
  // image handle plays no part here and may be null.
  RunPcdDatabasePrologue(nullptr, platform_.SystemTable());
  // Starts out non-null so that the check below can tell a pointer cleared on failure from one
  // left alone.
  void *table = &hobs_;
  EXPECT_EQ(FindConfigurationTable(&kDxeServices, &table), EFI_NOT_FOUND);
  EXPECT_EQ(table, nullptr);
}

TEST_F(BindingTest, FindConfigurationTableMatchesAllSixteenBytes) {
  RunPcdDatabasePrologue(nullptr, platform_.SystemTable());
  EFI_GUID nearMiss = kDxeServices;
  nearMiss.Data4[7] ^= 1;  // differs only in the second half
  int first = 0, second = 0;
  platform_.SetConfigurationTable(nearMiss, &first);
  platform_.SetConfigurationTable(kDxeServices, &second);
  void *table = nullptr;
  EXPECT_EQ(FindConfigurationTable(&kDxeServices, &table), EFI_SUCCESS);
  EXPECT_EQ(table, &second);
  // Looking up both GUIDs makes the test independent of the table's order: a match on the first
  // eight bytes alone would give the same entry both times, and one of the two checks would fail.
  EXPECT_EQ(FindConfigurationTable(&nearMiss, &table), EFI_SUCCESS);
  EXPECT_EQ(table, &first);
}

TEST_F(BindingTest, LookupHobListSearchesAgainUntilItFindsOne) {
  RunPcdDatabasePrologue(nullptr, platform_.SystemTable());
  EXPECT_EQ(PlatformBinding.HobList, nullptr);
  EXPECT_EQ(LookupHobList(), nullptr);
  // The second call shows that a miss is not remembered: the field stays null, and a list that
  // turns up later is still found and then recorded.
  EXPECT_EQ(LookupHobList(), nullptr);
  EXPECT_EQ(PlatformBinding.HobList, nullptr);

  platform_.SetConfigurationTable(kHobList, &hobs_);
  EXPECT_EQ(LookupHobList(), &hobs_);
  EXPECT_EQ(PlatformBinding.HobList, &hobs_);
}

TEST_F(BindingTest, LookupHobListKeepsItsHitAfterTheTableGoes) {
  platform_.SetConfigurationTable(kHobList, &hobs_);
  RunPlatformSetupPrologue(nullptr, platform_.SystemTable());
  ASSERT_EQ(PlatformBinding.HobList, &hobs_);
  platform_.SetConfigurationTable(kHobList, nullptr);
  // The hit was recorded by the prologue. Once the field is set it wins over the table, both when
  // the entry is withdrawn and when a different list takes its place below.
  EXPECT_EQ(LookupHobList(), &hobs_);
  int other = 0;
  platform_.SetConfigurationTable(kHobList, &other);
  EXPECT_EQ(LookupHobList(), &hobs_);
}

TEST_F(BindingTest, HandleDevicePath) {
  RunPcdDatabasePrologue(nullptr, platform_.SystemTable());
  // A path made of the end node alone; its length of 4 bytes is stored low byte first as {4, 0}.
  EFI_DEVICE_PATH_PROTOCOL end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  EFI_HANDLE withPath = nullptr;
  platform_.Install(&withPath, EFI_DEVICE_PATH_PROTOCOL_GUID, &end);
  EFI_HANDLE withoutPath = nullptr;
  // Another protocol makes this a real handle that merely lacks a device path, which is a
  // different case from the null handle tested last.
  platform_.Install(&withoutPath, kHiiFont, &hobs_);
  EXPECT_EQ(HandleDevicePath(withPath), &end);
  EXPECT_EQ(HandleDevicePath(withoutPath), nullptr);
  EXPECT_EQ(HandleDevicePath(nullptr), nullptr);
}

// ---- Driver-model publication and unload --------------------------------------------

class DriverModelTest : public BindingTest {
 protected:
  void SetUp() override {
    BindingTest::SetUp();
    // Both handle fields, the last two, start out null, so the tests can see that publication
    // fills them.
    binding_ = {nullptr, nullptr, nullptr, 0x0A, nullptr, nullptr};
    name_ = {nullptr, nullptr, "eng"};
    name2_ = {nullptr, nullptr, "en"};
    // The unload handler is stored in the loaded-image record, so the image handle has to carry
    // one before Publish runs.
    platform_.Install(&image_, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_);
  }

  EFI_STATUS Publish() { return RunVlanConfigPrologue(image_, platform_.SystemTable(), &binding_, &name_, &name2_); }

  EFI_HANDLE image_ = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL loaded_{};
  EFI_DRIVER_BINDING_PROTOCOL binding_;
  EFI_COMPONENT_NAME_PROTOCOL name_;
  EFI_COMPONENT_NAME2_PROTOCOL name2_;
};

TEST_F(DriverModelTest, PublicationInstallsTheThreeRecordsOnTheImageHandle) {
  EXPECT_EQ(Publish(), EFI_SUCCESS);
  EXPECT_EQ(loaded_.Unload, &UnloadDriverModelImage);
  EXPECT_EQ(binding_.ImageHandle, image_);
  EXPECT_EQ(binding_.DriverBindingHandle, image_);
  EXPECT_EQ(platform_.Interface(image_, EFI_DRIVER_BINDING_PROTOCOL_GUID), &binding_);
  EXPECT_EQ(platform_.Interface(image_, EFI_COMPONENT_NAME_PROTOCOL_GUID), &name_);
  EXPECT_EQ(platform_.Interface(image_, EFI_COMPONENT_NAME2_PROTOCOL_GUID), &name2_);
  EXPECT_EQ(PlatformBinding.ImageHandle, nullptr);  // kept by the binding record instead
}

TEST_F(DriverModelTest, PublicationWithoutALoadedImageStillInstalls) {
  EFI_HANDLE bare = nullptr;
  platform_.Install(&bare, kHiiFont, &hobs_);
  EXPECT_EQ(RunVlanConfigPrologue(bare, platform_.SystemTable(), &binding_, &name_, &name2_), EFI_SUCCESS);
  EXPECT_EQ(platform_.Interface(bare, EFI_DRIVER_BINDING_PROTOCOL_GUID), &binding_);
  // This record belongs to image_, not to the bare handle, so it has to stay untouched. A missing
  // loaded image costs only the unload handler, not the installation.
  EXPECT_EQ(loaded_.Unload, nullptr);
}

TEST_F(DriverModelTest, PublicationReportsTheInstallFailureWithoutRollingBack) {
  platform_.Fail("InstallMultipleProtocolInterfaces", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Publish(), EFI_OUT_OF_RESOURCES);
  // The unload handler and the binding's handles stay written although the installation failed; a
  // caller that sees the error finds them filled in.
  EXPECT_EQ(loaded_.Unload, &UnloadDriverModelImage);
  EXPECT_EQ(binding_.DriverBindingHandle, image_);
}

// The platform: our image (published), another driver's image with its own binding, and
// two controllers. Our image also has a second binding instance on a handle of its own.
class UnloadTest : public DriverModelTest {
 protected:
  void SetUp() override {
    DriverModelTest::SetUp();
    ASSERT_EQ(Publish(), EFI_SUCCESS);
    platform_.Install(&otherImage_, EFI_LOADED_IMAGE_PROTOCOL_GUID, &otherLoaded_);
    // The last two fields are the image handle and the binding handle. The other driver's image
    // handle is what tells its binding apart from ours.
    otherBinding_ = {nullptr, nullptr, nullptr, 0x10, otherImage_, otherImage_};
    platform_.Install(&otherImage_, EFI_DRIVER_BINDING_PROTOCOL_GUID, &otherBinding_);
    platform_.Install(&otherImage_, EFI_COMPONENT_NAME2_PROTOCOL_GUID, &otherName2_);
    platform_.Install(&controllerA_, EFI_DEVICE_PATH_PROTOCOL_GUID, &pathA_);
    platform_.Install(&controllerB_, EFI_DEVICE_PATH_PROTOCOL_GUID, &pathB_);
    // Names our image but sits on a different handle, so an unload that looked only at the image
    // handle itself would miss it.
    secondBinding_ = {nullptr, nullptr, nullptr, 0x0A, image_, nullptr};
    platform_.Install(&secondHandle_, EFI_DRIVER_BINDING_PROTOCOL_GUID, &secondBinding_);
    // The handle exists only once Install has filled in secondHandle_, so the record gets it
    // afterwards.
    secondBinding_.DriverBindingHandle = secondHandle_;
    // Taken after the last installation so that it holds every handle the unload will meet. The
    // calls are cleared next, since the tests count calls of the unload alone.
    handles_ = platform_.Handles();
    platform_.ClearCalls();
  }

  std::vector<Call> Disconnects() const { return platform_.CallsTo("DisconnectController"); }

  EFI_HANDLE otherImage_ = nullptr, controllerA_ = nullptr, controllerB_ = nullptr, secondHandle_ = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL otherLoaded_{};
  EFI_DRIVER_BINDING_PROTOCOL otherBinding_{}, secondBinding_{};
  EFI_COMPONENT_NAME2_PROTOCOL otherName2_{};
  int pathA_ = 0, pathB_ = 0;
  std::vector<EFI_HANDLE> handles_;
};

TEST_F(UnloadTest, WithdrawsOnlyItsOwnBindingsAfterDisconnectingEverywhere) {
  EXPECT_EQ(UnloadDriverModelImage(image_), EFI_SUCCESS);

  // Every handle of the system is disconnected from each of our binding handles, in
  // handle order; the other driver is never named.
  std::vector<Call> disconnects = Disconnects();
  // One full pass over the handles per binding: with five handles, entries 0 to 4 carry image_ as
  // the agent and entries 5 to 9 secondHandle_. The assertion stops the test before the loop could
  // index past the end.
  ASSERT_EQ(disconnects.size(), 2 * handles_.size());
  for (size_t i = 0; i < handles_.size(); ++i) {
    EXPECT_EQ(disconnects[i].handle, handles_[i]);
    EXPECT_EQ(disconnects[i].agent, image_);
    EXPECT_EQ(disconnects[handles_.size() + i].handle, handles_[i]);
    EXPECT_EQ(disconnects[handles_.size() + i].agent, secondHandle_);
  }

  EXPECT_FALSE(platform_.Has(image_, EFI_DRIVER_BINDING_PROTOCOL_GUID));
  EXPECT_FALSE(platform_.Has(image_, EFI_COMPONENT_NAME_PROTOCOL_GUID));
  EXPECT_FALSE(platform_.Has(image_, EFI_COMPONENT_NAME2_PROTOCOL_GUID));
  // The unload withdraws the binding and the names; the loaded-image record was not installed by
  // the publication and stays.
  EXPECT_TRUE(platform_.Has(image_, EFI_LOADED_IMAGE_PROTOCOL_GUID));
  EXPECT_FALSE(platform_.Has(secondHandle_, EFI_DRIVER_BINDING_PROTOCOL_GUID));

  EXPECT_EQ(platform_.Interface(otherImage_, EFI_DRIVER_BINDING_PROTOCOL_GUID), &otherBinding_);
  EXPECT_EQ(platform_.Interface(otherImage_, EFI_COMPONENT_NAME2_PROTOCOL_GUID), &otherName2_);
  for (const Call &call : platform_.CallsTo("UninstallProtocolInterface")) {
    EXPECT_NE(call.handle, otherImage_);
  }
  EXPECT_EQ(platform_.OutstandingBlocks(), 0u);  // the handle array went back
}

TEST_F(UnloadTest, DisconnectStatusesAreNotTakenAsSomethingLeft) {
  // Some firmware calls Stop even for a controller the driver does not manage and reports
  // its refusal; only what stays open counts.
  platform_.Fail("DisconnectController", EFI_DEVICE_ERROR);
  EXPECT_EQ(UnloadDriverModelImage(image_), EFI_SUCCESS);
  // The full count shows that a failing disconnect does not cut the pass short for the remaining
  // handles or for the second binding.
  EXPECT_EQ(Disconnects().size(), 2 * handles_.size());
  EXPECT_FALSE(platform_.Has(image_, EFI_DRIVER_BINDING_PROTOCOL_GUID));
  EXPECT_FALSE(platform_.Has(secondHandle_, EFI_DRIVER_BINDING_PROTOCOL_GUID));
  EXPECT_EQ(platform_.OutstandingBlocks(), 0u);
}

TEST_F(UnloadTest, ABindingStillHoldingAControllerStaysAndFailsTheUnload) {
  // After the disconnects controller A is still opened by our image's binding (a Stop that
  // failed); a GET_PROTOCOL record of it elsewhere does not count.
  platform_.AddOpen(controllerA_, EFI_DEVICE_PATH_PROTOCOL_GUID, image_, EFI_OPEN_PROTOCOL_BY_DRIVER);
  platform_.AddOpen(controllerB_, EFI_DEVICE_PATH_PROTOCOL_GUID, secondHandle_, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  // No service is made to fail here, so the error is the handler's own answer to a BY_DRIVER
  // record that is still open.
  EXPECT_EQ(UnloadDriverModelImage(image_), EFI_DEVICE_ERROR);
  // That binding stays, names and all, so the controller can be stopped later; the other
  // binding of the image holds nothing and goes.
  EXPECT_TRUE(platform_.Has(image_, EFI_DRIVER_BINDING_PROTOCOL_GUID));
  EXPECT_TRUE(platform_.Has(image_, EFI_COMPONENT_NAME_PROTOCOL_GUID));
  EXPECT_TRUE(platform_.Has(image_, EFI_COMPONENT_NAME2_PROTOCOL_GUID));
  EXPECT_FALSE(platform_.Has(secondHandle_, EFI_DRIVER_BINDING_PROTOCOL_GUID));
  EXPECT_EQ(platform_.OutstandingBlocks(), 0u);  // every information buffer went back
}

// A child removed with its controller leaves a handle whose protocols or open records
// can no longer be read: it holds nothing, the bindings go, and every buffer the queries
// handed out goes back.
class UnloadWithFailingQuery : public UnloadTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(UnloadWithFailingQuery, HandlesThatCannotBeReadHoldNothing) {
  platform_.Fail(GetParam(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(UnloadDriverModelImage(image_), EFI_SUCCESS);
  // Makes sure the failing query was really reached; otherwise the test would pass without having
  // tried the case.
  EXPECT_FALSE(platform_.CallsTo(GetParam()).empty());
  EXPECT_FALSE(platform_.Has(image_, EFI_DRIVER_BINDING_PROTOCOL_GUID));
  EXPECT_FALSE(platform_.Has(secondHandle_, EFI_DRIVER_BINDING_PROTOCOL_GUID));
  EXPECT_EQ(platform_.OutstandingBlocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Queries, UnloadWithFailingQuery,
                         ::testing::Values("ProtocolsPerHandle", "OpenProtocolInformation"));

TEST_F(UnloadTest, AFailedUninstallIsReportedAfterTryingTheRest) {
  platform_.Fail("UninstallProtocolInterface", EFI_ACCESS_DENIED);
  EXPECT_EQ(UnloadDriverModelImage(image_), EFI_ACCESS_DENIED);
  // For the image handle the binding and both names, for the second handle its binding.
  EXPECT_EQ(platform_.CallsTo("UninstallProtocolInterface").size(), 4u);
  EXPECT_EQ(platform_.OutstandingBlocks(), 0u);
}

TEST_F(UnloadTest, AFailedHandleListIsReportedAndNothingElseHappens) {
  platform_.Fail("LocateHandleBuffer", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(UnloadDriverModelImage(image_), EFI_OUT_OF_RESOURCES);
  // The log holds the one failed call: no disconnect, no uninstall, and no FreePool either, as no
  // buffer was handed out.
  ASSERT_EQ(platform_.Calls().size(), 1u);
  EXPECT_EQ(platform_.Calls()[0].service, "LocateHandleBuffer");
  EXPECT_TRUE(platform_.Has(image_, EFI_DRIVER_BINDING_PROTOCOL_GUID));
}

TEST_F(UnloadTest, AnImageWithoutBindingsOnlyListsAndFrees) {
  // No binding record names this handle as its image, so nothing matches. The single FreePool
  // below returns the handle array.
  EXPECT_EQ(UnloadDriverModelImage(controllerA_), EFI_SUCCESS);
  EXPECT_TRUE(Disconnects().empty());
  EXPECT_TRUE(platform_.CallsTo("UninstallProtocolInterface").empty());
  EXPECT_EQ(platform_.CallsTo("FreePool").size(), 1u);
  EXPECT_EQ(platform_.OutstandingBlocks(), 0u);
}

}  // namespace
