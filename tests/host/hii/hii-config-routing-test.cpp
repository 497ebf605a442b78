// Configuration routing as drivers and the browser call it.
#include <gtest/gtest.h>

#include <cstring>

#include "hii-fixture.h"
#include "host/hii/hii-config-string.h"
#include "tests/doubles/fake-config-access.h"

namespace vesk::test {
namespace {

// Drives the configuration routing protocol through its own function pointers, first on plain
// blocks of bytes and then with a fake driver behind it. The first fixture wraps the two block
// conversions so that tests can compare text and offsets instead of pointers, and it checks after
// each test that no pool block is left over. The second adds a device handle with a fake
// configuration driver, whose static fields set its answers and record what it was handed.
// Expected progress values are positions in the caller's string, so they depend on the exact
// length of the text before them.
constexpr char16_t kPlaceholder[] = u"GUID=00000000000000000000000000000000&NAME=0000&PATH=00";

// The members are set up in the order they stand: the platform first, then its routing protocol,
// then the block count. The count therefore includes whatever the platform itself holds, and
// TearDown sees only what a test left behind.
class ConfigRoutingTest : public ::testing::Test {
 protected:
  HiiPlatform hii;
  const EFI_HII_CONFIG_ROUTING_PROTOCOL *r = hii.routing;
  size_t baseline = hii.platform.OutstandingBlocks(nullptr);

  // BlockToConfig through the protocol; the result text (freed here) or the status.
  EFI_STATUS ToConfig(const std::u16string &request, const Bytes &block, std::u16string *out, size_t *progress) {
    // The difference below is taken from `p` whatever the status, so this helper suits only calls
    // that report progress. Calls with null arguments go to the protocol directly.
    EFI_STRING config = nullptr;
    EFI_STRING p = nullptr;
    EFI_STATUS status = r->BlockToConfig(r, request.c_str(), block.data(), block.size(), &config, &p);
    *progress = static_cast<size_t>(p - request.c_str());
    if (status == EFI_SUCCESS) {
      *out = config;
      EXPECT_EQ(hii.platform.BootServices()->FreePool(config), EFI_SUCCESS);
    }
    return status;
  }

  EFI_STATUS ToBlock(const std::u16string &response, Bytes &block, UINTN *size, size_t *progress) {
    EFI_STRING p = nullptr;
    // An empty block is passed as a null pointer, which lets a test ask for the needed size alone.
    // `size` is both input and output, so callers set it again before each call.
    EFI_STATUS status = r->ConfigToBlock(r, response.c_str(), block.empty() ? nullptr : block.data(), size, &p);
    *progress = static_cast<size_t>(p - response.c_str());
    return status;
  }

  void TearDown() override { EXPECT_EQ(hii.platform.OutstandingBlocks(nullptr), baseline); }
};

TEST_F(ConfigRoutingTest, BlockToConfigEchoesTheRequestAndWritesEachFieldAsANumber) {
  std::u16string header = kPlaceholder;
  Bytes block{0x55, 0xAA, 0x02, 0x07, 0x04, 0x05};
  std::u16string out;
  size_t progress = 0;
  std::u16string request = header + u"&OFFSET=0&WIDTH=2&OFFSET=3&WIDTH=0001";
  ASSERT_EQ(ToConfig(request, block, &out, &progress), EFI_SUCCESS);
  // The value is a little-endian number: bytes 55 AA become aa55. The width is echoed as it was
  // spelled, 0001, while the value has two digits for each byte of the field.
  EXPECT_EQ(out, header + u"&OFFSET=0&WIDTH=2&VALUE=aa55&OFFSET=3&WIDTH=0001&VALUE=07");
  EXPECT_EQ(progress, request.size());

  // A field that ends exactly at the end of the block is inside it.
  Bytes storage(36, 0);
  // Hex 24 is 36, so this is the last byte of the field and its most significant one. Its digits
  // come first, followed by 70 zeros for the other 35 bytes.
  storage[35] = 0xAB;
  request = header + u"&OFFSET=0&WIDTH=0000000000000024";
  ASSERT_EQ(ToConfig(request, storage, &out, &progress), EFI_SUCCESS);
  EXPECT_EQ(out, header + u"&OFFSET=0&WIDTH=0000000000000024&VALUE=ab" + std::u16string(70, u'0'));
}

TEST_F(ConfigRoutingTest, BlockToConfigErrors) {
  std::u16string header = kPlaceholder;
  Bytes block(4, 0);
  struct Case {
    const char *what;
    std::u16string request;
    EFI_STATUS status;
    size_t progress;
  } cases[] = {
      {"field past the block", header + u"&OFFSET=0&WIDTH=1&OFFSET=2&WIDTH=3", EFI_DEVICE_ERROR, 72},
      {"offset past the block", header + u"&OFFSET=ffffffffffffffffff&WIDTH=1", EFI_DEVICE_ERROR, 55},
      {"name that is not a block name", header + u"&OFFSET=0&WIDTH=1&Fred", EFI_INVALID_PARAMETER, 72},
      {"width zero", header + u"&OFFSET=0&WIDTH=0", EFI_INVALID_PARAMETER, 55},
      {"width without digits", header + u"&OFFSET=0&WIDTH=", EFI_INVALID_PARAMETER, 55},
      {"GUID of the wrong length", u"GUID=00&NAME=0000&PATH=00&OFFSET=0&WIDTH=1", EFI_INVALID_PARAMETER, 0},
      {"NAME not in whole characters", u"GUID=00000000000000000000000000000000&NAME=000&PATH=00", EFI_INVALID_PARAMETER,
       37},
  };
  // Progress points at the '&' before the element that failed. The placeholder header is 55
  // characters long and "&OFFSET=0&WIDTH=1" adds 17, so a fault in the first field gives 55 and
  // one in the second gives 72. In the header itself, "GUID=" and 32 digits put the '&' before
  // NAME at 37.
  for (const auto &c : cases) {
    std::u16string out;
    size_t progress = 999;
    EXPECT_EQ(ToConfig(c.request, block, &out, &progress), c.status) << c.what;
    EXPECT_EQ(progress, c.progress) << c.what;
  }
  EFI_STRING config = nullptr, progress = nullptr;
  EXPECT_EQ(r->BlockToConfig(r, nullptr, block.data(), 4, &config, &progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(r->BlockToConfig(r, kPlaceholder, nullptr, 4, &config, &progress), EFI_INVALID_PARAMETER);
  // This compares pointers, not text: progress must be the start of the caller's own string.
  EXPECT_EQ(progress, kPlaceholder);
  EXPECT_EQ(r->BlockToConfig(r, kPlaceholder, block.data(), 4, nullptr, &progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(r->BlockToConfig(r, kPlaceholder, block.data(), 4, &config, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ConfigRoutingTest, ConfigToBlockReadsValuesAsNumbers) {
  // Digit count differs from the width, upper-case digits, no header.
  Bytes block{0, 1, 2, 3, 4, 5};
  // The higher offset comes first on purpose. The size returned is then 3, the highest index
  // written, and not 1, where the field written last ends.
  std::u16string response = u"OFFSET=3&WIDTH=1&VALUE=7&OFFSET=0&WIDTH=2&VALUE=AA55";
  UINTN size = block.size();
  size_t progress = 0;
  ASSERT_EQ(ToBlock(response, block, &size, &progress), EFI_SUCCESS);
  EXPECT_EQ(block, (Bytes{0x55, 0xAA, 2, 7, 4, 5}));
  EXPECT_EQ(progress, response.size());
  EXPECT_EQ(size, 3u);  // index of the last byte written

  // Eight digits for a field of two bytes are accepted because the leading zeros leave a number
  // that fits.
  std::u16string withHeader = std::u16string(kPlaceholder) + u"&OFFSET=4&WIDTH=2&VALUE=0000beef";
  size = block.size();
  ASSERT_EQ(ToBlock(withHeader, block, &size, &progress), EFI_SUCCESS);
  EXPECT_EQ(block, (Bytes{0x55, 0xAA, 2, 7, 0xEF, 0xBE}));
}

TEST_F(ConfigRoutingTest, ConfigToBlockChecksEveryFieldBeforeWriting) {
  Bytes block(4, 0x11);
  UINTN size = block.size();
  size_t progress = 0;
  // The first field fits, but the second ends at 3 + 2 = 5 in a block of 4. The size needed comes
  // back and even the first field stays unwritten.
  std::u16string tooBig = u"OFFSET=0&WIDTH=1&VALUE=22&OFFSET=3&WIDTH=2&VALUE=3333";
  EXPECT_EQ(ToBlock(tooBig, block, &size, &progress), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(block, Bytes(4, 0x11));

  Bytes none;
  size = 0;
  EXPECT_EQ(ToBlock(u"OFFSET=2&WIDTH=8&VALUE=1", none, &size, &progress), EFI_BUFFER_TOO_SMALL);
  // The size needed is the end of the field, 2 + 8, and it is reported although there is no block
  // to write to.
  EXPECT_EQ(size, 10u);

  // A bad element stops the walk; the fields before it are written.
  size = block.size();
  std::u16string bad = u"OFFSET=0&WIDTH=1&VALUE=22&OFFSET=1&WIDTH=1&VALUE=123&OFFSET=2&WIDTH=1&VALUE=44";
  // Hex 123 does not fit one byte. The first element takes 25 characters, so progress 25 is the
  // '&' that opens the second element, in front of its OFFSET.
  EXPECT_EQ(ToBlock(bad, block, &size, &progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(progress, 25u);  // the '&' before the value that does not fit its field
  EXPECT_EQ(block, (Bytes{0x22, 0x11, 0x11, 0x11}));

  // In the fourth text the offset plus the width wraps round 64 bits to 1, which must not pass for
  // a field inside the block.
  const char16_t *malformed[] = {u"OFFSET=0&WIDTH=1", u"OFFSET=0&WIDTH=1&VALUE=", u"OFFSET=0&WIDTH=1&VALUE=1&Fred=2",
                                 u"OFFSET=ffffffffffffffff&WIDTH=2&VALUE=1", u"GUID=zz"};
  for (const char16_t *text : malformed) {
    size = block.size();
    // The shortest text, "GUID=zz", is exactly 8 units long with its terminator, so taking 8 for
    // the message stays inside each literal.
    EXPECT_EQ(ToBlock(text, block, &size, &progress), EFI_INVALID_PARAMETER) << std::string(text, text + 8);
  }
  EFI_STRING p = nullptr;
  EXPECT_EQ(r->ConfigToBlock(r, nullptr, block.data(), &size, &p), EFI_INVALID_PARAMETER);
  EXPECT_EQ(r->ConfigToBlock(r, u"OFFSET=0&WIDTH=1&VALUE=1", block.data(), nullptr, &p), EFI_INVALID_PARAMETER);
  EXPECT_EQ(r->ConfigToBlock(r, u"OFFSET=0&WIDTH=1&VALUE=1", block.data(), &size, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ConfigRoutingTest, BlockSurvivesARoundTrip) {
  Bytes block(104);
  // As 37 is odd, the 104 bytes all differ even after the cast wraps them, so a swapped or shifted
  // byte shows up.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 37 + 1);
  std::u16string out;
  size_t progress = 0;
  // Hex 68 is 104: the whole block travels as one number of 208 digits, far wider than any integer
  // type.
  ASSERT_EQ(ToConfig(std::u16string(kPlaceholder) + u"&OFFSET=0&WIDTH=0000000000000068", block, &out, &progress),
            EFI_SUCCESS);
  Bytes back(104, 0);
  UINTN size = back.size();
  ASSERT_EQ(ToBlock(out, back, &size, &progress), EFI_SUCCESS);
  EXPECT_EQ(back, block);
}

TEST_F(ConfigRoutingTest, ResultAllocationFailureLeavesNothingBehind) {
  Bytes block(2, 0);
  EFI_STRING config = nullptr, progress = nullptr;
  hii.platform.FailAllocationAt(1);
  EXPECT_EQ(r->BlockToConfig(r, u"OFFSET=0&WIDTH=2", block.data(), block.size(), &config, &progress),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(config, nullptr);
  // The text has a single 'O', its first character, so this shows progress back at the start.
  EXPECT_EQ(*progress, u'O');
}

// Puts the fake driver on a device handle whose path is also the PATH of `header`, so a string
// that begins with `header` is routed to it. The fake's fields are static and outlive a test, so
// SetUp sets the ones that steer its answers. It leaves lastRoute alone, and a test that expects
// no call clears that itself.
class RoutingToDriversTest : public ConfigRoutingTest {
 protected:
  EFI_HII_CONFIG_ACCESS_PROTOCOL access = FakeConfigAccess::kProtocol;
  Bytes path = VendorPath(kOtherGuid);
  EFI_HANDLE driver = nullptr;
  std::u16string header;

  void SetUp() override {
    FakeConfigAccess::storage = {1, 2, 3, 4, 5, 6, 7, 8};
    FakeConfigAccess::routeStatus = EFI_SUCCESS;
    FakeConfigAccess::routing = r;
    FakeConfigAccess::nullRequest = kPlaceholder;
    ASSERT_EQ(hii.platform.CreateDeviceHandle(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()), &driver),
              EFI_SUCCESS);
    ASSERT_EQ(hii.platform.InstallProtocol(&driver, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &access), EFI_SUCCESS);
    header = u"GUID=" + vesk::host::HexOfBytes(reinterpret_cast<const uint8_t *>(&kListGuid), 16) + u"&NAME=" +
             vesk::host::HexOfName(u"Data") + u"&PATH=" + vesk::host::HexOfBytes(path.data(), path.size());
  }
  void TearDown() override {
    // The driver was installed after the base class took its block count, so it has to go before
    // that count is compared.
    EXPECT_EQ(hii.platform.UninstallProtocol(driver, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &access), EFI_SUCCESS);
    ConfigRoutingTest::TearDown();
  }
};

TEST_F(RoutingToDriversTest, ExtractConfigReachesTheDriverOnThePath) {
  std::u16string request = header + u"&OFFSET=2&WIDTH=2";
  EFI_STRING progress = nullptr, results = nullptr;
  ASSERT_EQ(r->ExtractConfig(r, request.c_str(), &progress, &results), EFI_SUCCESS);
  // Bytes 2 and 3 of the storage are 3 and 4, read as the little-endian number 0403.
  EXPECT_EQ(std::u16string(results), header + u"&OFFSET=2&WIDTH=2&VALUE=0403");
  EXPECT_EQ(progress, request.c_str() + request.size());
  hii.platform.BootServices()->FreePool(results);

  // The second configuration names a device nobody serves: progress at its GUID.
  std::u16string elsewhere = u"GUID=" + std::u16string(32, u'0') + u"&NAME=0000&PATH=7fff0400";
  std::u16string multi = request + u"&" + elsewhere;
  // The old pointer was just freed. Clearing it keeps the null check below from depending on a
  // stale value.
  results = nullptr;
  EXPECT_EQ(r->ExtractConfig(r, multi.c_str(), &progress, &results), EFI_NOT_FOUND);
  // The added 1 steps over the '&' that joins the two configurations. The first one succeeded, yet
  // its result is not handed out.
  EXPECT_EQ(progress, multi.c_str() + request.size() + 1);
  EXPECT_EQ(results, nullptr);

  std::u16string broken = u"OFFSET=0&WIDTH=1";
  EXPECT_EQ(r->ExtractConfig(r, broken.c_str(), &progress, &results), EFI_INVALID_PARAMETER);
  EXPECT_EQ(progress, broken.c_str());
}

TEST_F(RoutingToDriversTest, RouteConfigHandsEachConfigurationToItsDriver) {
  std::u16string config = header + u"&OFFSET=0&WIDTH=1&VALUE=09";
  std::u16string multi = config + u"&" + config;
  EFI_STRING progress = nullptr;
  ASSERT_EQ(r->RouteConfig(r, multi.c_str(), &progress), EFI_SUCCESS);
  // The driver gets one configuration alone, without its neighbour or the '&' between them.
  EXPECT_EQ(FakeConfigAccess::lastRoute, config);
  EXPECT_EQ(progress, multi.c_str() + multi.size());

  FakeConfigAccess::routeStatus = EFI_INVALID_PARAMETER;
  EXPECT_EQ(r->RouteConfig(r, multi.c_str(), &progress), EFI_INVALID_PARAMETER);
  // The first '&' is at 37, after "GUID=" and its 32 digits.
  EXPECT_EQ(progress, multi.c_str() + config.find(u'&'));  // mapped back onto the caller's string
  EXPECT_EQ(r->RouteConfig(r, nullptr, &progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(r->RouteConfig(r, multi.c_str(), nullptr), EFI_INVALID_PARAMETER);
}

// Raises only the letters a to f. It can be used on a whole header because the keys there are
// already in upper case and the rest is hex digits.
std::u16string Upper(std::u16string text) {
  for (char16_t &c : text) {
    if (c >= u'a' && c <= u'f') c = static_cast<char16_t>(c - (u'a' - u'A'));
  }
  return text;
}

TEST_F(RoutingToDriversTest, APathWithoutItsEndNodeIsRefused) {
  std::u16string cut = header.substr(0, header.size() - 8);  // the end node's 4 bytes gone
  std::u16string request = cut + u"&OFFSET=0&WIDTH=1";
  EFI_STRING progress = nullptr, results = nullptr;
  EXPECT_EQ(r->ExtractConfig(r, request.c_str(), &progress, &results), EFI_INVALID_PARAMETER);
  // The fault is reported at the PATH element, not at the start of the string or at the fields
  // after it.
  EXPECT_EQ(progress, request.c_str() + cut.find(u"&PATH="));
  EXPECT_EQ(results, nullptr);
  // A route recorded by an earlier test may still be here. Once cleared, an empty text proves that
  // the driver was not called.
  FakeConfigAccess::lastRoute.clear();
  std::u16string config = request + u"&VALUE=09";
  EXPECT_EQ(r->RouteConfig(r, config.c_str(), &progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(progress, config.c_str() + cut.find(u"&PATH="));
  EXPECT_TRUE(FakeConfigAccess::lastRoute.empty());
  // Bytes after the end node make no whole path either.
  std::u16string trailing = header + u"00&OFFSET=0&WIDTH=1&VALUE=09";
  EXPECT_EQ(r->RouteConfig(r, trailing.c_str(), &progress), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(FakeConfigAccess::lastRoute.empty());
}

TEST_F(RoutingToDriversTest, DriversReceiveHexDigitsInLowerCase) {
  // The caller writes every hex digit in upper case; a name of the driver's own, and
  // its value, are not hex and stay as they are.
  std::u16string config = Upper(header) + u"&OFFSET=A&WIDTH=1&VALUE=AB&Mode=FAST";
  EFI_STRING progress = nullptr;
  ASSERT_EQ(r->RouteConfig(r, config.c_str(), &progress), EFI_SUCCESS);
  EXPECT_EQ(FakeConfigAccess::lastRoute, header + u"&OFFSET=a&WIDTH=1&VALUE=ab&Mode=FAST");
  EXPECT_EQ(progress, config.c_str() + config.size());

  std::u16string request = Upper(header) + u"&OFFSET=2&WIDTH=2";
  EFI_STRING results = nullptr;
  ASSERT_EQ(r->ExtractConfig(r, request.c_str(), &progress, &results), EFI_SUCCESS);
  // The fake driver echoes the request it was handed.
  EXPECT_EQ(std::u16string(results), header + u"&OFFSET=2&WIDTH=2&VALUE=0403");
  hii.platform.BootServices()->FreePool(results);
}

TEST_F(RoutingToDriversTest, ExportConfigCollectsEveryDriversSettings) {
  EFI_STRING results = nullptr;
  ASSERT_EQ(r->ExportConfig(r, &results), EFI_SUCCESS);
  // The text starts with the request given to the fake in SetUp for a null request, not with
  // `header`. The eight stored bytes appear as one number, so the last byte comes first.
  EXPECT_EQ(std::u16string(results), std::u16string(kPlaceholder) + u"&OFFSET=0&WIDTH=8&VALUE=0807060504030201");
  hii.platform.BootServices()->FreePool(results);
  EXPECT_EQ(r->ExportConfig(r, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ConfigRoutingTest, GetAltConfigPicksTheSectionAsked) {
  std::u16string h = kPlaceholder;
  // Two sections share one header: the current settings with value 01, and the alternative 0000
  // with value 05.
  std::u16string resp = h + u"&OFFSET=0&WIDTH=1&VALUE=01&" + h + u"&ALTCFG=0000&OFFSET=0&WIDTH=1&VALUE=05";
  EFI_STRING out = nullptr;
  ASSERT_EQ(r->GetAltConfig(r, resp.c_str(), nullptr, nullptr, nullptr, u"0000", &out), EFI_SUCCESS);
  // The section comes back without its ALTCFG element.
  EXPECT_EQ(std::u16string(out), h + u"&OFFSET=0&WIDTH=1&VALUE=05");
  hii.platform.BootServices()->FreePool(out);
  // With no alternative asked for, the current settings are chosen. The null GUID, name and path
  // leave those three unfiltered.
  ASSERT_EQ(r->GetAltConfig(r, resp.c_str(), nullptr, nullptr, nullptr, nullptr, &out), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(out), h + u"&OFFSET=0&WIDTH=1&VALUE=01");
  hii.platform.BootServices()->FreePool(out);
  EXPECT_EQ(r->GetAltConfig(r, resp.c_str(), nullptr, nullptr, nullptr, u"0001", &out), EFI_NOT_FOUND);
  EXPECT_EQ(r->GetAltConfig(r, resp.c_str(), &kOtherGuid, nullptr, nullptr, nullptr, &out), EFI_NOT_FOUND);
}

}  // namespace
}  // namespace vesk::test
