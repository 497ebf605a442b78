// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL as a driver finds and uses it: every text the
// platform's to-text service writes converts back to the same bytes, the shortcut and
// generic forms of one node give one node, and malformed text gives nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host-fixture.h"
#include "host/core/platform.h"
#include "host/device-path/device-path-from-text.h"
#include "uefi/device-path-protocols.h"

namespace {

using vesk::host::Platform;
using vesk::test::AsPath;
using Bytes = std::vector<uint8_t>;

constexpr EFI_GUID kSomeGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;  // 09576E91-6D3F-11D2-8E39-00A0C969723B

Bytes Node(UINT8 type, UINT8 subType, Bytes data) {
  size_t length = data.size() + 4;
  Bytes out{type, subType, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes Cat(std::vector<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

Bytes GuidBytes() {
  const auto *p = reinterpret_cast<const uint8_t *>(&kSomeGuid);
  return Bytes(p, p + sizeof kSomeGuid);
}

Bytes Pci(uint8_t device, uint8_t function) { return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {function, device}); }
Bytes Acpi(uint32_t hid, uint32_t uid) { return Node(ACPI_DEVICE_PATH, ACPI_DP, Cat({Le32(hid), Le32(uid)})); }
Bytes VenHw(Bytes data = {}) { return Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, Cat({GuidBytes(), data})); }
Bytes Mac(Bytes address, uint8_t ifType) {
  address.resize(32, 0);
  address.push_back(ifType);
  return Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, address);
}
Bytes Vlan(uint16_t id) {
  return Node(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)});
}
const Bytes kEnd = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
const Bytes kInstance = {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, 0};
constexpr uint32_t kPnp0A03 = 0x0A0341D0;
const Bytes kEthernet = {0x52, 0x54, 0x00, 0x12, 0xAB, 0xCD};

std::u16string Wide(const std::string &text) { return std::u16string(text.begin(), text.end()); }

class DevicePathFromText : public ::testing::Test {
 protected:
  void SetUp() override {
    EFI_BOOT_SERVICES *bs = platform.BootServices();
    ASSERT_EQ(bs->LocateProtocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&from)),
              EFI_SUCCESS);
    ASSERT_EQ(bs->LocateProtocol(&EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&to)),
              EFI_SUCCESS);
  }
  void TearDown() override { EXPECT_EQ(platform.TotalOutstandingBlocks(), 0u) << platform.LeakReport(); }

  // A pool result as bytes (freed here, as a driver would); empty for null.
  Bytes TakePath(EFI_DEVICE_PATH_PROTOCOL *path, bool node = false) {
    if (path == nullptr) return {};
    const auto *p = reinterpret_cast<const uint8_t *>(path);
    size_t size = node ? (p[2] | p[3] << 8) : 0;
    if (!node) {
      while (!(p[size] == END_DEVICE_PATH_TYPE && p[size + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)) {
        size += p[size + 2] | p[size + 3] << 8;
      }
      size += 4;
    }
    Bytes out(p, p + size);
    EXPECT_EQ(platform.BootServices()->FreePool(path), EFI_SUCCESS);
    return out;
  }
  Bytes PathOf(const std::string &text) { return TakePath(from->ConvertTextToDevicePath(Wide(text).c_str())); }
  Bytes NodeOf(const std::string &text) { return TakePath(from->ConvertTextToDeviceNode(Wide(text).c_str()), true); }
  std::u16string TextOf(Bytes path, bool shortcuts) {
    CHAR16 *text = to->ConvertDevicePathToText(AsPath(path), FALSE, shortcuts ? TRUE : FALSE);
    std::u16string out = text == nullptr ? u"<null>" : std::u16string(text);
    if (text != nullptr) platform.BootServices()->FreePool(text);
    return out;
  }

  Platform platform;
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *from = nullptr;
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *to = nullptr;
};

TEST_F(DevicePathFromText, EveryTextOfThePlatformsPathsConvertsBack) {
  const Bytes paths[] = {
      Cat({Acpi(kPnp0A03, 0), Pci(0x1F, 2), Mac(kEthernet, 1), Vlan(100), kEnd}),
      Cat({Acpi(kPnp0A03, 0x12), Pci(0, 0), Mac(kEthernet, 0), Vlan(4094), kEnd}),
      Cat({Pci(0x40, 0xFF), Vlan(0xF064), kEnd}),  // values no hardware uses still read back
      Cat({VenHw(), kEnd}),
      Cat({VenHw({0x01, 0xAB, 0x00}), Vlan(0), kEnd}),
      Cat({Acpi(0x050141D0, 1), kEnd}),      // Acpi(PNP0501,0x1)
      Cat({Acpi(0, 0), kEnd}),               // HID with no EISA form
      Cat({Mac(Bytes(32, 0xEE), 6), kEnd}),  // every address byte shown
      Cat({Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, GuidBytes()),
           Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, GuidBytes()), kEnd}),
      Cat({Node(HARDWARE_DEVICE_PATH, 0x55, {1, 2}), Node(0x42, 7, {}), Node(MESSAGING_DEVICE_PATH, 0x60, {9}), kEnd}),
      Cat({Pci(1, 0), Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {1, 2, 3}), kEnd}),  // a PCI node of the wrong size
      Cat({VenHw(), kInstance, Acpi(kPnp0A03, 0), Pci(1, 0), kEnd}),
      kEnd,
  };
  for (const Bytes &path : paths) {
    for (bool shortcuts : {true, false}) {
      std::u16string text = TextOf(path, shortcuts);
      SCOPED_TRACE(std::string(text.begin(), text.end()));
      EXPECT_EQ(TakePath(from->ConvertTextToDevicePath(text.c_str())), path);
    }
  }
}

TEST_F(DevicePathFromText, ShortcutAndGenericFormsOfANodeAgree) {
  const std::string guid = "09576E91-6D3F-11D2-8E39-00A0C969723B";
  struct Case {
    Bytes path;
    std::vector<std::string> texts;
  } cases[] = {
      {Cat({Acpi(kPnp0A03, 0), kEnd}),
       {"PciRoot(0x0)", "PciRoot(0)", "PciRoot()", "Acpi(PNP0A03,0x0)", "Acpi(PNP0A03)", "/PciRoot(0x0)",
        "\\PciRoot(0X0)", "Acpi(0x0A0341D0,0)", "AcpiPath(1,D041030A00000000)"}},
      {Cat({Acpi(kPnp0A03, 0), Pci(0x1F, 2), kEnd}),
       {"PciRoot(0x0)/Pci(0x1F,0x2)", "PciRoot(0)/Pci(31,2)", "PciRoot(0)\\Pci(0x1f,2)",
        "PciRoot(0)/HardwarePath(1,021F)", "Path(2,1,D041030A00000000)/Path(1,1,021F)"}},
      {Cat({Mac(kEthernet, 0), kEnd}), {"MAC(52540012ABCD,0x0)", "MAC(52540012abcd)", "MAC(52540012ABCD,0)"}},
      {Cat({Vlan(100), kEnd}), {"Vlan(100)", "Vlan(0x64)", "Msg(20,6400)"}},
      {Cat({VenHw({0xAB}), kEnd}), {"VenHw(" + guid + ",AB)", "VenHw(09576e91-6d3f-11d2-8e39-00a0c969723b,ab)"}},
      {Cat({VenHw(), kInstance, Vlan(1), kEnd}), {"VenHw(" + guid + "),Vlan(1)", "/VenHw(" + guid + "),/Vlan(1)"}},
  };
  for (const Case &c : cases) {
    for (const std::string &text : c.texts) EXPECT_EQ(PathOf(text), c.path) << text;
  }
  // The node converter takes exactly one node.
  EXPECT_EQ(NodeOf("Vlan(100)"), Vlan(100));
  EXPECT_EQ(NodeOf("/Pci(0x1,0x0)"), Pci(1, 0));
  EXPECT_EQ(NodeOf("PciRoot(0x0)/Pci(0x1,0x0)"), Bytes{});
  EXPECT_EQ(NodeOf(""), Bytes{});
}

TEST_F(DevicePathFromText, MalformedTextConvertsToNothing) {
  const std::string guid = "09576E91-6D3F-11D2-8E39-00A0C969723B";
  const std::string cases[] = {
      "Pci(0x1F)",                      // a required parameter missing
      "Pci(0x100,0x0)",                 // device beyond a byte
      "Pci(0x1,256)",                   // function beyond a byte
      "Pci(1,2,3)",                     // one parameter too many
      "Pci(-1,0)",                      // not a number
      "Pci(0x,0)",                      // hex prefix without digits
      "Pci(1,0",                        // unclosed
      "Pci(1,0)x",                      // text after the node
      "Pci (1,0)",                      // no spaces outside quotes
      "pci(1,0)",                       // names are case-sensitive
      "Vlan(65536)",                    // beyond 16 bits
      "Vlan(99999999999999999999999)",  // overflows
      "Vlan()",
      "MAC(5254001234,0x1)",                  // five bytes for an Ethernet address
      "MAC(52540012ABC,0x1)",                 // odd digits
      "MAC(52540012ABCZ,0x1)",                // not hex
      "MAC(" + std::string(66, 'A') + ",6)",  // 33 bytes
      "MAC(52540012ABCD,256)",                // interface type beyond a byte
      "VenHw(1234)",                          // not a GUID
      "VenHw(" + guid + ",)",                 // empty data
      "VenHw(" + guid.substr(0, 35) + "G)",
      "Acpi(PNp0A03,0)",  // not an EISA id
      "Acpi(PNP0A03,0x100000000)",
      "Path(127,255)",  // end nodes are written as the end of the text
      "Path(256,1)",
      "Fv(" + guid + ",00)",
      "Nonsense(1)",
      "PciRoot(0x0)/",  // a separator leading nowhere
      "PciRoot(0x0)//Pci(1,0)",
      "PciRoot(0x0),",  // an instance break with nothing after it
      "PciRoot(Pci(1,0))",
  };
  for (const std::string &text : cases) EXPECT_EQ(PathOf(text), Bytes{}) << text;
  EXPECT_EQ(from->ConvertTextToDevicePath(nullptr), nullptr);
  EXPECT_EQ(from->ConvertTextToDeviceNode(nullptr), nullptr);
  // The empty text is the empty path: a lone end node.
  EXPECT_EQ(PathOf(""), kEnd);
}

TEST_F(DevicePathFromText, TextIsReadOnlyWithinItsBound) {
  // No terminator within the bound: the converter stops reading and gives nothing.
  std::u16string unterminated(vesk::host::kMaxDeviceTextLength + 8, u'A');
  EXPECT_EQ(from->ConvertTextToDevicePath(unterminated.c_str()), nullptr);
  // A long but bounded path of many nodes converts.
  std::string many;
  for (int i = 0; i < 500; ++i) many += "/Vlan(" + std::to_string(i) + ")";
  Bytes expected;
  for (int i = 0; i < 500; ++i) expected = Cat({expected, Vlan(static_cast<uint16_t>(i))});
  EXPECT_EQ(PathOf(many), Cat({expected, kEnd}));
}

TEST_F(DevicePathFromText, ResultsArePoolBlocksOfTheCaller) {
  platform.FailAllocationAt(1);
  EXPECT_EQ(from->ConvertTextToDevicePath(u"Vlan(1)"), nullptr);
  platform.FailAllocationAt(1);
  EXPECT_EQ(from->ConvertTextToDeviceNode(u"Vlan(1)"), nullptr);
  platform.FailAllocationAt(0);
  EXPECT_EQ(PathOf("Vlan(1)"), Cat({Vlan(1), kEnd}));  // freed with FreePool by TakePath
}

}  // namespace
