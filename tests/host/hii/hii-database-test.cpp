// The HII database as drivers call it: registration, export, update, listing, removal.
#include <gtest/gtest.h>

#include <cstring>

#include "hii-fixture.h"

namespace vesk::test {
namespace {

// Calls the HII database through its protocol table and checks status codes, exported bytes and
// handles. GoogleTest builds a new fixture for each test, so a test starts with its own platform,
// installed services and a database without lists. Package lists come from the byte builders, and
// content checks compare an export with a list made by the same builders, so a wrong order, length
// or byte shows up as a difference. Change counts and live handles are read from the host class
// directly. NotifyLog gathers callback results in static fields, which outlive a single test.
class HiiDatabaseTest : public ::testing::Test {
 protected:
  HiiPlatform hii;
  // Must stay below hii: members are initialised in declaration order, and this one copies a
  // pointer out of it.
  const EFI_HII_DATABASE_PROTOCOL *db = hii.db;
};

TEST_F(HiiDatabaseTest, ExportGivesHeaderPackagesAndEndFromAKeptCopy) {
  Bytes forms = FormsPackage(7);
  Bytes strings = SimpleStrings("en-US", {u"Title"});
  Bytes list = PackageList(kListGuid, {forms, strings});
  EFI_HII_HANDLE handle = hii.Register(list);
  ASSERT_NE(handle, nullptr);
  std::fill(list.begin(), list.end(), 0xCC);  // the database must not read the caller's buffer later

  Bytes exported = hii.Export(handle);
  // The expected list is built again from the untouched packages, because the registered buffer
  // now holds only 0xCC.
  EXPECT_EQ(exported, PackageList(kListGuid, {forms, strings}));
  ASSERT_GE(exported.size(), 4u);
  // An end package is a bare header: a three-byte little-endian length of 4, then type 0xDF.
  EXPECT_EQ(Bytes(exported.end() - 4, exported.end()), (Bytes{0x04, 0x00, 0x00, 0xDF}));
}

TEST_F(HiiDatabaseTest, DriverHandleGetsADevicePathPackageAndIsReported) {
  Bytes path = VendorPath(kOtherGuid);
  EFI_HANDLE driver = nullptr;
  // The path bytes must be on a handle before registration, since the database is given only the
  // handle and takes the path from there.
  ASSERT_EQ(hii.platform.CreateDeviceHandle(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()), &driver),
            EFI_SUCCESS);
  Bytes forms = FormsPackage(1);
  EFI_HII_HANDLE handle = hii.Register(PackageList(kListGuid, {forms}), driver);

  // The added package carries the 24 path bytes (a 20-byte vendor node and a 4-byte end node) and
  // sits after the driver's own packages, just before the end package.
  EXPECT_EQ(hii.Export(handle), PackageList(kListGuid, {forms, Package(EFI_HII_PACKAGE_DEVICE_PATH, path)}));
  EFI_HANDLE reported = nullptr;
  EXPECT_EQ(db->GetPackageListHandle(db, handle, &reported), EFI_SUCCESS);
  EXPECT_EQ(reported, driver);
  // A handle that was never issued gives EFI_INVALID_PARAMETER here, while update, export and
  // removal answer EFI_NOT_FOUND for an unknown handle.
  EXPECT_EQ(db->GetPackageListHandle(db, reinterpret_cast<EFI_HII_HANDLE>(0x1234), &reported), EFI_INVALID_PARAMETER);
  EXPECT_EQ(db->GetPackageListHandle(db, handle, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(HiiDatabaseTest, UpdateReplacesOnlyTheKindsItCarries) {
  Bytes formsA = FormsPackage(1), formsB = FormsPackage(2);
  Bytes en = SimpleStrings("en-US", {u"A"});
  // GUID packages share one type, so the update has to tell them apart by their GUID as well:
  // guidY2 matches guidY and leaves guidX alone.
  Bytes guidX = GuidPackage(kListGuid, {1}), guidY = GuidPackage(kOtherGuid, {2}),
        guidY2 = GuidPackage(kOtherGuid, {3});
  EFI_HII_HANDLE handle = hii.Register(PackageList(kListGuid, {formsA, guidX, en, guidY}));
  // Only growth of the count is checked, not its step, so one update may raise it by more than
  // one.
  uint64_t before = hii.services.Database().ChangeCount(handle);

  Bytes update = PackageList(kListGuid, {formsB, guidY2});
  ASSERT_EQ(db->UpdatePackageList(db, handle, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(update.data())),
            EFI_SUCCESS);
  // Forms replaced in place, the GUID package of the other GUID kept, strings kept.
  EXPECT_EQ(hii.Export(handle), PackageList(kListGuid, {formsB, guidX, en, guidY2}));
  EXPECT_GT(hii.services.Database().ChangeCount(handle), before);

  // The null list is tried with a valid handle, and the unknown handle with a valid list, so each
  // status has a single cause.
  EXPECT_EQ(db->UpdatePackageList(db, handle, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(db->UpdatePackageList(db, reinterpret_cast<EFI_HII_HANDLE>(0x99),
                                  reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(update.data())),
            EFI_NOT_FOUND);
}

TEST_F(HiiDatabaseTest, MalformedListsAreRefused) {
  // The valid list is 61 bytes: a 20-byte header (16 of GUID, 4 of PackageLength), a 37-byte forms
  // package and a 4-byte end package. The first package therefore starts at offset 20.
  Bytes good = PackageList(kListGuid, {FormsPackage(1)});
  struct Case {
    const char *what;
    Bytes list;
  };
  Bytes zeroLength = good;
  // These three bytes are the whole length field; the type at offset 23 stays. A walk that
  // advanced by this length would stand still forever.
  zeroLength[20] = zeroLength[21] = zeroLength[22] = 0;  // first package of length 0
  Bytes pastEnd = good;
  // The low length byte goes from 37 to 255, far beyond the 61 bytes of the list.
  pastEnd[20] = 0xFF;  // first package claims more than the list holds
  Bytes shortList = good;
  std::memset(shortList.data() + 16, 0, 4);
  shortList[16] = 10;  // PackageLength below the header
  Bytes headerCut = good;
  // With 22, only 2 bytes remain after the 20-byte list header, while a package header needs 4.
  // The vector keeps its full size; only the declared length shrinks.
  uint32_t cut = 22;  // a package header cut by PackageLength
  std::memcpy(headerCut.data() + 16, &cut, 4);
  const Case cases[] = {{"zero-length package", zeroLength},
                        {"package past the list", pastEnd},
                        {"list shorter than its header", shortList},
                        {"package header cut off", headerCut}};
  for (const auto &c : cases) {
    EFI_HII_HANDLE handle = nullptr;
    EXPECT_EQ(
        db->NewPackageList(db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(c.list.data()), nullptr, &handle),
        EFI_INVALID_PARAMETER)
        << c.what;
  }
  EFI_HII_HANDLE handle = nullptr;
  EXPECT_EQ(db->NewPackageList(db, nullptr, nullptr, &handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(
      db->NewPackageList(db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(good.data()), nullptr, nullptr),
      EFI_INVALID_PARAMETER);
  // Nothing may stay behind after a refusal. This includes the well-formed list, which was refused
  // only because there was nowhere to return its handle.
  EXPECT_TRUE(hii.services.Database().Handles().empty());
}

TEST_F(HiiDatabaseTest, ListingCountsBytesAndFiltersByType) {
  EFI_HII_HANDLE withForms = hii.Register(PackageList(kListGuid, {FormsPackage(1)}));
  EFI_HII_HANDLE withGuid = hii.Register(PackageList(kOtherGuid, {GuidPackage(kOtherGuid, {})}));

  // Length counts bytes, not handles: a probe with 0 and no buffer reports room for both lists,
  // which the next call then uses as its buffer size.
  UINTN length = 0;
  EXPECT_EQ(db->ListPackageLists(db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &length, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 2 * sizeof(EFI_HII_HANDLE));
  EFI_HII_HANDLE handles[2] = {};
  EXPECT_EQ(db->ListPackageLists(db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &length, handles), EFI_SUCCESS);
  // Handles come back in the order of registration.
  EXPECT_EQ(handles[0], withForms);
  EXPECT_EQ(handles[1], withGuid);

  // Length is both input and output. A successful call leaves the bytes it used, here one handle,
  // so it is set back to the full array before the next query.
  length = sizeof handles;
  EXPECT_EQ(db->ListPackageLists(db, EFI_HII_PACKAGE_FORMS, nullptr, &length, handles), EFI_SUCCESS);
  EXPECT_EQ(length, sizeof(EFI_HII_HANDLE));
  EXPECT_EQ(handles[0], withForms);
  length = sizeof handles;
  EXPECT_EQ(db->ListPackageLists(db, EFI_HII_PACKAGE_TYPE_GUID, &kOtherGuid, &length, handles), EFI_SUCCESS);
  EXPECT_EQ(handles[0], withGuid);
  length = sizeof handles;
  // The first list has kListGuid as its own GUID but holds no GUID package, so the filter must
  // look at packages and not at the list header.
  EXPECT_EQ(db->ListPackageLists(db, EFI_HII_PACKAGE_TYPE_GUID, &kListGuid, &length, handles), EFI_NOT_FOUND);
  EXPECT_EQ(db->ListPackageLists(db, EFI_HII_PACKAGE_STRINGS, nullptr, &length, handles), EFI_NOT_FOUND);

  EXPECT_EQ(db->ListPackageLists(db, EFI_HII_PACKAGE_FORMS, nullptr, nullptr, handles), EFI_INVALID_PARAMETER);
  EXPECT_EQ(db->ListPackageLists(db, EFI_HII_PACKAGE_FORMS, nullptr, &length, nullptr), EFI_INVALID_PARAMETER);
  // Type and GUID have to agree: the GUID type needs a GUID to compare with, and the forms type
  // must come without one.
  EXPECT_EQ(db->ListPackageLists(db, EFI_HII_PACKAGE_TYPE_GUID, nullptr, &length, handles), EFI_INVALID_PARAMETER);
  EXPECT_EQ(db->ListPackageLists(db, EFI_HII_PACKAGE_FORMS, &kListGuid, &length, handles), EFI_INVALID_PARAMETER);
}

TEST_F(HiiDatabaseTest, RemovedListIsGoneAndItsHandleStaysInvalid) {
  EFI_HII_HANDLE first = hii.Register(PackageList(kListGuid, {FormsPackage(1)}));
  ASSERT_EQ(db->RemovePackageList(db, first), EFI_SUCCESS);
  EXPECT_EQ(db->RemovePackageList(db, first), EFI_NOT_FOUND);
  UINTN size = 0;
  // The handle is looked up before the size is judged; a live list would answer this probe with
  // EFI_BUFFER_TOO_SMALL.
  EXPECT_EQ(db->ExportPackageLists(db, first, &size, nullptr), EFI_NOT_FOUND);
  EFI_HII_HANDLE second = hii.Register(PackageList(kListGuid, {FormsPackage(1)}));
  // The content is identical, so only the handle tells the two apart. Reusing the old value would
  // let a stale handle reach the new list.
  EXPECT_NE(second, first);
  EXPECT_FALSE(hii.services.Database().Contains(first));
}

TEST_F(HiiDatabaseTest, ExportingEveryListPutsThemBackToBack) {
  Bytes a = PackageList(kListGuid, {FormsPackage(1)});
  Bytes b = PackageList(kOtherGuid, {SimpleStrings("fr-FR", {u"x"})});
  hii.Register(a);
  hii.Register(b);
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  // A null handle selects every list. Each keeps its own header and end package, in registration
  // order.
  EXPECT_EQ(hii.Export(nullptr), both);
  // A null buffer is accepted only as a probe with size 0; with a nonzero size it is an error.
  UINTN size = 4;
  EXPECT_EQ(db->ExportPackageLists(db, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(db->ExportPackageLists(db, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// The callback signature has no context argument, so the results go to static fields. They keep
// their values between tests, and a test must reset what it counts before it registers the
// callback.
struct NotifyLog {
  static inline int calls = 0;
  static inline UINT8 lastType = 0;
  static inline EFI_HII_DATABASE_NOTIFY_TYPE lastKind = 0;
  static EFI_STATUS EFIAPI Record(UINT8 type, const EFI_GUID *, const EFI_HII_PACKAGE_HEADER *package, EFI_HII_HANDLE,
                                  EFI_HII_DATABASE_NOTIFY_TYPE kind) {
    ++calls;
    lastType = type;
    lastKind = kind;
    // The type passed as an argument must match the one in the header of the package handed over.
    EXPECT_EQ(package->Type, type);
    return EFI_SUCCESS;
  }
};

TEST_F(HiiDatabaseTest, NotificationsReachRegisteredFunctionsUntilUnregistered) {
  NotifyLog::calls = 0;
  EFI_HANDLE key = nullptr;
  ASSERT_EQ(db->RegisterPackageNotify(db, EFI_HII_PACKAGE_FORMS, nullptr, NotifyLog::Record,
                                      EFI_HII_DATABASE_NOTIFY_NEW_PACK | EFI_HII_DATABASE_NOTIFY_REMOVE_PACK, &key),
            EFI_SUCCESS);
  // The list holds a forms and a strings package, but the registration names only forms, so one
  // call is expected and not two.
  EFI_HII_HANDLE handle = hii.Register(PackageList(kListGuid, {FormsPackage(1), SimpleStrings("en-US", {u"a"})}));
  EXPECT_EQ(NotifyLog::calls, 1);
  EXPECT_EQ(NotifyLog::lastKind, EFI_HII_DATABASE_NOTIFY_NEW_PACK);
  ASSERT_EQ(db->RemovePackageList(db, handle), EFI_SUCCESS);
  EXPECT_EQ(NotifyLog::calls, 2);
  EXPECT_EQ(NotifyLog::lastKind, EFI_HII_DATABASE_NOTIFY_REMOVE_PACK);

  EXPECT_EQ(db->UnregisterPackageNotify(db, key), EFI_SUCCESS);
  EXPECT_EQ(db->UnregisterPackageNotify(db, key), EFI_NOT_FOUND);
  // A matching list is added once more to show that the count stays at 2 after unregistering.
  hii.Register(PackageList(kListGuid, {FormsPackage(1)}));
  EXPECT_EQ(NotifyLog::calls, 2);

  // Three refusals: an empty event mask, the GUID type without a GUID, and no place to return the
  // notify handle.
  EXPECT_EQ(db->RegisterPackageNotify(db, EFI_HII_PACKAGE_FORMS, nullptr, NotifyLog::Record, 0, &key),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(db->RegisterPackageNotify(db, EFI_HII_PACKAGE_TYPE_GUID, nullptr, NotifyLog::Record,
                                      EFI_HII_DATABASE_NOTIFY_NEW_PACK, &key),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(db->RegisterPackageNotify(db, EFI_HII_PACKAGE_FORMS, nullptr, NotifyLog::Record,
                                      EFI_HII_DATABASE_NOTIFY_NEW_PACK, nullptr),
            EFI_INVALID_PARAMETER);
}

TEST_F(HiiDatabaseTest, ServicesAreFoundThroughTheHandleDatabase) {
  // One handle must carry all three protocols, and each lookup must give the very pointer the
  // fixture took from the service object, not an equal copy.
  EXPECT_EQ(hii.platform.GetInterface(hii.services.Handle(), EFI_HII_DATABASE_PROTOCOL_GUID), db);
  EXPECT_EQ(hii.platform.GetInterface(hii.services.Handle(), EFI_HII_STRING_PROTOCOL_GUID), hii.strings);
  EXPECT_EQ(hii.platform.GetInterface(hii.services.Handle(), EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID), hii.routing);
}

}  // namespace
}  // namespace vesk::test
