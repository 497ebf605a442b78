// Storage headers, request matching and block requests on the simulated platform.
#include "support/config-strings.h"

#include <gtest/gtest.h>

#include <string>

#include "config-fixture.h"
#include "support/memory.h"

namespace {

using vesk::test::ConfigPlatform;
using vesk::test::kLetterGuid;
using vesk::test::kVlanFormSetGuid;
using vesk::test::kVlanStorageName;
using vesk::test::PoolString;
using vesk::test::Text;

// The first three GUID fields are written in memory order, so 0xD79DF6B0 becomes b0f69dd7 and
// 0xEF44 becomes 44ef. Each character of the name is four digits, "V" being 0056. PATH is last and
// empty, so tests can append path digits or further elements directly.
constexpr char16_t kVlanHeader[] =
    u"GUID=b0f69dd744efbd43979743e93bcf5fa8&NAME=0056006c0061006e004e00760044006100740061&PATH=";

// No hex letter after an "=" may be upper case; the keys keep theirs.
bool ValuesAreLowerCase(const std::u16string &text) {
  // Set by "=" and cleared by "&", so keys such as GUID are passed over. Any capital letter in a
  // value fails, not only A to F.
  bool inValue = false;
  for (char16_t c : text) {
    if (c == u'=')
      inValue = true;
    else if (c == u'&')
      inValue = false;
    else if (inValue && c >= u'A' && c <= u'Z')
      return false;
  }
  return true;
}

class ConfigHeaderTest : public testing::Test {
 protected:
  ConfigPlatform env_;
};

TEST_F(ConfigHeaderTest, HeadersWithoutHandleEndInAnEmptyPath) {
  struct Case {
    const EFI_GUID *guid;
    const char16_t *name;
    const char16_t *expected;
  } cases[] = {
      {&kVlanFormSetGuid, kVlanStorageName, kVlanHeader},
      // Data1..Data3 in their little-endian byte order; every letter lowered.
      {&kLetterGuid,
       u"\xABCD"
       u"Z",
       u"GUID=abefcdabefcdcefabadcafeedeadbeef&NAME=abcd005a&PATH="},
      {&kLetterGuid, u"", u"GUID=abefcdabefcdcefabadcafeedeadbeef&NAME=&PATH="},
  };
  for (const Case &c : cases) {
    PoolString header(BuildConfigHdr(c.guid, c.name, nullptr));
    ASSERT_NE(header.text, nullptr);
    EXPECT_EQ(Text(header.text), std::u16string(c.expected));
    EXPECT_TRUE(ValuesAreLowerCase(header.text));
  }
}

TEST_F(ConfigHeaderTest, PathCarriesTheWholeDevicePathOfTheHandle) {
  // The expected path is the handle's 24 bytes as 48 digits in memory order. The node length 20 is
  // 0x0014, low byte first, hence 1400 after the type and subtype 0104. The end node is included.
  EFI_HANDLE driver = env_.DriverHandle(kLetterGuid);
  PoolString header(BuildConfigHdr(&kVlanFormSetGuid, kVlanStorageName, driver));
  ASSERT_NE(header.text, nullptr);
  // Vendor hardware node (type 1, subtype 4, length 20), the GUID, then the end node.
  EXPECT_EQ(Text(header.text), std::u16string(kVlanHeader) + u"01041400abefcdabefcdcefabadcafeedeadbeef7fff0400");
  EXPECT_TRUE(ValuesAreLowerCase(header.text));
}

TEST_F(ConfigHeaderTest, HandleWithoutDevicePathGivesNull) {
  // Only its address is used, as the interface of an arbitrary protocol that gives the handle a
  // reason to exist without a device path. It is static so that the address stays valid until the
  // fixture's platform is destroyed, after the test body.
  static int marker;
  EFI_HANDLE bare = nullptr;
  ASSERT_EQ(env_.platform.InstallProtocol(&bare, kLetterGuid, &marker), EFI_SUCCESS);
  // Counted after the handle has been made, so that the blocks belonging to it are not taken for a
  // leak.
  size_t blocks = env_.platform.TotalOutstandingBlocks();
  EXPECT_EQ(BuildConfigHdr(&kVlanFormSetGuid, kVlanStorageName, bare), nullptr);
  EXPECT_EQ(env_.platform.TotalOutstandingBlocks(), blocks);
}

TEST_F(ConfigHeaderTest, PoolFailureGivesNullWithoutLeak) {
  EFI_HANDLE driver = env_.DriverHandle(kVlanFormSetGuid);
  char16_t *header = nullptr;
  int failures =
      env_.ForEachFailingAllocation([&] { header = BuildConfigHdr(&kVlanFormSetGuid, kVlanStorageName, driver); },
                                    [&](bool failed) {
                                      EXPECT_EQ(header == nullptr, failed);
                                      PoolFree(header);
                                    });
  // The header is built in a single block, so there is one failing run and then the complete one.
  // Another allocation in BuildConfigHdr changes this number.
  EXPECT_EQ(failures, 1);
}

TEST(ConfigSectionTest, ComparesTheTextBetweenTheKeysExactly) {
  struct Case {
    const char16_t *first;
    const char16_t *second;
    bool equal;
  } cases[] = {
      {u"GUID=ab12&NAME=00&PATH=01", u"GUID=ab12&NAME=ff&PATH=", true},
      {u"x&GUID=ab12&NAME=00", u"GUID=ab12&NAME=", true},    // found anywhere
      {u"GUID=ab12&NAME=00", u"GUID=AB12&NAME=00", false},   // letter case matters
      {u"GUID=ab12&NAME=00", u"GUID=ab123&NAME=00", false},  // a longer section
      {u"GUID=ab12&NAME=00", u"GUID=ab1&NAME=00", false},
      {u"GUID=ab12&NAME=00", u"GUID=ab12", false},               // end key missing
      {u"GUID=ab12&NAME=00", u"NAME=00", false},                 // start key missing
      {u"&NAME=GUID=ab12&NAME=00", u"GUID=ab12&NAME=00", true},  // end key looked for after the start key
      {u"GUID=&NAME=", u"GUID=&NAME=00", true},
  };
  // A section runs from the start key up to the end key, and what follows the end key does not
  // count: in the first case both sides are GUID=ab12 although their names differ. A common
  // beginning is not enough, so ab12 against ab123 is unequal, and a key missing on either side
  // also means unequal.
  for (const Case &c : cases) {
    EXPECT_EQ(ConfigSectionEquals(c.first, c.second, u"GUID=", u"&NAME=") != FALSE, c.equal)
        << "between " << testing::PrintToString(std::u16string(c.first)) << " and "
        << testing::PrintToString(std::u16string(c.second));
  }
  // Start key found again at once as the end key: an empty section, equal.
  EXPECT_TRUE(ConfigSectionEquals(u"a&NAME=1", u"&NAME=2", u"&NAME=", u"&NAME="));
}

class RequestMatchTest : public testing::Test {
 protected:
  ConfigPlatform env_;
};

TEST_F(RequestMatchTest, GuidAndNameDecideAndPathIsIgnored) {
  // Built with a real handle, so this request has a filled PATH, while the match is made from GUID
  // and name alone.
  PoolString own(BuildConfigHdr(&kVlanFormSetGuid, kVlanStorageName, env_.DriverHandle(kVlanFormSetGuid)));
  ASSERT_NE(own.text, nullptr);
  std::u16string vlan = kVlanHeader;
  struct Case {
    std::u16string request;
    bool matches;
  } cases[] = {
      {std::u16string(own.text) + u"&OFFSET=0&WIDTH=2", true},
      {vlan + u"01041400abefcdabefcdcefabadcafeedeadbeef7fff0400&OFFSET=0&WIDTH=2", true},  // another path
      {vlan, true},
      {u"GUID=B0F69DD744EFBD43979743E93BCF5FA8&NAME=0056006c0061006e004e00760044006100740061&PATH=", false},
      {u"GUID=b0f69dd744efbd43979743e93bcf5fa8&NAME=0056006C0061006E004E00760044006100740061&PATH=", false},
      {u"GUID=b0f69dd744efbd43979743e93bcf5fa9&NAME=0056006c0061006e004e00760044006100740061&PATH=", false},
      {u"GUID=b0f69dd744efbd43979743e93bcf5fa8&NAME=0056006c0061006e004e007600440061007400&PATH=", false},
      {u"GUID=b0f69dd744efbd43979743e93bcf5fa8&NAME=0056006c0061006e004e00760044006100740061", false},  // no PATH
      {u"OFFSET=0&WIDTH=2", false},
  };
  // The refused requests each differ in one respect: upper-case digits in the GUID or in the name,
  // a last GUID digit of 9 instead of 8, a name two digits short, or missing keys. PATH is not
  // compared, but its key must be there because it ends the NAME section.
  for (const Case &c : cases) {
    EXPECT_EQ(IsRequestForStorage(c.request.c_str(), &kVlanFormSetGuid, kVlanStorageName) != FALSE, c.matches)
        << testing::PrintToString(c.request);
  }
}

TEST_F(RequestMatchTest, NoReferenceHeaderMeansNoMatch) {
  const std::u16string request = std::u16string(kVlanHeader) + u"&OFFSET=0&WIDTH=2";
  // Starts as TRUE so that the failing run, which comes first, passes only if the call really
  // returns FALSE. The request itself matches, so nothing but the failed allocation can cause
  // that.
  BOOLEAN matched = TRUE;
  int failures = env_.ForEachFailingAllocation(
      [&] { matched = IsRequestForStorage(request.c_str(), &kVlanFormSetGuid, kVlanStorageName); },
      [&](bool failed) { EXPECT_EQ(matched != FALSE, !failed); });
  EXPECT_EQ(failures, 1);
}

class BlockRequestTest : public testing::Test {
 protected:
  ConfigPlatform env_;
};

TEST_F(BlockRequestTest, SizeFollowsAsSixteenUpperCaseDigits) {
  struct Case {
    UINTN size;
    const char16_t *tail;
  } cases[] = {
      {36, u"&OFFSET=0&WIDTH=0000000000000024"},
      {104, u"&OFFSET=0&WIDTH=0000000000000068"},
      {0, u"&OFFSET=0&WIDTH=0000000000000000"},
      {0xFEDCBA9876543210ULL, u"&OFFSET=0&WIDTH=FEDCBA9876543210"},
  };
  // The size is in hexadecimal, so 36 becomes 24 and 104 becomes 68, padded to sixteen digits. The
  // last case uses every digit, which shows that no high half is lost and that letters are upper
  // case here, unlike in the header.
  for (const Case &c : cases) {
    PoolString request(BuildBlockRequest(kVlanHeader, c.size));
    ASSERT_NE(request.text, nullptr);
    EXPECT_EQ(Text(request.text), std::u16string(kVlanHeader) + c.tail);
  }
  // The separator is added even when there is no header in front of it.
  PoolString bare(BuildBlockRequest(u"", 1));
  EXPECT_EQ(Text(bare.text), u"&OFFSET=0&WIDTH=0000000000000001");
}

TEST_F(BlockRequestTest, PoolFailureGivesNullWithoutLeak) {
  char16_t *request = nullptr;
  int failures = env_.ForEachFailingAllocation([&] { request = BuildBlockRequest(PlaceholderConfigHdr, 36); },
                                               [&](bool failed) {
                                                 // The result is null exactly when the allocation
                                                 // failed; a string from the complete run is freed
                                                 // here, before the fixture compares the block
                                                 // counts.
                                                 EXPECT_EQ(request == nullptr, failed);
                                                 PoolFree(request);
                                               });
  EXPECT_EQ(failures, 1);
}

}  // namespace
