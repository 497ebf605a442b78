// EFI_DEVICE_PATH_TO_TEXT_PROTOCOL as a driver finds and uses it: the text of each node
// kind the platform creates, whole paths with several nodes and instances, malformed
// paths, running out of memory, and strings that belong to the caller.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host-fixture.h"
#include "host/core/platform.h"
#include "host/device-path/device-path-utils.h"
#include "tests/doubles/text.h"
#include "uefi/device-path-protocols.h"
#include "uefi/loaded-image.h"

namespace {

using vesk::host::Platform;
using vesk::test::AsPath;
using Bytes = std::vector<uint8_t>;

// The device path protocol GUID; its registry form is 09576E91-6D3F-11D2-8E39-00A0C969723B.
constexpr EFI_GUID kSomeGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
constexpr const char *kSomeGuidText = "09576E91-6D3F-11D2-8E39-00A0C969723B";

Bytes Node(UINT8 type, UINT8 subType, Bytes data) {
  size_t length = data.size() + 4;
  Bytes out{type, subType, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes GuidBytes(const EFI_GUID &g) {
  const auto *p = reinterpret_cast<const uint8_t *>(&g);
  return Bytes(p, p + sizeof g);
}

Bytes Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

Bytes Cat(std::vector<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Pci(uint8_t device, uint8_t function) { return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {function, device}); }
Bytes Acpi(uint32_t hid, uint32_t uid) { return Node(ACPI_DEVICE_PATH, ACPI_DP, Cat({Le32(hid), Le32(uid)})); }
Bytes VenHw(Bytes data = {}) { return Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, Cat({GuidBytes(kSomeGuid), data})); }
Bytes Mac(Bytes address, uint8_t ifType) {
  address.resize(32, 0);
  address.push_back(ifType);
  return Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, address);
}
Bytes Vlan(uint16_t id) {
  return Node(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)});
}
const Bytes kEndEntire = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
const Bytes kEndInstance = {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, 0};

constexpr uint32_t kPnp0A03 = 0x0A0341D0;
constexpr uint32_t kPnp0501 = 0x050141D0;
const Bytes kEthernet = {0x52, 0x54, 0x00, 0x12, 0xAB, 0xCD};

using vesk::test::Narrow;

class DevicePathToText : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(platform.BootServices()->LocateProtocol(&EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, nullptr,
                                                      reinterpret_cast<void **>(&t)),
              EFI_SUCCESS);
  }
  void TearDown() override { EXPECT_EQ(platform.TotalOutstandingBlocks(), 0u) << platform.LeakReport(); }

  // Takes a pool result: its text, then frees it as a driver would. "<null>" for null.
  std::string Take(CHAR16 *text) {
    if (text == nullptr) return "<null>";
    std::u16string s;
    for (const CHAR16 *p = text; *p != 0; ++p) s += static_cast<char16_t>(*p);
    EXPECT_EQ(platform.BootServices()->FreePool(text), EFI_SUCCESS);
    return Narrow(s);
  }
  std::string NodeText(Bytes node, bool shortcuts = true) {
    return Take(t->ConvertDeviceNodeToText(AsPath(node), FALSE, shortcuts ? TRUE : FALSE));
  }
  std::string PathText(Bytes path, bool shortcuts = true) {
    return Take(t->ConvertDevicePathToText(AsPath(path), FALSE, shortcuts ? TRUE : FALSE));
  }

  Platform platform;
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *t = nullptr;
};

TEST_F(DevicePathToText, EachNodeKindHasItsTextForm) {
  const std::string guid = kSomeGuidText;
  struct Case {
    const char *what;
    Bytes node;
    bool shortcuts;
    std::string text;
  } cases[] = {
      {"pci", Pci(0x1F, 2), true, "Pci(0x1F,0x2)"},
      {"pci zero", Pci(0, 0), true, "Pci(0x0,0x0)"},
      {"vendor hw", VenHw(), true, "VenHw(" + guid + ")"},
      {"vendor hw with data", VenHw({0x01, 0xAB, 0x00}), true, "VenHw(" + guid + ",01AB00)"},
      {"controller", Node(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, {0x1A, 0, 0, 0}), true, "Ctrl(0x1A)"},
      {"controller wrong length", Node(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, {1, 0}), true, "HardwarePath(5,0100)"},
      {"pci root", Acpi(kPnp0A03, 0), true, "PciRoot(0x0)"},
      {"pci root uid", Acpi(kPnp0A03, 0x12), true, "PciRoot(0x12)"},
      {"pci root no shortcuts", Acpi(kPnp0A03, 1), false, "Acpi(PNP0A03,0x1)"},
      {"acpi serial", Acpi(kPnp0501, 1), true, "Acpi(PNP0501,0x1)"},
      {"acpi other vendor", Acpi(0x0A03 << 16 | 1 << 10 | 2 << 5 | 3, 0), true, "Acpi(ABC0A03,0x0)"},
      {"acpi hid not eisa", Acpi(0, 0), true, "Acpi(0x0,0x0)"},
      {"mac ethernet", Mac(kEthernet, 1), true, "MAC(52540012ABCD,0x1)"},
      {"mac type 0", Mac(kEthernet, 0), true, "MAC(52540012ABCD,0x0)"},
      {"mac other type", Mac({0xAA}, 0x20), true, "MAC(AA" + std::string(62, '0') + ",0x20)"},
      {"vlan", Vlan(100), true, "Vlan(100)"},
      {"vlan max", Vlan(4094), true, "Vlan(4094)"},
      {"fv", Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, GuidBytes(kSomeGuid)), true, "Fv(" + guid + ")"},
      {"fv file", Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, GuidBytes(kSomeGuid)), true, "FvFile(" + guid + ")"},
      {"end instance", kEndInstance, true, ","},
      {"end entire", kEndEntire, true, ""},
      // Anything else keeps all its bytes in the generic form of its type.
      {"hw unknown subtype", Node(HARDWARE_DEVICE_PATH, 2, {0x01, 0x02}), true, "HardwarePath(2,0102)"},
      {"acpi unknown subtype", Node(ACPI_DEVICE_PATH, 3, {0xFF}), true, "AcpiPath(3,FF)"},
      {"usb", Node(MESSAGING_DEVICE_PATH, 5, {0, 0}), true, "Msg(5,0000)"},
      {"file path", Node(MEDIA_DEVICE_PATH, 4, {'A', 0}), true, "MediaPath(4,4100)"},
      {"bbs", Node(BBS_DEVICE_PATH, 1, {}), true, "BbsPath(1)"},
      {"unknown type", Node(0x10, 0x03, {0xAA, 0x0B}), true, "Path(16,3,AA0B)"},
      {"pci too short", Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {2}), true, "HardwarePath(1,02)"},
      {"pci too long", Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {2, 3, 4}), true, "HardwarePath(1,020304)"},
      {"vendor without guid", Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {1, 2}), true, "HardwarePath(4,0102)"},
      {"acpi short", Node(ACPI_DEVICE_PATH, ACPI_DP, Le32(kPnp0A03)), true, "AcpiPath(1,D041030A)"},
      {"vlan long", Node(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, {1, 0, 0}), true, "Msg(20,010000)"},
      {"fv short", Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, {1}), true, "MediaPath(7,01)"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(NodeText(c.node, c.shortcuts), c.text) << c.what;
    // The same node as a one-node path.
    if (c.node[0] != END_DEVICE_PATH_TYPE) {
      EXPECT_EQ(PathText(Cat({c.node, kEndEntire}), c.shortcuts), c.text) << c.what;
    }
  }
}

TEST_F(DevicePathToText, DisplayOnlyChangesNoFormOfThesePaths) {
  Bytes path = Cat({Acpi(kPnp0A03, 0), Pci(3, 0), Mac(kEthernet, 1), Vlan(7), kEndEntire});
  for (BOOLEAN shortcuts : {FALSE, TRUE}) {
    EXPECT_EQ(Take(t->ConvertDevicePathToText(AsPath(path), TRUE, shortcuts)),
              Take(t->ConvertDevicePathToText(AsPath(path), FALSE, shortcuts)));
  }
}

TEST_F(DevicePathToText, PathsJoinNodesWithSlashAndInstancesWithComma) {
  // The worked example of a USB controller behind a PCI root: 02 01 0C00 D041030A 00000000 |
  // 01 01 0600 02 1F | 03 05 0600 00 00 | 7F FF 0400.
  Bytes usb = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0,    0,    0,    0,    0x01, 0x01,
               0x06, 0x00, 0x02, 0x1F, 0x03, 0x05, 0x06, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00};
  EXPECT_EQ(PathText(usb), "PciRoot(0x0)/Pci(0x1F,0x2)/Msg(5,0000)");
  EXPECT_EQ(PathText(usb, false), "Acpi(PNP0A03,0x0)/Pci(0x1F,0x2)/Msg(5,0000)");

  Bytes nic = Cat({Acpi(kPnp0A03, 0), Pci(3, 0), Mac(kEthernet, 1)});
  EXPECT_EQ(PathText(Cat({nic, Vlan(100), kEndEntire})), "PciRoot(0x0)/Pci(0x3,0x0)/MAC(52540012ABCD,0x1)/Vlan(100)");

  // Console-style multi-instance path: the second instance starts without '/'.
  Bytes two = Cat({nic, kEndInstance, Acpi(kPnp0501, 1), kEndInstance, VenHw(), kEndEntire});
  EXPECT_EQ(PathText(two), "PciRoot(0x0)/Pci(0x3,0x0)/MAC(52540012ABCD,0x1),Acpi(PNP0501,0x1),VenHw(" +
                               std::string(kSomeGuidText) + ")");

  // A lone end node is the empty path; bytes after the end-entire node are not read.
  EXPECT_EQ(PathText(kEndEntire), "");
  EXPECT_EQ(PathText(Cat({Pci(1, 0), kEndEntire, Bytes{0, 0, 0, 0}})), "Pci(0x1,0x0)");
  // A firmware file in a volume, as images are loaded from the DXE volume.
  EXPECT_EQ(PathText(Cat({Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, GuidBytes(kSomeGuid)),
                          Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, GuidBytes(kSomeGuid)), kEndEntire})),
            "Fv(" + std::string(kSomeGuidText) + ")/FvFile(" + kSomeGuidText + ")");
}

TEST_F(DevicePathToText, MalformedOrMissingInputGivesNull) {
  EXPECT_EQ(t->ConvertDeviceNodeToText(nullptr, FALSE, FALSE), nullptr);
  EXPECT_EQ(t->ConvertDevicePathToText(nullptr, FALSE, FALSE), nullptr);
  for (uint8_t length : {0, 1, 3}) {
    Bytes broken = Cat({Pci(1, 0), Bytes{HARDWARE_DEVICE_PATH, HW_PCI_DP, length, 0, 0, 0}, kEndEntire});
    EXPECT_EQ(PathText(broken), "<null>") << int{length};
    Bytes node(broken.begin() + 6, broken.end());
    EXPECT_EQ(NodeText(node), "<null>") << int{length};
  }
  // A zero-length end node must not loop either.
  EXPECT_EQ(PathText(Cat({Pci(1, 0), Bytes{END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 0, 0}})), "<null>");

  // No end within the path limit: the walk stops at the limit and never reads past it
  // (the buffer ends exactly there).
  constexpr size_t kNode = 0x1000;
  Bytes big = Node(0x10, 1, Bytes(kNode - 4, 0xEE));
  Bytes endless;
  while (endless.size() < vesk::host::kMaxDevicePathSize) endless.insert(endless.end(), big.begin(), big.end());
  ASSERT_EQ(endless.size(), vesk::host::kMaxDevicePathSize);
  EXPECT_EQ(PathText(endless), "<null>");
  // A node that starts inside the limit and runs past it.
  Bytes overrun(endless.begin(), endless.end() - kNode);
  Bytes tail = Node(0x10, 1, Bytes(2 * kNode - 4, 0xEE));
  overrun.insert(overrun.end(), tail.begin(), tail.end());
  overrun.insert(overrun.end(), kEndEntire.begin(), kEndEntire.end());
  EXPECT_EQ(PathText(overrun), "<null>");
  // Just inside the limit, end node included, is still a path.
  Bytes fits(endless.begin(), endless.end() - kNode);
  Bytes last = Node(0x10, 1, Bytes(kNode - 8, 0xEE));
  fits.insert(fits.end(), last.begin(), last.end());
  fits.insert(fits.end(), kEndEntire.begin(), kEndEntire.end());
  ASSERT_EQ(fits.size(), vesk::host::kMaxDevicePathSize);
  EXPECT_NE(PathText(fits), "<null>");
}

TEST_F(DevicePathToText, NoMemoryGivesNullAndLeavesNothingBehind) {
  Bytes path = Cat({Acpi(kPnp0A03, 0), Pci(1, 0), kEndEntire});
  platform.FailAllocationAt(1);
  EXPECT_EQ(t->ConvertDevicePathToText(AsPath(path), FALSE, TRUE), nullptr);
  platform.FailAllocationAt(1);
  EXPECT_EQ(t->ConvertDeviceNodeToText(AsPath(path), FALSE, TRUE), nullptr);
  EXPECT_EQ(platform.TotalOutstandingBlocks(), 0u);
  EXPECT_EQ(PathText(path), "PciRoot(0x0)/Pci(0x1,0x0)");
}

TEST_F(DevicePathToText, ResultIsAPoolStringOwnedByTheCallingImage) {
  // From host code: one boot-services block of the string's size, owned by the host.
  Bytes path = Cat({Pci(1, 0), kEndEntire});
  CHAR16 *text = t->ConvertDevicePathToText(AsPath(path), FALSE, TRUE);
  ASSERT_NE(text, nullptr);
  auto blocks = platform.OutstandingBlockList();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].address, text);
  EXPECT_EQ(blocks[0].size, sizeof(u"Pci(0x1,0x0)"));
  EXPECT_EQ(blocks[0].type, EfiBootServicesData);
  EXPECT_EQ(blocks[0].owner, nullptr);
  EXPECT_EQ(Take(text), "Pci(0x1,0x0)");

  // From an image's code: the block counts against that image. The image's code is a
  // trampoline, Trampoline(fn, a, b, c) = fn(a, b, c), placed where the fixture image
  // keeps its entry point (file offset 0x200, RVA 0x1000); it is never started.
  static const uint8_t kTrampoline[] = {
      0x48, 0x83, 0xEC, 0x28,  // sub rsp, 0x28
      0x48, 0x89, 0xC8,        // mov rax, rcx
      0x48, 0x89, 0xD1,        // mov rcx, rdx
      0x4C, 0x89, 0xC2,        // mov rdx, r8
      0x4D, 0x89, 0xC8,        // mov r8, r9
      0xFF, 0xD0,              // call rax
      0x48, 0x83, 0xC4, 0x28,  // add rsp, 0x28
      0xC3,                    // ret
  };
  Bytes pe = vesk::test::BuildAllocatingPe();
  std::memcpy(&pe[0x200], kTrampoline, sizeof kTrampoline);
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(platform.LoadImageFromBuffer(pe.data(), pe.size(), nullptr, nullptr, &image), EFI_SUCCESS);
  auto *loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(platform.GetInterface(image, EFI_LOADED_IMAGE_PROTOCOL_GUID));
  ASSERT_NE(loaded, nullptr);
  using Trampoline = CHAR16 *(EFIAPI *)(void *, const void *, UINT64, UINT64);
  auto call = reinterpret_cast<Trampoline>(static_cast<uint8_t *>(loaded->ImageBase) + 0x1000);
  for (void *service :
       {reinterpret_cast<void *>(t->ConvertDevicePathToText), reinterpret_cast<void *>(t->ConvertDeviceNodeToText)}) {
    CHAR16 *fromImage = call(service, path.data(), FALSE, TRUE);
    ASSERT_NE(fromImage, nullptr);
    EXPECT_EQ(platform.OutstandingBlocks(image), 1u);
    EXPECT_EQ(platform.OutstandingBlocks(nullptr), 0u);
    EXPECT_EQ(Take(fromImage), "Pci(0x1,0x0)");
  }
  EXPECT_EQ(platform.InvalidFrees(), 0u);
  EXPECT_EQ(platform.UnloadImage(image), EFI_SUCCESS);
}

}  // namespace
