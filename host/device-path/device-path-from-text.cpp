// Device path from text and the EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL.
#include "host/device-path/device-path-from-text.h"

#include <cstring>
#include <string>

#include "host/core/core.h"
#include "host/core/member-trace.h"
#include "host/device-path/device-path-utils.h"
#include "uefi/device-path-protocols.h"

namespace vesk::host {

namespace {

// Builds the packed bytes of device-path nodes from their text and offers the same conversion to
// images through two protocol members. DevicePathFromText cuts a text into nodes and hands each
// one to ParseNode, which splits name and parameters, picks a branch by name and fills a zeroed
// buffer from Node with Put. A malformed piece becomes an empty optional that travels up
// unchanged, and the protocol members turn it into a null pointer. The parsers keep no state
// between calls; the members add a bounded read of the caller's string before the parse and a pool
// copy after it.
constexpr size_t kHeader = sizeof(EFI_DEVICE_PATH_PROTOCOL);
// Fields take any value they can hold, not only the ones hardware uses (PCI devices
// 0..31, functions 0..7, VLAN ids 0..4094): the to-text service writes whatever a node
// holds in its short form, and that text must convert back to the same node.
constexpr uint64_t kMaxVlanId = 0xFFFF;
// Device and Function are stored as one byte each, so these limits keep the narrowing casts in
// ParseNode from dropping bits.
constexpr uint64_t kMaxPciDevice = 0xFF;
constexpr uint64_t kMaxPciFunction = 0xFF;

// Gives -1 for a character that is no hex digit. Number also uses it for decimal text and rejects
// digits of 10 and above itself.
int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// A decimal number, or a hex one after 0x/0X, no larger than `max`.
std::optional<uint64_t> Number(std::u16string_view text, uint64_t max) {
  // The length test keeps a bare "0x" from counting as hex with no digits; it is then read as
  // decimal and fails on the 'x'.
  bool hex = text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X');
  if (hex) text.remove_prefix(2);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const uint64_t base = hex ? 16 : 10;
  for (char16_t c : text) {
    int d = HexDigit(c);
    if (d < 0 || static_cast<uint64_t>(d) >= base) return std::nullopt;
    // Tests before multiplying, so value never exceeds max and cannot wrap even when max is the
    // largest 64-bit number. With max 255, "255" passes at its last digit because 25 <= (255 - 5)
    // / 10 = 25, while "256" fails because 25 > (255 - 6) / 10 = 24.
    if (static_cast<uint64_t>(d) > max || value > (max - static_cast<uint64_t>(d)) / base) return std::nullopt;
    value = value * base + static_cast<uint64_t>(d);
  }
  return value;
}

// Two hex digits per byte, in memory order; at least one byte.
std::optional<std::vector<uint8_t>> HexDump(std::u16string_view text) {
  // Empty text is refused, so a parameter that is present but blank, as in "VenHw(GUID,)", is
  // malformed rather than read as no data.
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return bytes;
}

// Reads exactly `digits` hex digits with no 0x prefix. The 64-bit value holds up to 16 digits; the
// callers here ask for 4 or 8.
std::optional<uint64_t> HexField(std::u16string_view text, size_t digits) {
  if (text.size() != digits) return std::nullopt;
  uint64_t value = 0;
  for (char16_t c : text) {
    int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    value = value << 4 | static_cast<uint64_t>(d);
  }
  return value;
}

// Registry form 8-4-4-4-12.
std::optional<EFI_GUID> Guid(std::u16string_view text) {
  // The length is tested first, which makes the four index reads valid.
  if (text.size() != 36 || text[8] != u'-' || text[13] != u'-' || text[18] != u'-' || text[23] != u'-') {
    return std::nullopt;
  }
  auto d1 = HexField(text.substr(0, 8), 8), d2 = HexField(text.substr(9, 4), 4), d3 = HexField(text.substr(14, 4), 4);
  // The last two groups are joined and read as bytes in text order, unlike the first three, which
  // are numbers. Their 4 + 12 digits give exactly the 8 bytes copied into Data4.
  auto d4 = HexDump(std::u16string(text.substr(19, 4)) + std::u16string(text.substr(24, 12)));
  if (!d1 || !d2 || !d3 || !d4) return std::nullopt;
  EFI_GUID g{};
  g.Data1 = static_cast<UINT32>(*d1);
  g.Data2 = static_cast<UINT16>(*d2);
  g.Data3 = static_cast<UINT16>(*d3);
  std::memcpy(g.Data4, d4->data(), 8);
  return g;
}

// Three letters A..Z and four hex digits ("PNP0A03"), or a plain number.
std::optional<uint32_t> EisaId(std::u16string_view text) {
  // A number has to start with a decimal digit, so a seven-character text led by a capital letter
  // can only be an EISA id, and a bad one fails here without trying Number.
  if (text.size() == 7 && text[0] >= u'A' && text[0] <= u'Z') {
    uint32_t letters = 0;
    for (size_t i = 0; i < 3; ++i) {
      if (text[i] < u'A' || text[i] > u'Z') return std::nullopt;
      // Each letter takes five bits with A as 1, the first letter highest. "PNP" is 16, 14, 16 and
      // packs to 0x41D0; with the product 0A03 in the upper half, "PNP0A03" becomes 0x0A0341D0.
      letters = letters << 5 | static_cast<uint32_t>(text[i] - u'A' + 1);
    }
    auto product = HexField(text.substr(3), 4);
    if (!product) return std::nullopt;
    return static_cast<uint32_t>(*product) << 16 | letters;
  }
  auto n = Number(text, UINT32_MAX);
  if (!n) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

// Starts a node of `length` bytes, header included, with everything after the header zero, so
// fields the caller does not set stay zero. The length goes in low byte first: 0x0123 is stored as
// 23 01. It must be at least 4 for these writes and at most 0xFFFF to fit the two bytes; callers
// check variable-length data beforehand.
std::vector<uint8_t> Node(UINT8 type, UINT8 subType, size_t length) {
  std::vector<uint8_t> node(length, 0);
  node[0] = type;
  node[1] = subType;
  node[2] = static_cast<uint8_t>(length & 0xFF);
  node[3] = static_cast<uint8_t>(length >> 8);
  return node;
}

// Copies the value as it lies in memory, without a bounds check: `at + size` must not pass the end
// of the node.
void Put(std::vector<uint8_t> &node, size_t at, const void *value, size_t size) {
  std::memcpy(node.data() + at, value, size);
}

// "Name(p1,p2,...)" split into its name and parameters; no parentheses inside.
bool SplitNode(std::u16string_view text, std::u16string_view *name, std::vector<std::u16string_view> *params) {
  size_t open = text.find(u'(');
  // Once '(' is found the text is not empty, so back() is valid, and the closing ')' must come
  // after it. A text without a name before '(' is refused.
  if (open == std::u16string_view::npos || open == 0 || text.back() != u')') return false;
  *name = text.substr(0, open);
  // Drops both parentheses: "Pci(2,0)" has 8 characters and '(' at 3, which leaves the 3
  // characters "2,0". The results are views into `text` and live only as long as it does.
  std::u16string_view inside = text.substr(open + 1, text.size() - open - 2);
  if (inside.find_first_of(u"()") != std::u16string_view::npos) return false;
  params->clear();
  // "PciRoot()" yields no parameters, not one empty parameter; the branches of ParseNode that
  // count parameters rely on this.
  if (inside.empty()) return true;
  for (size_t start = 0;;) {
    size_t comma = inside.find(u',', start);
    // Empty parameters are kept, so "1," gives "1" and "", and the field parser then rejects the
    // blank one.
    params->push_back(
        inside.substr(start, comma == std::u16string_view::npos ? std::u16string_view::npos : comma - start));
    if (comma == std::u16string_view::npos) return true;
    start = comma + 1;
  }
}

// Takes the UID as an optional so that callers can pass the result of Number straight in; a failed
// parse comes back out as a failed node. Callers limit it to 32 bits, so the cast loses nothing.
std::optional<std::vector<uint8_t>> AcpiNode(uint32_t hid, std::optional<uint64_t> uid) {
  if (!uid) return std::nullopt;
  auto node = Node(ACPI_DEVICE_PATH, ACPI_DP, sizeof(ACPI_HID_DEVICE_PATH));
  uint32_t uid32 = static_cast<uint32_t>(*uid);
  Put(node, offsetof(ACPI_HID_DEVICE_PATH, HID), &hid, 4);
  Put(node, offsetof(ACPI_HID_DEVICE_PATH, UID), &uid32, 4);
  return node;
}

// Builds a node from a subtype and at most one hex dump. For type 9, "2" and "AABB" give 09 02 06
// 00 AA BB, where the length 6 counts the header.
std::optional<std::vector<uint8_t>> GenericNode(UINT8 type, std::u16string_view subType,
                                                const std::vector<std::u16string_view> &rest) {
  auto sub = Number(subType, 0xFF);
  if (!sub || rest.size() > 1) return std::nullopt;
  std::vector<uint8_t> data;
  if (rest.size() == 1) {
    auto dump = HexDump(rest[0]);
    if (!dump) return std::nullopt;
    data = std::move(*dump);
  }
  // The length field has 16 bits and includes the header, so the data must leave room for it.
  if (data.size() > 0xFFFF - kHeader) return std::nullopt;
  auto node = Node(type, static_cast<UINT8>(*sub), kHeader + data.size());
  if (!data.empty()) Put(node, kHeader, data.data(), data.size());
  // The end nodes have their own syntax (the end of the text, ','), not this one.
  if (type == END_DEVICE_PATH_TYPE) return std::nullopt;
  return node;
}

// Parses one node with no separators around it. Names match exactly, case included, and each
// branch checks the number of parameters before it indexes `p`.
std::optional<std::vector<uint8_t>> ParseNode(std::u16string_view text) {
  std::u16string_view name;
  std::vector<std::u16string_view> p;
  if (!SplitNode(text, &name, &p)) return std::nullopt;
  const size_t n = p.size();
  if (name == u"PciRoot") {
    if (n > 1) return std::nullopt;
    return AcpiNode(PCI_ROOT_HID, n == 0 ? std::optional<uint64_t>(0) : Number(p[0], UINT32_MAX));
  }
  if (name == u"Acpi") {
    if (n < 1 || n > 2) return std::nullopt;
    auto hid = EisaId(p[0]);
    if (!hid) return std::nullopt;
    return AcpiNode(*hid, n == 1 ? std::optional<uint64_t>(0) : Number(p[1], UINT32_MAX));
  }
  if (name == u"Pci") {
    if (n != 2) return std::nullopt;
    auto device = Number(p[0], kMaxPciDevice), function = Number(p[1], kMaxPciFunction);
    if (!device || !function) return std::nullopt;
    auto node = Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, sizeof(PCI_DEVICE_PATH));
    node[offsetof(PCI_DEVICE_PATH, Device)] = static_cast<uint8_t>(*device);
    node[offsetof(PCI_DEVICE_PATH, Function)] = static_cast<uint8_t>(*function);
    return node;
  }
  if (name == u"Ctrl") {
    if (n != 1) return std::nullopt;
    auto number = Number(p[0], 0xFFFFFFFFu);
    if (!number) return std::nullopt;
    auto node = Node(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, sizeof(CONTROLLER_DEVICE_PATH));
    const uint32_t value = static_cast<uint32_t>(*number);
    Put(node, offsetof(CONTROLLER_DEVICE_PATH, ControllerNumber), &value, sizeof value);
    return node;
  }
  if (name == u"VenHw") {
    if (n < 1 || n > 2) return std::nullopt;
    auto guid = Guid(p[0]);
    // Starts as a present but empty vector, so the form with only a GUID passes the test below,
    // while a bad dump turns it into nullopt.
    std::optional<std::vector<uint8_t>> data = std::vector<uint8_t>{};
    if (n == 2) data = HexDump(p[1]);
    if (!guid || !data || data->size() > 0xFFFF - sizeof(VENDOR_DEVICE_PATH)) return std::nullopt;
    auto node = Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH) + data->size());
    Put(node, kHeader, &*guid, sizeof *guid);
    if (!data->empty()) Put(node, sizeof(VENDOR_DEVICE_PATH), data->data(), data->size());
    return node;
  }
  if (name == u"MAC") {
    if (n < 1 || n > 2) return std::nullopt;
    auto address = HexDump(p[0]);
    auto ifType = n == 2 ? Number(p[1], 0xFF) : std::optional<uint64_t>(0);
    if (!address || !ifType) return std::nullopt;
    // Interface types 0 and 1 carry a 6-byte address; others up to the whole field.
    if (*ifType <= 1 ? address->size() != ETHERNET_ADDRESS_SIZE : address->size() > sizeof(EFI_MAC_ADDRESS)) {
      return std::nullopt;
    }
    auto node = Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, sizeof(MAC_ADDR_DEVICE_PATH));
    // Only the given bytes are written; a shorter address leaves the rest of the field at the
    // zeros Node put there.
    Put(node, offsetof(MAC_ADDR_DEVICE_PATH, MacAddress), address->data(), address->size());
    node[offsetof(MAC_ADDR_DEVICE_PATH, IfType)] = static_cast<uint8_t>(*ifType);
    return node;
  }
  if (name == u"Vlan") {
    if (n != 1) return std::nullopt;
    auto id = Number(p[0], kMaxVlanId);
    if (!id) return std::nullopt;
    auto node = Node(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, sizeof(VLAN_DEVICE_PATH));
    uint16_t id16 = static_cast<uint16_t>(*id);
    Put(node, offsetof(VLAN_DEVICE_PATH, VlanId), &id16, 2);
    return node;
  }
  if (name == u"Fv" || name == u"FvFile") {
    if (n != 1) return std::nullopt;
    auto guid = Guid(p[0]);
    if (!guid) return std::nullopt;
    // Both kinds are a header followed by a GUID, so one layout size serves for either and only
    // the subtype differs.
    auto node = Node(MEDIA_DEVICE_PATH, name == u"Fv" ? MEDIA_PIWG_FW_VOL_DP : MEDIA_PIWG_FW_FILE_DP,
                     sizeof(MEDIA_FW_VOL_DEVICE_PATH));
    Put(node, kHeader, &*guid, sizeof *guid);
    return node;
  }
  struct Generic {
    std::u16string_view name;
    UINT8 type;
  };
  // These names pair with the ones Generic writes in the to-text code; changing one side alone
  // breaks the round trip.
  static constexpr Generic kGeneric[] = {{u"HardwarePath", HARDWARE_DEVICE_PATH},
                                         {u"AcpiPath", ACPI_DEVICE_PATH},
                                         {u"Msg", MESSAGING_DEVICE_PATH},
                                         {u"MediaPath", MEDIA_DEVICE_PATH},
                                         {u"BbsPath", BBS_DEVICE_PATH}};
  for (const Generic &g : kGeneric) {
    if (name != g.name) continue;
    if (n < 1) return std::nullopt;
    // The first parameter is the subtype and the rest go on as data, where GenericNode refuses
    // more than one.
    return GenericNode(g.type, p[0], {p.begin() + 1, p.end()});
  }
  if (name == u"Path") {
    if (n < 2) return std::nullopt;
    auto type = Number(p[0], 0xFF);
    if (!type) return std::nullopt;
    return GenericNode(static_cast<UINT8>(*type), p[1], {p.begin() + 2, p.end()});
  }
  return std::nullopt;
}

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// Looks at no more than kMaxDeviceTextLength + 1 characters, so a text of exactly the maximum
// length still passes if its terminator follows. The view points into the caller's string.
std::optional<std::u16string_view> Measure(const CHAR16 *text) {
  if (text == nullptr) return std::nullopt;
  for (size_t n = 0; n <= kMaxDeviceTextLength; ++n) {
    if (text[n] == 0) return std::u16string_view(text, n);
  }
  return std::nullopt;
}

// The block is charged to the image that `caller`, a code address, belongs to. Gives null when the
// allocation fails.
EFI_DEVICE_PATH_PROTOCOL *PoolCopy(const void *caller, const std::vector<uint8_t> &bytes) {
  internal::Core &c = internal::C();
  void *block = nullptr;
  if (EFI_ERROR(c.Allocate(EfiBootServicesData, bytes.size(), &block, c.OwnerOf(caller)))) return nullptr;
  std::memcpy(block, bytes.data(), bytes.size());
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(block);
}

// How the trace shows the calls an image makes to these members.
namespace {
using K = internal::TraceKind;
constexpr internal::MemberTrace kConvertTextToDeviceNode = internal::Member(
    "DevicePathFromText.ConvertTextToDeviceNode", internal::TraceResult::kPointer, {{"TextDeviceNode", K::kString}});
constexpr internal::MemberTrace kConvertTextToDevicePath = internal::Member(
    "DevicePathFromText.ConvertTextToDevicePath", internal::TraceResult::kPointer, {{"TextDevicePath", K::kString}});
}  // namespace

EFI_DEVICE_PATH_PROTOCOL *EFIAPI ConvertTextToDeviceNodeService(const CHAR16 *text) {
  internal::CheckServiceLevel("ConvertTextToDeviceNode", internal::kAtMostNotify);
  // Has to be taken here and not in the lambda: inside it, the return address would lie in the
  // tracing code instead of the image that made the call.
  const void *caller = __builtin_return_address(0);
  return internal::TraceMember<kConvertTextToDeviceNode>(
      caller,
      [&]() -> EFI_DEVICE_PATH_PROTOCOL * {
        auto view = Measure(text);
        if (!view) return nullptr;
        auto node = DeviceNodeFromText(*view);
        return node ? PoolCopy(caller, *node) : nullptr;
      },
      text);
}

// An empty string yields a path holding just the end node, whereas the node member returns null
// for it.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI ConvertTextToDevicePathService(const CHAR16 *text) {
  internal::CheckServiceLevel("ConvertTextToDevicePath", internal::kAtMostNotify);
  const void *caller = __builtin_return_address(0);
  return internal::TraceMember<kConvertTextToDevicePath>(
      caller,
      [&]() -> EFI_DEVICE_PATH_PROTOCOL * {
        auto view = Measure(text);
        if (!view) return nullptr;
        auto path = DevicePathFromText(*view);
        return path ? PoolCopy(caller, *path) : nullptr;
      },
      text);
}

// Filled by position, so the order must follow the protocol's members: node first, then path.
constexpr EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL kFromText = {ConvertTextToDeviceNodeService,
                                                          ConvertTextToDevicePathService};

}  // namespace

std::optional<std::vector<uint8_t>> DeviceNodeFromText(std::u16string_view text) {
  if (text.size() > kMaxDeviceTextLength) return std::nullopt;
  // Drops one leading separator at most. A second one becomes part of the name and matches
  // nothing, and a text of two nodes fails in SplitNode on the inner parentheses.
  if (!text.empty() && IsSeparator(text.front())) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  return ParseNode(text);
}

std::optional<std::vector<uint8_t>> DevicePathFromText(std::u16string_view text) {
  if (text.size() > kMaxDeviceTextLength) return std::nullopt;
  std::vector<uint8_t> path;
  size_t at = 0;
  while (at < text.size()) {
    // One node, led by an optional separator, ending at the next separator or ','
    // outside its parentheses (inside them ',' parts the parameters).
    if (IsSeparator(text[at])) ++at;
    size_t end = at;
    int depth = 0;
    // In "PciRoot(0)/Pci(2,0)" the first node ends at index 10 and the second runs from 11 to 19.
    // A stray ')' takes the depth below zero, so no later break is seen and ParseNode rejects the
    // whole remainder.
    for (; end < text.size(); ++end) {
      char16_t c = text[end];
      if (c == u'(') ++depth;
      if (c == u')') --depth;
      if (depth == 0 && (IsSeparator(c) || c == u',')) break;
    }
    // Two separators in a row, a trailing separator or a leading ',' leave an empty piece, which
    // is malformed.
    auto node = ParseNode(text.substr(at, end - at));
    if (!node) return std::nullopt;
    path.insert(path.end(), node->begin(), node->end());
    if (end < text.size() && text[end] == u',') {
      auto separator = Node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, kHeader);
      path.insert(path.end(), separator.begin(), separator.end());
      ++end;
      if (end == text.size()) return std::nullopt;  // an instance break with nothing after it
    }
    at = end;
    // Keeps room for the closing end node, and testing after each node stops a long text early.
    if (path.size() > kMaxDevicePathSize - kHeader) return std::nullopt;
  }
  std::vector<uint8_t> end = EndDevicePath();
  path.insert(path.end(), end.begin(), end.end());
  return path;
}

// `handle` is passed by the address of the local copy, so a new value written there would not
// reach the caller. The cast only drops const: kFromText is a constant object and must not be
// written through the installed pointer.
void InstallDevicePathFromText(void *handle) {
  internal::C().Install(&handle, &EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID,
                        const_cast<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *>(&kFromText));
}

}  // namespace vesk::host
