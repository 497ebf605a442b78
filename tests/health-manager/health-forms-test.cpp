// The manager's start-up and its two form sets: the packages it registers, the list
// written between the labels for each status, the configuration list, and the search
// for a driver's own configuration form set.
#include <gtest/gtest.h>

#include <cstring>

#include "health-fixture.h"
#include "health-manager/health-packages.h"
#include "host/hii/hii-database.h"
#include "support/memory.h"
#include "support/platform-binding.h"

namespace vesk::test {
namespace {

TEST(HealthEntry, InstallsTheFormHandleAndRegistersTheThreeBlocks) {
  HealthHarness h;
  ASSERT_EQ(h.Start(), EFI_SUCCESS);
  ASSERT_NE(HealthHiiHandle, nullptr);
  EFI_HANDLE form = h.hii->Database().DriverHandle(HealthHiiHandle);
  ASSERT_NE(form, nullptr);
  EXPECT_NE(form, h.image) << "a new handle, not the image's";
  EXPECT_EQ(h.platform.GetInterface(form, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID), &HealthConfigAccess);
  auto *path = static_cast<const uint8_t *>(h.platform.GetInterface(form, EFI_DEVICE_PATH_PROTOCOL_GUID));
  ASSERT_NE(path, nullptr);
  // The node header is type, subtype and a little-endian length of 20: 4 header bytes plus the
  // 16-byte GUID. The end node therefore starts at path[20].
  const uint8_t vendor[4] = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 0};
  EXPECT_EQ(std::memcmp(path, vendor, 4), 0);
  EXPECT_TRUE(GuidEquals(*reinterpret_cast<const EFI_GUID *>(path + 4), HEALTH_MANAGER_GUID));
  EXPECT_EQ(path[20], END_DEVICE_PATH_TYPE);

  EXPECT_TRUE(GuidEquals(h.hii->Database().PackageListGuid(HealthHiiHandle), HEALTH_MANAGER_GUID));
  std::vector<Bytes> forms = h.hii->Database().Packages(HealthHiiHandle, EFI_HII_PACKAGE_FORMS);
  ASSERT_EQ(forms.size(), 2u);
  // These sizes are exact, so a change to the manager's built-in forms or strings has to be
  // matched here.
  EXPECT_EQ(forms[0].size(), 130u);
  EXPECT_EQ(forms[1].size(), 130u);
  std::vector<Bytes> strings = h.StringPackages();
  ASSERT_EQ(strings.size(), 2u);
  EXPECT_EQ(strings[0].size(), 409u);
  EXPECT_EQ(strings[1].size(), 411u);
  EXPECT_EQ(h.String(1, "fr-FR"), u"Français");
  // String 4 exists in English but is empty, while French has no such string. The two results
  // differ because String keeps an empty text apart from a missing one.
  EXPECT_EQ(h.String(4, "en-US"), u"");
  EXPECT_EQ(h.String(4, "fr-FR"), std::nullopt);
  // Nothing is asked or listed before a form opens.
  EXPECT_EQ(HealthCount, 0u);
  EXPECT_TRUE(h.ListEntries(FULL_LIST_FORMSET_GUID).empty());
}

// Builds the platform directly, since the harness would install HII services. That also means the
// resets the harness normally does have to be made by hand, before and after.
TEST(HealthEntry, WithoutHiiServicesTheImageStillStarts) {
  vesk::host::Platform platform;
  ResetPlatformBinding();
  ResetHealthManagerState();
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(platform.RegisterHostImage(HealthManagerEntry, &image), EFI_SUCCESS);
  EXPECT_EQ(platform.StartImage(image), EFI_SUCCESS);
  // The entry still reports success, but no package list was registered.
  EXPECT_EQ(HealthHiiHandle, nullptr);
  ResetPlatformBinding();
  ResetHealthManagerState();
}

TEST(HealthForm, EachStatusGetsItsEntryKindAndActionsCarryTheirTableIndex) {
  HealthHarness h;
  // Seven records: statuses 0 to 5 in controller order, then a second repair.
  std::vector<HealthControllerConfig> controllers;
  // The low digit of the pci value equals the status, so record i is titled "Controller i". The
  // extra repair controller at 0x16 continues the sequence as record 6, which lets the title check
  // below use the loop index.
  for (UINT32 s = 0; s <= 5; ++s) {
    controllers.push_back(
        ControllerAnswering(static_cast<uint8_t>(0x10 + s), static_cast<EFI_DRIVER_HEALTH_STATUS>(s)));
  }
  controllers.push_back(ControllerAnswering(0x16, EfiDriverHealthStatusRepairRequired));
  HealthDriver &driver = h.AddDriver(NamedDriver(1, u"Driver", controllers));
  ASSERT_EQ(h.Start(), EFI_SUCCESS);
  ASSERT_EQ(h.Open(), EFI_SUCCESS);
  ASSERT_EQ(HealthCount, 7u);

  std::vector<Entry> list = h.ListEntries(FULL_LIST_FORMSET_GUID);
  ASSERT_EQ(list.size(), 7u);
  // Expected opcode and size by record. Healthy and failed only inform, so they are text. Repair,
  // reconnect and reboot are actions, and configuration required is a reference to another form
  // set.
  const struct {
    uint8_t code;
    size_t size;
  } kinds[] = {{EFI_IFR_TEXT_OP, 8},    {EFI_IFR_ACTION_OP, 15}, {EFI_IFR_REF_OP, 35},   {EFI_IFR_TEXT_OP, 8},
               {EFI_IFR_ACTION_OP, 15}, {EFI_IFR_ACTION_OP, 15}, {EFI_IFR_ACTION_OP, 15}};
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(list[i].code(), kinds[i].code);
    EXPECT_EQ(list[i].size(), kinds[i].size);
    // An opcode with the scope bit set would need a matching end opcode, and none is written
    // between the labels.
    EXPECT_EQ(list[i].bytes[1] & EFI_IFR_SCOPE_BIT, 0) << "no entry opens a scope";
    const std::string title = Narrow(h.String(list[i].At16(2)).value_or(u""));
    EXPECT_EQ(title, "Driver    Controller " + std::to_string(i));
    // Each record's title is stored first and its detail right after it.
    const EFI_STRING_ID detail = list[i].At16(list[i].code() == EFI_IFR_TEXT_OP ? 6 : 4);
    // The detail id is read from offset 6 in a text entry, where it is the second text, and from
    // offset 4 in the others, where it is the help.
    EXPECT_EQ(detail, list[i].At16(2) + 1);
  }
  // Text: prompt = title, help 0, second text = detail.
  EXPECT_EQ(list[0].At16(4), 0);
  EXPECT_EQ(h.String(list[0].At16(6)), u"Healthy.\r\n");
  EXPECT_EQ(h.String(list[3].At16(6)), u"Failed.\r\n");
  // Actions: question id = table index + 3, callback flag, help = detail.
  for (size_t i : {1, 4, 5, 6}) {
    // Record 1 gets question 4 and record 6 gets question 9. Text and reference records still use
    // up an index, so the ids skip numbers: 4, 7, 8, 9.
    EXPECT_EQ(list[i].At16(6), i + 3);
    EXPECT_EQ(list[i].bytes[12], EFI_IFR_FLAG_CALLBACK);
    EXPECT_EQ(list[i].At16(13), 0);
  }
  EXPECT_EQ(h.String(list[4].At16(4)), u"Reconnect Required.\r\n");
  // The cross-reference: the driver's own form set, found by the path of the handle that
  // registered it; no question, form or target.
  const Entry &ref = list[2];
  EXPECT_EQ(ref.At16(6), 0);
  EXPECT_EQ(ref.bytes[12], 0);
  EXPECT_EQ(ref.At16(13), 0);
  EXPECT_EQ(ref.At16(15), 0);
  // The form set GUID fills bytes 17 to 32, and the string id of the device path text follows at
  // 33, which makes the 35 bytes.
  EXPECT_TRUE(GuidEquals(ref.GuidAt(17), driver.FormSetGuid()));
  EXPECT_EQ(Narrow(h.String(ref.At16(33)).value_or(u"")), "VenHw(5E1C7A9D-3B2F-4C61-9A0E-712D44B81F60,01)");
  EXPECT_EQ(h.String(ref.At16(4)), u"Configuration Required.\r\n");
  // The configuration list was left alone.
  EXPECT_TRUE(h.ListEntries(CONFIG_LIST_FORMSET_GUID).empty());
}

TEST(HealthForm, ConfigurationListShowsOnlyConfigurationRequiredRecords) {
  HealthHarness h;
  // Only the middle controller needs configuration, so the repair and reboot records around it
  // must be left out of the list.
  HealthDriverConfig withPath = NamedDriver(1, u"One",
                                            {ControllerAnswering(0x10, EfiDriverHealthStatusRepairRequired),
                                             ControllerAnswering(0x11, EfiDriverHealthStatusConfigurationRequired),
                                             ControllerAnswering(0x12, EfiDriverHealthStatusRebootRequired)});
  HealthDriver &one = h.AddDriver(withPath);
  // A driver handle without a device path: the reference can only name the form set.
  HealthDriverConfig noPath =
      NamedDriver(2, u"Two", {ControllerAnswering(0x13, EfiDriverHealthStatusConfigurationRequired)});
  noPath.driverDevicePath = false;
  HealthDriver &two = h.AddDriver(noPath);
  ASSERT_EQ(h.Start(), EFI_SUCCESS);
  ASSERT_EQ(h.Open(/*configOnly=*/true), EFI_SUCCESS);
  std::vector<Entry> list = h.ListEntries(CONFIG_LIST_FORMSET_GUID);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].size(), 35u);
  EXPECT_TRUE(GuidEquals(list[0].GuidAt(17), one.FormSetGuid()));
  EXPECT_EQ(Narrow(h.String(list[0].At16(2)).value_or(u"")), "One    Controller 1");
  // Two bytes shorter than the entry above, because there is no device path string id at the end.
  // The form set GUID keeps its offset.
  EXPECT_EQ(list[1].size(), 33u);
  EXPECT_TRUE(GuidEquals(list[1].GuidAt(17), two.FormSetGuid()));
  EXPECT_TRUE(h.ListEntries(FULL_LIST_FORMSET_GUID).empty());
  ASSERT_EQ(h.Close(true), EFI_SUCCESS);
}

TEST(HealthForm, NoHealthInstancesLeaveTheListEmptyAndReopeningReplacesIt) {
  HealthHarness h;
  ASSERT_EQ(h.Start(), EFI_SUCCESS);
  ASSERT_EQ(h.Open(), EFI_SUCCESS);
  EXPECT_TRUE(h.ListEntries(FULL_LIST_FORMSET_GUID).empty());
  ASSERT_EQ(h.Close(), EFI_SUCCESS);

  // The driver arrives after the manager has started and after one open, so it can only be listed
  // if opening a form asks the drivers again.
  h.AddDriver(NamedDriver(1, u"Late", {ControllerAnswering(0x10, EfiDriverHealthStatusFailed)}));
  ASSERT_EQ(h.Open(), EFI_SUCCESS);
  // Opened twice with no close between, so a list that was appended to would hold two entries.
  ASSERT_EQ(h.Open(), EFI_SUCCESS);
  EXPECT_EQ(h.ListEntries(FULL_LIST_FORMSET_GUID).size(), 1u) << "the second open replaced the first list";
}

// An HII database whose export hands out chosen bytes, for the form-set search.
struct ExportDouble {
  EFI_HII_DATABASE_PROTOCOL protocol{};
  // The export function is a plain function pointer with no context argument, so its bytes and
  // status are static. They outlive an instance, and a test that changes the status has to put it
  // back.
  static inline Bytes bytes;
  static inline EFI_STATUS status = EFI_SUCCESS;
  ExportDouble() { protocol.ExportPackageLists = Export; }
  static EFI_STATUS EFIAPI Export(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE, UINTN *size,
                                  EFI_HII_PACKAGE_LIST_HEADER *buffer) {
    if (status != EFI_SUCCESS) return status;
    // Follows the usual UEFI two-call pattern: a short buffer gets the needed size back with
    // EFI_BUFFER_TOO_SMALL, and the caller allocates and calls again.
    if (*size < bytes.size()) {
      *size = bytes.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, bytes.data(), bytes.size());
    *size = bytes.size();
    return EFI_SUCCESS;
  }
};

// Low byte first, the order used in HII packages.
void Append16(Bytes &b, uint16_t v) { b.insert(b.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); }
void AppendGuid(Bytes &b, const EFI_GUID &g) {
  const auto *p = reinterpret_cast<const uint8_t *>(&g);
  b.insert(b.end(), p, p + 16);
}

// A form-set opcode with the given classes (the count byte says `count`).
Bytes FormSetOp(const EFI_GUID &guid, std::vector<EFI_GUID> classes, int count = -1) {
  // The fixed part is 23 bytes: header 2, GUID 16, title 2, help 2 and flags 1. Two classes give
  // 55, or 0xB7 with the scope bit. The length has seven bits, so at most six classes fit.
  Bytes op = {EFI_IFR_FORM_SET_OP, static_cast<uint8_t>((23 + 16 * classes.size()) | EFI_IFR_SCOPE_BIT)};
  AppendGuid(op, guid);
  Append16(op, 1);
  Append16(op, 2);
  // A count other than the default makes the flags disagree with the classes actually appended.
  op.push_back(static_cast<uint8_t>(count < 0 ? classes.size() : count));
  for (const EFI_GUID &c : classes) AppendGuid(op, c);
  return op;
}

Bytes Package(uint8_t type, const Bytes &body, int lengthAdjust = 0) {
  // The length field is 24 bits wide and includes its own 4-byte header. lengthAdjust changes only
  // the stated length, not the bytes that follow.
  const size_t length = 4 + body.size() + lengthAdjust;
  Bytes p = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16), type};
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

Bytes List(const std::vector<Bytes> &packages, int lengthAdjust = 0) {
  // The list header is 20 bytes: a GUID, left zero here, and a 32-bit length at offset 16.
  Bytes list(20, 0);
  for (const Bytes &p : packages) list.insert(list.end(), p.begin(), p.end());
  list.insert(list.end(), {4, 0, 0, EFI_HII_PACKAGE_END});
  // The stated length covers the header and the end package. As in Package, the adjustment
  // falsifies the number and leaves the bytes alone.
  const uint32_t length = static_cast<uint32_t>(list.size() + lengthAdjust);
  std::memcpy(list.data() + 16, &length, 4);
  return list;
}

TEST(FindHealthFormSet, FirstDriverHealthFormSetWinsAndDamagedListsEndTheWalk) {
  HealthHarness h;
  ASSERT_EQ(h.Start(), EFI_SUCCESS);
  ExportDouble fake;
  // Swapped in after Start, so the manager registers its packages with the real database and only
  // the search sees the double.
  HealthHiiDatabase = &fake.protocol;
  const EFI_GUID a = {0xA, 0, 0, {0}}, b = {0xB, 0, 0, {0}};
  const EFI_GUID health = EFI_HII_DRIVER_HEALTH_FORMSET_GUID, setup = EFI_HII_PLATFORM_SETUP_FORMSET_GUID;
  const Bytes end = {EFI_IFR_END_OP, 2};
  // Joins the opcodes into the body of a single forms package.
  auto forms = [&](std::vector<Bytes> ops) {
    Bytes body;
    for (const Bytes &op : ops) body.insert(body.end(), op.begin(), op.end());
    return Package(EFI_HII_PACKAGE_FORMS, body);
  };
  const Bytes strings = Package(EFI_HII_PACKAGE_STRINGS, Bytes(40, 0));
  Bytes zeroLength = FormSetOp(a, {health});
  // The bytes of the opcode stay in place, only its length becomes 0. A walk that advanced by it
  // would never end, so the search must stop before it reaches the valid form set behind it.
  zeroLength[1] = 0;
  Bytes overrun = FormSetOp(a, {health});
  // States 127 bytes where the opcode has 39, which runs past the end of its package.
  overrun[1] = 0x7F;
  // Each damaged case has a health class in reach of a careless walk, apart from the one whose
  // count is too large: it claims 3 classes, 71 bytes, in a 39-byte opcode. Flags 0x05 count one
  // class, so the health class in second place is ignored, and 0xFC counts none. Adjusting an
  // empty package by -4 states a length of 0. The cut list is 111 bytes stated as 51, which ends
  // inside the strings package.
  struct Case {
    const char *what;
    Bytes list;
    EFI_STATUS expected;
    EFI_GUID found;
  } cases[] = {
      {"class among others, after a strings package",
       List({strings, forms({FormSetOp(a, {setup}), end, FormSetOp(b, {setup, health}), end})}), EFI_SUCCESS, b},
      {"first form set in package order", List({forms({FormSetOp(a, {health}), end}), forms({FormSetOp(b, {health})})}),
       EFI_SUCCESS, a},
      {"no form set of the class", List({forms({FormSetOp(a, {setup}), end})}), EFI_NOT_FOUND, {}},
      {"class count beyond the opcode", List({forms({FormSetOp(a, {setup}, 3)})}), EFI_NOT_FOUND, {}},
      // Only the low two bits of the flags count classes; the others are reserved.
      {"reserved flag bits", List({forms({FormSetOp(a, {setup, health}, 0x05)})}), EFI_NOT_FOUND, {}},
      {"reserved flag bits, no class", List({forms({FormSetOp(a, {health}, 0xFC)})}), EFI_NOT_FOUND, {}},
      {"zero opcode length", List({forms({zeroLength, FormSetOp(b, {health})})}), EFI_NOT_FOUND, {}},
      {"opcode past its package", List({forms({overrun})}), EFI_NOT_FOUND, {}},
      {"package past the list", List({Package(EFI_HII_PACKAGE_FORMS, FormSetOp(a, {health}), 200)}), EFI_NOT_FOUND, {}},
      {"zero package length",
       List({Package(EFI_HII_PACKAGE_STRINGS, {}, -4), forms({FormSetOp(a, {health})})}),
       EFI_NOT_FOUND,
       {}},
      {"list length beyond the export", List({forms({FormSetOp(a, {health})})}, 4096), EFI_SUCCESS, a},
      {"list length cutting the packages", List({strings, forms({FormSetOp(a, {health})})}, -60), EFI_NOT_FOUND, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ExportDouble::bytes = c.list;
    // A recognisable pattern, so the check below can tell that a failed search did not write to
    // the output.
    const EFI_GUID untouched = {0x55555555, 0x5555, 0x5555, {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
    EFI_GUID guid = untouched;
    const size_t blocks = h.Blocks();
    // The double ignores the handle, but it must not be null, which the search answers with not
    // found by itself.
    EXPECT_EQ(FindHealthFormSet(reinterpret_cast<EFI_HII_HANDLE>(1), &guid), c.expected);
    EXPECT_TRUE(GuidEquals(guid, c.expected == EFI_SUCCESS ? c.found : untouched));
    // The buffer taken for the export has to be returned on every outcome, including the damaged
    // lists.
    EXPECT_EQ(h.Blocks(), blocks);
  }
  // Now the export itself fails, before any size is reported.
  ExportDouble::status = EFI_NOT_FOUND;
  EFI_GUID guid{};
  EXPECT_EQ(FindHealthFormSet(reinterpret_cast<EFI_HII_HANDLE>(1), &guid), EFI_NOT_FOUND);
  ExportDouble::status = EFI_SUCCESS;
}

// A null handle would export every package list and find some other driver's form set.
TEST(FindHealthFormSet, ANullHandleFindsNothing) {
  HealthHarness h;
  h.AddDriver(NamedDriver(1, u"Driver", {ControllerAnswering(0x10, EfiDriverHealthStatusConfigurationRequired)}));
  ASSERT_EQ(h.Start(), EFI_SUCCESS);
  EFI_GUID guid{};
  // Shows that the search succeeds with the driver's own handle, so the failure below comes from
  // the null handle and not from an empty database.
  ASSERT_EQ(FindHealthFormSet(h.drivers[0]->PackageList(), &guid), EFI_SUCCESS);
  const EFI_GUID untouched = {0x55555555, 0x5555, 0x5555, {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
  guid = untouched;
  const size_t blocks = h.Blocks();
  EXPECT_EQ(FindHealthFormSet(nullptr, &guid), EFI_NOT_FOUND);
  EXPECT_TRUE(GuidEquals(guid, untouched));
  EXPECT_EQ(h.Blocks(), blocks);
}

TEST(HealthForm, ACrossReferenceWithoutADriverHealthFormSetNamesTheClass) {
  HealthHarness h;
  HealthDriver &driver =
      h.AddDriver(NamedDriver(1, u"Driver", {ControllerAnswering(0x10, EfiDriverHealthStatusConfigurationRequired)}));
  // Replace the driver's forms with a form set of the setup class only.
  Bytes op = FormSetOp(driver.FormSetGuid(), {EFI_HII_PLATFORM_SETUP_FORMSET_GUID});
  // Closes the scope that the form set opcode opened.
  op.insert(op.end(), {EFI_IFR_END_OP, 2});
  Bytes list = List({Package(EFI_HII_PACKAGE_FORMS, op)});
  EFI_HII_DATABASE_PROTOCOL *db = h.hii->Database().Protocol();
  // Updating in place keeps the driver's package list handle, so the handle it reports with its
  // health still leads to the new forms.
  ASSERT_EQ(
      db->UpdatePackageList(db, driver.PackageList(), reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(list.data())),
      EFI_SUCCESS);
  ASSERT_EQ(h.Start(), EFI_SUCCESS);
  ASSERT_EQ(h.Open(), EFI_SUCCESS);
  std::vector<Entry> entries = h.ListEntries(FULL_LIST_FORMSET_GUID);
  // The record is still listed although the search found nothing.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].code(), EFI_IFR_REF_OP);
  // The reference falls back to the class GUID. The setup form set reuses the driver's own GUID,
  // so taking the first form set regardless of class would fail here.
  EXPECT_TRUE(GuidEquals(entries[0].GuidAt(17), EFI_HII_DRIVER_HEALTH_FORMSET_GUID));
}

}  // namespace
}  // namespace vesk::test
