// The HII database as drivers call it: registration, export, update, listing, removal.
#include <gtest/gtest.h>

#include <cstring>

#include "hii-fixture.h"

namespace vesk::test {
namespace {

// Tests of the HII database made through its protocol table, so each call has the form a driver
// would use. A test builds package lists byte by byte with the fixture's builders, registers them,
// then compares exported bytes, statuses, change counts or notifications with what it expects. The
// expected bytes come from the same builders, which makes equality checks cover order, lengths and
// the end package together. Every test gets a fresh platform and database, but the notification
// log is static and carries over between tests, so a test that counts calls must first set the
// counter to zero.
class HiiDatabaseTest : public ::testing::Test {
 protected:
  HiiPlatform hii;
  // Initialised from hii, so it must stay declared after it: members are constructed in
  // declaration order.
  const EFI_HII_DATABASE_PROTOCOL *db = hii.db;
};

// Export must rebuild the very bytes that were registered, list GUID and total length included,
// even though the caller's buffer has been overwritten in between.
TEST_F(HiiDatabaseTest, ExportGivesHeaderPackagesAndEndFromAKeptCopy) {
  Bytes forms = FormsPackage(7);
  Bytes strings = SimpleStrings("en-US", {u"Title"});
  Bytes list = PackageList(kListGuid, {forms, strings});
  EFI_HII_HANDLE handle = hii.Register(list);
  ASSERT_NE(handle, nullptr);
  std::fill(list.begin(), list.end(), 0xCC);  // the database must not read the caller's buffer later

  Bytes exported = hii.Export(handle);
  EXPECT_EQ(exported, PackageList(kListGuid, {forms, strings}));
  // Stops the test here if fewer than four bytes came back, because end() - 4 below would then
  // point before the buffer.
  ASSERT_GE(exported.size(), 4u);
  // The end package is a bare header: a 24-bit little-endian length of 4, then the type byte 0xDF.
  EXPECT_EQ(Bytes(exported.end() - 4, exported.end()), (Bytes{0x04, 0x00, 0x00, 0xDF}));
}

// Registering with a driver handle makes the database add a package the caller never supplied,
// built from the device path on that handle. The export is therefore longer than the registered
// list, with the new package placed after the caller's own and before the end package.
TEST_F(HiiDatabaseTest, DriverHandleGetsADevicePathPackageAndIsReported) {
  Bytes path = VendorPath(kOtherGuid);
  EFI_HANDLE driver = nullptr;
  ASSERT_EQ(hii.platform.CreateDeviceHandle(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()), &driver),
            EFI_SUCCESS);
  Bytes forms = FormsPackage(1);
  EFI_HII_HANDLE handle = hii.Register(PackageList(kListGuid, {forms}), driver);

  EXPECT_EQ(hii.Export(handle), PackageList(kListGuid, {forms, Package(EFI_HII_PACKAGE_DEVICE_PATH, path)}));
  EFI_HANDLE reported = nullptr;
  EXPECT_EQ(db->GetPackageListHandle(db, handle, &reported), EFI_SUCCESS);
  EXPECT_EQ(reported, driver);
  // A handle the database never gave out is an invalid parameter for this call, whereas
  // UpdatePackageList and RemovePackageList answer EFI_NOT_FOUND.
  EXPECT_EQ(db->GetPackageListHandle(db, reinterpret_cast<EFI_HII_HANDLE>(0x1234), &reported), EFI_INVALID_PARAMETER);
  EXPECT_EQ(db->GetPackageListHandle(db, handle, nullptr), EFI_INVALID_PARAMETER);
}

// An update matches packages by type, and GUID packages by their GUID as well. The list starts as
// formsA, guidX, en, guidY; an update with formsB and guidY2 swaps the first and last where they
// stand and leaves the two between them alone.
TEST_F(HiiDatabaseTest, UpdateReplacesOnlyTheKindsItCarries) {
  Bytes formsA = FormsPackage(1), formsB = FormsPackage(2);
  Bytes en = SimpleStrings("en-US", {u"A"});
  Bytes guidX = GuidPackage(kListGuid, {1}), guidY = GuidPackage(kOtherGuid, {2}),
        guidY2 = GuidPackage(kOtherGuid, {3});
  EFI_HII_HANDLE handle = hii.Register(PackageList(kListGuid, {formsA, guidX, en, guidY}));
  uint64_t before = hii.services.Database().ChangeCount(handle);

  Bytes update = PackageList(kListGuid, {formsB, guidY2});
  ASSERT_EQ(db->UpdatePackageList(db, handle, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(update.data())),
            EFI_SUCCESS);
  // Forms replaced in place, the GUID package of the other GUID kept, strings kept.
  EXPECT_EQ(hii.Export(handle), PackageList(kListGuid, {formsB, guidX, en, guidY2}));
  // Only growth is checked, not the step, so the test does not depend on how many counts one
  // update adds.
  EXPECT_GT(hii.services.Database().ChangeCount(handle), before);

  EXPECT_EQ(db->UpdatePackageList(db, handle, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(db->UpdatePackageList(db, reinterpret_cast<EFI_HII_HANDLE>(0x99),
                                  reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(update.data())),
            EFI_NOT_FOUND);
}

// Holds what the notify callback saw. The callback is a plain function without a context argument,
// so its results have to go into static members, which outlive each test.
struct NotifyLog {
  static inline int calls = 0;
  static inline UINT8 lastType = 0;
  static inline EFI_HII_DATABASE_NOTIFY_TYPE lastKind = 0;
  // Reads the package header, so it suits only registrations whose events deliver a package. The
  // expectation inside it fails the running test if the type argument and the header disagree.
  static EFI_STATUS EFIAPI Record(UINT8 type, const EFI_GUID *, const EFI_HII_PACKAGE_HEADER *package, EFI_HII_HANDLE,
                                  EFI_HII_DATABASE_NOTIFY_TYPE kind) {
    ++calls;
    lastType = type;
    lastKind = kind;
    EXPECT_EQ(package->Type, type);
    return EFI_SUCCESS;
  }
};

// A list with PackageLength set to `length` (the bytes stay as they are).
Bytes WithLength(Bytes list, uint32_t length) {
  // PackageLength follows the 16-byte list GUID. The list is taken by value, so the caller's copy
  // keeps its true length.
  std::memcpy(list.data() + 16, &length, 4);
  return list;
}

// A forms package around raw IFR bytes.
Bytes Ifr(const Bytes &ops) { return Package(EFI_HII_PACKAGE_FORMS, ops); }

// A form set header opening a scope, no class GUIDs.
Bytes FormSetOpen() {
  // The second byte of an opcode holds the length in its low seven bits and the scope flag in bit
  // 7. The length of 23 counts these two bytes, so the resize adds 21 zeros.
  Bytes ifr{EFI_IFR_FORM_SET_OP, 0x80 | 23};
  ifr.resize(23, 0);
  return ifr;
}

// Joins the pieces without padding, as IFR opcodes follow each other directly.
Bytes Concat(std::vector<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One malformed list and the label printed when a test fails on it. It owns its bytes, so the
// pointer passed to the database stays valid for the whole loop step.
struct RefusedList {
  const char *what;
  Bytes list;
};

// Builds lists that each break one rule and are otherwise well formed, so that a refusal points at
// that rule. The good list is 61 bytes: a 20-byte header, a 37-byte forms package and a 4-byte end
// package.
std::vector<RefusedList> RefusedLists() {
  const Bytes forms = FormsPackage(1);
  const Bytes good = PackageList(kListGuid, {forms});
  const Bytes end{0x04, 0x00, 0x00, EFI_HII_PACKAGE_END};
  const Bytes endOp{EFI_IFR_END_OP, 2};

  // The first package header starts at offset 20 and its length takes three bytes. A walk that
  // trusted a length of 0 would never move forward.
  Bytes zeroLength = good;
  zeroLength[20] = zeroLength[21] = zeroLength[22] = 0;
  // The package now claims 255 bytes inside a list of 61.
  Bytes pastList = good;
  pastList[20] = 0xFF;
  Bytes pastEnd = good;
  pastEnd.resize(good.size() + 8, 0);  // readable, but not the list's
  Bytes noEnd(good.begin(), good.end() - 4);
  // The end package at offset 57 claims 8 bytes and four zeros are added to back the claim, so its
  // length is the only thing wrong.
  Bytes longEnd = good;
  longEnd.insert(longEnd.end(), 4, 0);
  longEnd[good.size() - 4] = 8;

  Bytes hugeHeader = SimpleStrings("en-US", {u"a"});
  hugeHeader[4] = 0xFF, hugeHeader[5] = 0xFF;  // HdrSize 0xFFFF
  // Sets StringInfoOffset to 0xF0F0, far beyond this small package.
  Bytes infoPast = SimpleStrings("en-US", {u"a"});
  infoPast[8] = 0xF0, infoPast[9] = 0xF0;
  Bytes unterminated = SimpleStrings("en-US", {u"a"});
  unterminated[46 + 5] = 'x';  // the tag's NUL, the last byte of the header
  Bytes oddTag = SimpleStrings("en;US", {u"a"});

  // Dropping the last four bytes removes the end node, while Package still writes a header length
  // that fits what remains.
  Bytes vendorPath = VendorPath(kOtherGuid);
  Bytes pathNoEnd = Package(EFI_HII_PACKAGE_DEVICE_PATH, Bytes(vendorPath.begin(), vendorPath.end() - 4));

  // For the cases made with WithLength, 10 is less than the 20-byte list header, 22 leaves two
  // bytes of a four-byte package header, and 59 cuts the end package in half. Damaged packages are
  // wrapped by PackageList afterwards, so the outer lengths agree and only the inner fault is
  // left. The language case puts fr-FR between the two English packages, so comparing neighbours
  // would not find the pair, and the tags differ in letter case. In the garbage IFR, the second
  // byte 0x37 claims 55 bytes where there are 8.
  return {
      {"zero-length package", zeroLength},
      {"package past the list", pastList},
      {"list shorter than its header", WithLength(good, 10)},
      {"package header cut off", WithLength(good, 22)},
      {"header alone", WithLength(Bytes(good.begin(), good.begin() + 20), 20)},
      {"PackageLength 8 bytes past the data", WithLength(pastEnd, static_cast<uint32_t>(pastEnd.size()))},
      {"PackageLength cutting off the end package", WithLength(good, static_cast<uint32_t>(good.size() - 2))},
      {"no end package", WithLength(noEnd, static_cast<uint32_t>(noEnd.size()))},
      {"end package longer than its header", WithLength(longEnd, static_cast<uint32_t>(longEnd.size()))},
      {"package of type 0", PackageList(kListGuid, {Package(EFI_HII_PACKAGE_TYPE_ALL, {})})},
      {"GUID package without a GUID", PackageList(kListGuid, {Package(EFI_HII_PACKAGE_TYPE_GUID, {1, 2})})},
      {"device path without an end node", PackageList(kListGuid, {pathNoEnd})},
      {"string HdrSize 0xFFFF", PackageList(kListGuid, {hugeHeader})},
      {"string blocks past the package", PackageList(kListGuid, {infoPast})},
      {"unterminated language tag", PackageList(kListGuid, {unterminated})},
      {"language tag with a separator", PackageList(kListGuid, {oddTag})},
      {"string package shorter than its header", PackageList(kListGuid, {Package(EFI_HII_PACKAGE_STRINGS, {8})})},
      {"two string packages of one language",
       PackageList(kListGuid,
                   {SimpleStrings("en-US", {u"a"}), SimpleStrings("fr-FR", {u"b"}), SimpleStrings("EN-us", {u"c"})})},
      {"IFR opcode of length 0", PackageList(kListGuid, {Ifr(Concat({FormSetOpen(), {EFI_IFR_FORM_OP, 0}, endOp}))})},
      {"IFR opcode past the package",
       PackageList(kListGuid, {Ifr(Concat({FormSetOpen(), endOp, {EFI_IFR_FORM_SET_OP}}))})},
      {"garbage IFR", PackageList(kListGuid, {Ifr({0x13, 0x37, 0xC0, 0xFF, 0xEE, 0x42, 0x00, 0x00})})},
      {"scope left open", PackageList(kListGuid, {Ifr(FormSetOpen())})},
      {"END with no scope", PackageList(kListGuid, {Ifr(Concat({FormSetOpen(), endOp, endOp}))})},
      {"END opening a scope", PackageList(kListGuid, {Ifr(Concat({FormSetOpen(), {EFI_IFR_END_OP, 0x82}}))})},
      {"form set without its scope", PackageList(kListGuid, {Ifr(Concat({{EFI_IFR_FORM_SET_OP, 23}, Bytes(21, 0)}))})},
  };
}

// Runs every malformed list through both registration and update. Besides the status, it checks
// that nothing is stored and no callback runs, so checking has to finish before any change or
// notification.
TEST_F(HiiDatabaseTest, ListsTheDatabaseCannotWalkAreRefusedAndLeaveNothing) {
  NotifyLog::calls = 0;
  EFI_HANDLE key = nullptr;
  ASSERT_EQ(db->RegisterPackageNotify(db, EFI_HII_PACKAGE_FORMS, nullptr, NotifyLog::Record,
                                      EFI_HII_DATABASE_NOTIFY_NEW_PACK | EFI_HII_DATABASE_NOTIFY_ADD_PACK |
                                          EFI_HII_DATABASE_NOTIFY_REMOVE_PACK,
                                      &key),
            EFI_SUCCESS);
  for (const RefusedList &c : RefusedLists()) {
    EFI_HII_HANDLE handle = nullptr;
    EXPECT_EQ(
        db->NewPackageList(db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(c.list.data()), nullptr, &handle),
        EFI_INVALID_PARAMETER)
        << c.what;
  }
  EXPECT_TRUE(hii.services.Database().Handles().empty());
  EXPECT_EQ(NotifyLog::calls, 0);

  // An update with such a list changes nothing either.
  Bytes original = PackageList(kListGuid, {FormsPackage(3), SimpleStrings("en-US", {u"kept"})});
  EFI_HII_HANDLE handle = hii.Register(original);
  uint64_t changes = hii.services.Database().ChangeCount(handle);
  // Registering the original list sends a notification for its forms package, so the counter is
  // cleared after that call and not before it.
  NotifyLog::calls = 0;
  for (const RefusedList &c : RefusedLists()) {
    EXPECT_EQ(db->UpdatePackageList(db, handle, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(c.list.data())),
              EFI_INVALID_PARAMETER)
        << c.what;
  }
  // Compares the whole export after all the refused updates, which would also reveal a list that
  // was applied in part before being refused.
  EXPECT_EQ(hii.Export(handle), original);
  EXPECT_EQ(hii.services.Database().ChangeCount(handle), changes);
  EXPECT_EQ(NotifyLog::calls, 0);

  EXPECT_EQ(db->NewPackageList(db, nullptr, nullptr, &handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(
      db->NewPackageList(db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(original.data()), nullptr, nullptr),
      EFI_INVALID_PARAMETER);
  EXPECT_EQ(db->UnregisterPackageNotify(db, key), EFI_SUCCESS);
}

// The counterpart of the refused lists: unusual but valid input that checks made too strict would
// reject. Each list must also come back unchanged, padding and unknown opcodes included.
TEST_F(HiiDatabaseTest, ListsAtTheEdgesOfTheChecksAreTaken) {
  const Bytes endOp{EFI_IFR_END_OP, 2};
  // A form set holding a nested scope and an unknown opcode, two form sets in a package,
  // an empty forms package, a string package whose blocks start after a padded header,
  // a device path package, a vendor package of the firmware's own range, and a list of
  // nothing but its end package.
  Bytes padded = StringPackage("fr-FR", Concat({Ucs2Block(u"x"), EndBlock()}));
  // The fixed part is 46 bytes and the tag fr-FR with its NUL takes 6, so the blocks start at
  // offset 52.
  const size_t header = 46 + 6;
  padded.insert(padded.begin() + header, {0xAA, 0xBB});
  // The two added bytes grow the package from 58 to 60, which still fits the lowest length byte,
  // so the other two can stay as they are.
  padded[0] = static_cast<uint8_t>(padded.size());
  padded[8] = static_cast<uint8_t>(header + 2);  // StringInfoOffset past two bytes of padding
  Bytes vendorPath = VendorPath(kOtherGuid);
  // The scopes in the first list must balance: the two END opcodes after the unknown one close the
  // form and then its form set, before the second form set opens.
  const Bytes lists[] = {
      PackageList(kListGuid, {Ifr(Concat({FormSetOpen(),
                                          {EFI_IFR_FORM_OP, 0x86, 1, 0, 1, 0},
                                          {0xF0, 3, 9},
                                          endOp,
                                          endOp,
                                          FormSetOpen(),
                                          endOp}))}),
      PackageList(kListGuid, {Ifr({}), SimpleStrings("en-US", {u"a"}), padded,
                              Package(EFI_HII_PACKAGE_DEVICE_PATH, vendorPath), Package(0xE5, {1, 2, 3})}),
      PackageList(kListGuid, {}),
  };
  for (const Bytes &list : lists) {
    EFI_HII_HANDLE handle = hii.Register(list);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(hii.Export(handle), list);
  }
}

// The length is counted in bytes, not handles, and a successful call sets it to the bytes used. It
// is therefore set back to the full array size before the later filtered queries.
TEST_F(HiiDatabaseTest, ListingCountsBytesAndFiltersByType) {
  EFI_HII_HANDLE withForms = hii.Register(PackageList(kListGuid, {FormsPackage(1)}));
  EFI_HII_HANDLE withGuid = hii.Register(PackageList(kOtherGuid, {GuidPackage(kOtherGuid, {})}));

  UINTN length = 0;
  // A length of 0 with no buffer is a size probe: it fails on purpose and reports the space
  // needed, here two handles.
  EXPECT_EQ(db->ListPackageLists(db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &length, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 2 * sizeof(EFI_HII_HANDLE));
  EFI_HII_HANDLE handles[2] = {};
  EXPECT_EQ(db->ListPackageLists(db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &length, handles), EFI_SUCCESS);
  EXPECT_EQ(handles[0], withForms);
  EXPECT_EQ(handles[1], withGuid);

  length = sizeof handles;
  EXPECT_EQ(db->ListPackageLists(db, EFI_HII_PACKAGE_FORMS, nullptr, &length, handles), EFI_SUCCESS);
  EXPECT_EQ(length, sizeof(EFI_HII_HANDLE));
  EXPECT_EQ(handles[0], withForms);
  length = sizeof handles;
  EXPECT_EQ(db->ListPackageLists(db, EFI_HII_PACKAGE_TYPE_GUID, &kOtherGuid, &length, handles), EFI_SUCCESS);
  EXPECT_EQ(handles[0], withGuid);
  length = sizeof handles;
  // kListGuid names the first list but no GUID package, so finding nothing shows that the filter
  // looks at package GUIDs and not at list GUIDs.
  EXPECT_EQ(db->ListPackageLists(db, EFI_HII_PACKAGE_TYPE_GUID, &kListGuid, &length, handles), EFI_NOT_FOUND);
  EXPECT_EQ(db->ListPackageLists(db, EFI_HII_PACKAGE_STRINGS, nullptr, &length, handles), EFI_NOT_FOUND);

  EXPECT_EQ(db->ListPackageLists(db, EFI_HII_PACKAGE_FORMS, nullptr, nullptr, handles), EFI_INVALID_PARAMETER);
  EXPECT_EQ(db->ListPackageLists(db, EFI_HII_PACKAGE_FORMS, nullptr, &length, nullptr), EFI_INVALID_PARAMETER);
  // A GUID must be given exactly when the type is the GUID type: leaving it out here is refused,
  // and so is adding one to a forms query below.
  EXPECT_EQ(db->ListPackageLists(db, EFI_HII_PACKAGE_TYPE_GUID, nullptr, &length, handles), EFI_INVALID_PARAMETER);
  EXPECT_EQ(db->ListPackageLists(db, EFI_HII_PACKAGE_FORMS, &kListGuid, &length, handles), EFI_INVALID_PARAMETER);
}

// Handle values are not reused straight away. An identical list registered after the removal gets
// a different handle, so a stale one cannot reach the new list.
TEST_F(HiiDatabaseTest, RemovedListIsGoneAndItsHandleStaysInvalid) {
  EFI_HII_HANDLE first = hii.Register(PackageList(kListGuid, {FormsPackage(1)}));
  ASSERT_EQ(db->RemovePackageList(db, first), EFI_SUCCESS);
  EXPECT_EQ(db->RemovePackageList(db, first), EFI_NOT_FOUND);
  UINTN size = 0;
  EXPECT_EQ(db->ExportPackageLists(db, first, &size, nullptr), EFI_NOT_FOUND);
  EFI_HII_HANDLE second = hii.Register(PackageList(kListGuid, {FormsPackage(1)}));
  EXPECT_NE(second, first);
  EXPECT_FALSE(hii.services.Database().Contains(first));
}

// A null handle selects every list. Each keeps its own header and end package, in order of
// registration, with nothing in between.
TEST_F(HiiDatabaseTest, ExportingEveryListPutsThemBackToBack) {
  Bytes a = PackageList(kListGuid, {FormsPackage(1)});
  Bytes b = PackageList(kOtherGuid, {SimpleStrings("fr-FR", {u"x"})});
  hii.Register(a);
  hii.Register(b);
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_EQ(hii.Export(nullptr), both);
  // With a nonzero size, a null buffer is an error and not a size probe; the probe in the
  // fixture's Export passes 0.
  UINTN size = 4;
  EXPECT_EQ(db->ExportPackageLists(db, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(db->ExportPackageLists(db, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// The list holds a forms and a strings package, but the registration asks for forms only, so
// adding the list counts one call and removing it one more.
TEST_F(HiiDatabaseTest, NotificationsReachRegisteredFunctionsUntilUnregistered) {
  NotifyLog::calls = 0;
  EFI_HANDLE key = nullptr;
  ASSERT_EQ(db->RegisterPackageNotify(db, EFI_HII_PACKAGE_FORMS, nullptr, NotifyLog::Record,
                                      EFI_HII_DATABASE_NOTIFY_NEW_PACK | EFI_HII_DATABASE_NOTIFY_REMOVE_PACK, &key),
            EFI_SUCCESS);
  EFI_HII_HANDLE handle = hii.Register(PackageList(kListGuid, {FormsPackage(1), SimpleStrings("en-US", {u"a"})}));
  EXPECT_EQ(NotifyLog::calls, 1);
  EXPECT_EQ(NotifyLog::lastKind, EFI_HII_DATABASE_NOTIFY_NEW_PACK);
  ASSERT_EQ(db->RemovePackageList(db, handle), EFI_SUCCESS);
  EXPECT_EQ(NotifyLog::calls, 2);
  EXPECT_EQ(NotifyLog::lastKind, EFI_HII_DATABASE_NOTIFY_REMOVE_PACK);

  EXPECT_EQ(db->UnregisterPackageNotify(db, key), EFI_SUCCESS);
  EXPECT_EQ(db->UnregisterPackageNotify(db, key), EFI_NOT_FOUND);
  hii.Register(PackageList(kListGuid, {FormsPackage(1)}));
  // The count stays at 2 although another forms package was just registered, which shows that the
  // callback is really detached.
  EXPECT_EQ(NotifyLog::calls, 2);

  // Refused registrations: an event mask of 0, the GUID type without a GUID, and no place to
  // return the key.
  EXPECT_EQ(db->RegisterPackageNotify(db, EFI_HII_PACKAGE_FORMS, nullptr, NotifyLog::Record, 0, &key),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(db->RegisterPackageNotify(db, EFI_HII_PACKAGE_TYPE_GUID, nullptr, NotifyLog::Record,
                                      EFI_HII_DATABASE_NOTIFY_NEW_PACK, &key),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(db->RegisterPackageNotify(db, EFI_HII_PACKAGE_FORMS, nullptr, NotifyLog::Record,
                                      EFI_HII_DATABASE_NOTIFY_NEW_PACK, nullptr),
            EFI_INVALID_PARAMETER);
}

// The statuses of the calls are ignored, since only the faults recorded by the platform matter.
// The level may only be raised step by step, so the allowed TPL_NOTIFY is tried before
// TPL_HIGH_LEVEL.
TEST_F(HiiDatabaseTest, ServicesAreCalledAtMostAtTplNotify) {
  EFI_BOOT_SERVICES *bs = hii.platform.BootServices();
  UINTN length = 0;
  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  db->ListPackageLists(db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &length, nullptr);
  EXPECT_EQ(hii.platform.TakeFaults(), std::vector<std::string>{});
  bs->RaiseTPL(TPL_HIGH_LEVEL);
  db->ListPackageLists(db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &length, nullptr);
  EXPECT_EQ(hii.platform.TakeFaults(),
            std::vector<std::string>{"ListPackageLists called at TPL_HIGH_LEVEL, above TPL_NOTIFY"});
  // The value saved before the first raise undoes both raises at once.
  bs->RestoreTPL(old);
}

// One handle carries all three protocols, and the interfaces found on it must be the same pointers
// the fixture took straight from the services, not copies.
TEST_F(HiiDatabaseTest, ServicesAreFoundThroughTheHandleDatabase) {
  EXPECT_EQ(hii.platform.GetInterface(hii.services.Handle(), EFI_HII_DATABASE_PROTOCOL_GUID), db);
  EXPECT_EQ(hii.platform.GetInterface(hii.services.Handle(), EFI_HII_STRING_PROTOCOL_GUID), hii.strings);
  EXPECT_EQ(hii.platform.GetInterface(hii.services.Handle(), EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID), hii.routing);
}

}  // namespace
}  // namespace vesk::test
