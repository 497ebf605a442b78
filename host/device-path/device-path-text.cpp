// Device path to text and the EFI_DEVICE_PATH_TO_TEXT_PROTOCOL.
#include "host/device-path/device-path-text.h"

#include <cstring>

#include "host/core/core.h"
#include "host/core/member-trace.h"
#include "host/device-path/device-path-utils.h"
#include "support/memory.h"
#include "uefi/device-path-protocols.h"

namespace vesk::host {

namespace {

// Writes device paths as text and offers this to images through two protocol members.
// DevicePathToText walks the nodes by their length fields and places the '/' between them, while
// AppendDeviceNodeText writes each node, first trying the named forms of KindText and falling back
// to Generic. The small writers all append to one string, so the order of calls is the order of
// the text. The parser in device-path-from-text.cpp reads these same forms, so a change of
// spelling or number format has to be made on both sides.
constexpr size_t kHeader = sizeof(EFI_DEVICE_PATH_PROTOCOL);
constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";

// A MAC node shows ETHERNET_ADDRESS_SIZE bytes for interface types 0 and 1, which carry a
// 6-byte address; any other type shows the whole 32-byte address field.

void Ascii(std::u16string *out, const char *text) {
  // Widens one char at a time, which is right for ASCII only; callers here pass plain literals.
  for (; *text != 0; ++text) out->push_back(static_cast<char16_t>(*text));
}

// Writes exactly `digits` digits, highest first, padding with zeros and dropping any higher bits:
// 0x1F with 4 digits is "001F". Sixteen digits is the most a 64-bit shift allows.
void Hex(std::u16string *out, uint64_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out->push_back(kHexDigits[(value >> shift) & 0xF]);
}

// 0x followed by the shortest upper-case hex form ("0x0", "0x1F").
void HexNumber(std::u16string *out, uint64_t value) {
  Ascii(out, "0x");
  // Starting at one digit makes zero come out as "0x0". For 0x1F, a shift by 4 leaves 1 and a
  // shift by 8 leaves 0, so two digits are written. Stopping at 16 keeps the shift at 60 or less,
  // since shifting by 64 would be undefined.
  int digits = 1;
  while (digits < 16 && (value >> (4 * digits)) != 0) ++digits;
  Hex(out, value, digits);
}

void Decimal(std::u16string *out, uint64_t value) {
  // The largest 64-bit value has 20 decimal digits. They are produced lowest first and then
  // written out backwards, and the do-while gives zero its one digit.
  char16_t buffer[20];
  size_t n = 0;
  do {
    buffer[n++] = static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n != 0) out->push_back(buffer[--n]);
}

void HexDump(std::u16string *out, const uint8_t *bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) Hex(out, bytes[i], 2);
}

// Registry form: Data1-Data2-Data3-Data4[0..1]-Data4[2..7].
void Guid(std::u16string *out, const uint8_t *at) {
  EFI_GUID g;
  // Copied out because a GUID inside a packed node need not be aligned. The first three fields
  // print as numbers and Data4 as bytes in memory order, so on a little-endian machine leading
  // bytes 01 02 03 04 show as "04030201".
  std::memcpy(&g, at, sizeof g);
  Hex(out, g.Data1, 8);
  out->push_back(u'-');
  Hex(out, g.Data2, 4);
  out->push_back(u'-');
  Hex(out, g.Data3, 4);
  out->push_back(u'-');
  HexDump(out, g.Data4, 2);
  out->push_back(u'-');
  HexDump(out, g.Data4 + 2, 6);
}

// An EISA id as three letters and four hex digits ("PNP0A03") when its low 16 bits
// hold three letters A..Z, else as a plain hex number.
void EisaId(std::u16string *out, uint32_t hid) {
  // Undoes the packing of the parser: 0x0A0341D0 has 0x41D0 in its low half, which splits into 16,
  // 14, 16, or "PNP", and the upper half prints as "0A03".
  uint32_t letters[3] = {(hid >> 10) & 0x1F, (hid >> 5) & 0x1F, hid & 0x1F};
  // Bit 15 lies outside the three five-bit letters, so the letter form would lose it; such an id
  // is written as a number instead.
  bool named = (hid & 0x8000) == 0;
  for (uint32_t l : letters) named = named && l >= 1 && l <= 26;
  if (!named) {
    HexNumber(out, hid);
    return;
  }
  for (uint32_t l : letters) out->push_back(static_cast<char16_t>(u'A' + l - 1));
  Hex(out, hid >> 16, 4);
}

// The generic form of a node: named after its type where the type is known; a node
// with no data leaves the data parameter out.
void Generic(std::u16string *out, UINT8 type, UINT8 subType, const uint8_t *data, size_t size) {
  switch (type) {
    case HARDWARE_DEVICE_PATH:
      Ascii(out, "HardwarePath(");
      break;
    case ACPI_DEVICE_PATH:
      Ascii(out, "AcpiPath(");
      break;
    case MESSAGING_DEVICE_PATH:
      Ascii(out, "Msg(");
      break;
    case MEDIA_DEVICE_PATH:
      Ascii(out, "MediaPath(");
      break;
    case BBS_DEVICE_PATH:
      Ascii(out, "BbsPath(");
      break;
    default:
      // An unnamed type is spelled out as the first parameter: 09 02 06 00 AA BB becomes
      // "Path(9,2,AABB)".
      Ascii(out, "Path(");
      Decimal(out, type);
      out->push_back(u',');
      break;
  }
  Decimal(out, subType);
  // The comma must go along with the data, because the parser refuses a blank hex parameter.
  if (size != 0) {
    out->push_back(u',');
    HexDump(out, data, size);
  }
  out->push_back(u')');
}

// The form of a node of one of the platform's own kinds; false when the node is
// of no such kind or its length does not fit the kind's layout.
bool KindText(std::u16string *out, UINT8 type, UINT8 subType, const uint8_t *node, size_t length, bool allowShortcuts) {
  // Each branch tests type, subtype and length before it appends anything, so a false return
  // leaves `out` untouched for Generic. Fixed layouts need an exact length: a longer node has
  // bytes the short form could not show, and a shorter one would be read past its end.
  const uint8_t *data = node + kHeader;
  if (type == HARDWARE_DEVICE_PATH && subType == HW_PCI_DP && length == sizeof(PCI_DEVICE_PATH)) {
    Ascii(out, "Pci(");
    // `data` starts after the header while offsetof counts from the start of the node, hence the
    // subtraction.
    HexNumber(out, data[offsetof(PCI_DEVICE_PATH, Device) - kHeader]);
    out->push_back(u',');
    HexNumber(out, data[offsetof(PCI_DEVICE_PATH, Function) - kHeader]);
    out->push_back(u')');
    return true;
  }
  // The only kind here with a variable length: a header and GUID at least, with whatever follows
  // shown as a hex dump.
  if (type == HARDWARE_DEVICE_PATH && subType == HW_VENDOR_DP && length >= sizeof(VENDOR_DEVICE_PATH)) {
    Ascii(out, "VenHw(");
    Guid(out, data);
    if (length > sizeof(VENDOR_DEVICE_PATH)) {
      out->push_back(u',');
      HexDump(out, node + sizeof(VENDOR_DEVICE_PATH), length - sizeof(VENDOR_DEVICE_PATH));
    }
    out->push_back(u')');
    return true;
  }
  if (type == HARDWARE_DEVICE_PATH && subType == HW_CONTROLLER_DP && length == sizeof(CONTROLLER_DEVICE_PATH)) {
    Ascii(out, "Ctrl(");
    HexNumber(out, LoadLe32(node + offsetof(CONTROLLER_DEVICE_PATH, ControllerNumber)));
    out->push_back(u')');
    return true;
  }
  if (type == ACPI_DEVICE_PATH && subType == ACPI_DP && length == sizeof(ACPI_HID_DEVICE_PATH)) {
    uint32_t hid = LoadLe32(node + offsetof(ACPI_HID_DEVICE_PATH, HID));
    uint32_t uid = LoadLe32(node + offsetof(ACPI_HID_DEVICE_PATH, UID));
    // A root bridge's name comes from its HID, not from the node type: a shortcut.
    if (allowShortcuts && hid == PCI_ROOT_HID) {
      Ascii(out, "PciRoot(");
    } else {
      Ascii(out, "Acpi(");
      EisaId(out, hid);
      out->push_back(u',');
    }
    // The UID is written even when zero, though the parser accepts its absence. With UID 0 a root
    // bridge is "PciRoot(0x0)" with shortcuts and "Acpi(PNP0A03,0x0)" without, and both read back
    // as the same node.
    HexNumber(out, uid);
    out->push_back(u')');
    return true;
  }
  if (type == MESSAGING_DEVICE_PATH && subType == MSG_MAC_ADDR_DP && length == sizeof(MAC_ADDR_DEVICE_PATH)) {
    UINT8 ifType = node[offsetof(MAC_ADDR_DEVICE_PATH, IfType)];
    size_t shown = ifType <= 1 ? ETHERNET_ADDRESS_SIZE : sizeof(EFI_MAC_ADDRESS);
    Ascii(out, "MAC(");
    HexDump(out, node + offsetof(MAC_ADDR_DEVICE_PATH, MacAddress), shown);
    out->push_back(u',');
    HexNumber(out, ifType);
    out->push_back(u')');
    return true;
  }
  if (type == MESSAGING_DEVICE_PATH && subType == MSG_VLAN_DP && length == sizeof(VLAN_DEVICE_PATH)) {
    Ascii(out, "Vlan(");
    // Written in decimal, unlike the other numeric fields of the named forms; the parser tells the
    // two apart by the 0x prefix.
    Decimal(out, LoadLe16(node + offsetof(VLAN_DEVICE_PATH, VlanId)));
    out->push_back(u')');
    return true;
  }
  if (type == MEDIA_DEVICE_PATH && (subType == MEDIA_PIWG_FW_VOL_DP || subType == MEDIA_PIWG_FW_FILE_DP) &&
      length == sizeof(MEDIA_FW_VOL_DEVICE_PATH)) {
    Ascii(out, subType == MEDIA_PIWG_FW_VOL_DP ? "Fv(" : "FvFile(");
    Guid(out, data);
    out->push_back(u')');
    return true;
  }
  return false;
}

bool IsInstanceSeparator(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE;
}

CHAR16 *PoolCopy(const void *caller, const std::u16string &text) {
  internal::Core &c = internal::C();
  void *block = nullptr;
  // One more character for the terminator, which c_str() supplies to the copy: "Pci(0x2,0x0)" has
  // 12 characters and takes 26 bytes.
  size_t size = (text.size() + 1) * sizeof(CHAR16);
  if (EFI_ERROR(c.Allocate(EfiBootServicesData, size, &block, c.OwnerOf(caller)))) return nullptr;
  std::memcpy(block, text.c_str(), size);
  return static_cast<CHAR16 *>(block);
}

// How the trace shows the calls an image makes to these members.
namespace {
using K = internal::TraceKind;
constexpr internal::MemberTrace kConvertDeviceNodeToText =
    internal::Member("DevicePathToText.ConvertDeviceNodeToText", internal::TraceResult::kString,
                     {{"DeviceNode", K::kPointer}, {"DisplayOnly", K::kBool}, {"AllowShortcuts", K::kBool}});
constexpr internal::MemberTrace kConvertDevicePathToText =
    internal::Member("DevicePathToText.ConvertDevicePathToText", internal::TraceResult::kString,
                     {{"DevicePath", K::kPointer}, {"DisplayOnly", K::kBool}, {"AllowShortcuts", K::kBool}});
}  // namespace

CHAR16 *EFIAPI ConvertDeviceNodeToTextService(const EFI_DEVICE_PATH_PROTOCOL *node, BOOLEAN displayOnly,
                                              BOOLEAN allowShortcuts) {
  internal::CheckServiceLevel("ConvertDeviceNodeToText", internal::kAtMostNotify);
  // Taken outside the lambda, where it still points into the calling image; PoolCopy uses it to
  // find the owner of the block.
  const void *caller = __builtin_return_address(0);
  return internal::TraceMember<kConvertDeviceNodeToText>(
      caller,
      [&]() -> CHAR16 * {
        // Checked here because AppendDeviceNodeText reads the node at once. The path member needs
        // no such test, as DevicePathToText handles null itself.
        if (node == nullptr) return nullptr;
        std::u16string text;
        if (!AppendDeviceNodeText(node, allowShortcuts != FALSE, &text)) return nullptr;
        return PoolCopy(caller, text);
      },
      node, displayOnly, allowShortcuts);
}

CHAR16 *EFIAPI ConvertDevicePathToTextService(const EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN displayOnly,
                                              BOOLEAN allowShortcuts) {
  internal::CheckServiceLevel("ConvertDevicePathToText", internal::kAtMostNotify);
  const void *caller = __builtin_return_address(0);
  return internal::TraceMember<kConvertDevicePathToText>(
      caller,
      [&]() -> CHAR16 * {
        std::optional<std::u16string> text = DevicePathToText(path, allowShortcuts != FALSE);
        if (!text) return nullptr;
        return PoolCopy(caller, *text);
      },
      path, displayOnly, allowShortcuts);
}

// Filled by position: the node member comes before the path member.
constexpr EFI_DEVICE_PATH_TO_TEXT_PROTOCOL kToText = {ConvertDeviceNodeToTextService, ConvertDevicePathToTextService};

}  // namespace

bool AppendDeviceNodeText(const EFI_DEVICE_PATH_PROTOCOL *node, bool allowShortcuts, std::u16string *out) {
  size_t length = DevicePathNodeLength(node);
  // A length below the header size is malformed and would make the data size passed to Generic
  // wrap around. Beyond that the length is taken as it stands, so the caller must make sure that
  // many bytes are readable.
  if (length < kHeader) return false;
  const auto *bytes = reinterpret_cast<const uint8_t *>(node);
  // An end-entire node adds nothing yet counts as success, so the node member returns an empty
  // string for it, not null.
  if (IsDevicePathEndEntire(node)) return true;
  if (IsInstanceSeparator(node)) {
    out->push_back(u',');
    return true;
  }
  if (!KindText(out, node->Type, node->SubType, bytes, length, allowShortcuts)) {
    Generic(out, node->Type, node->SubType, bytes + kHeader, length - kHeader);
  }
  return true;
}

// Every node must lie within kMaxDevicePathSize bytes of the start; the end-entire node
// closes the text.
std::optional<std::u16string> DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *path, bool allowShortcuts) {
  if (path == nullptr) return std::nullopt;
  const auto *base = reinterpret_cast<const uint8_t *>(path);
  std::u16string text;
  bool instanceStart = true;  // no '/' before the first node of an instance
  size_t at = 0;
  // Ensures that the whole header lies within the limit before its type and length are read.
  while (at <= kMaxDevicePathSize - kHeader) {
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(base + at);
    size_t length = DevicePathNodeLength(node);
    // A length of at least the header size also guarantees that the walk advances. The subtraction
    // cannot wrap, since the loop condition keeps `at` below the limit.
    if (length < kHeader || length > kMaxDevicePathSize - at) return std::nullopt;
    if (IsDevicePathEndEntire(node)) return text;
    bool separator = IsInstanceSeparator(node);
    // Nodes A and B, an instance break and then C give "A/B,C": the break writes its own ',' and
    // neither it nor the node after it gets a '/'.
    if (!separator && !instanceStart) text.push_back(u'/');
    // The result can be ignored: the only failure is a length below the header size, which was
    // ruled out above.
    AppendDeviceNodeText(node, allowShortcuts, &text);
    instanceStart = separator;
    at += length;
  }
  // No end-entire node was found within the limit, so the text gathered so far is dropped.
  return std::nullopt;
}

// The installed pointer refers to the constant kToText, which lives as long as the program; the
// cast removes const for the call only, and nothing may write through it.
void InstallDevicePathToText(void *handle) {
  internal::C().Install(&handle, &EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID,
                        const_cast<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *>(&kToText));
}

}  // namespace vesk::host
