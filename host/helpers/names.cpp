/*
 * Turns status codes, task priority levels and protocol GUIDs into words for messages, and turns
 * names and GUID text back into GUIDs. One constant table serves the lookups in both directions,
 * and a GUID it lacks is printed as registry text instead. ProtocolNames hands out the names of
 * that table, a list that suits ClosestName and DidYouMean, which guess at a misspelled word by
 * edit distance. The functions keep no state between calls, so they need no set order.
 */
#include "host/helpers/names.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "support/memory.h"
#include "support/print.h"
#include "uefi/boot-services.h"
#include "uefi/device-path-protocols.h"
#include "uefi/device-path.h"
#include "uefi/driver-binding.h"
#include "uefi/driver-health.h"
#include "uefi/dxe-services.h"
#include "uefi/firmware-volume2.h"
#include "uefi/form-browser2.h"
#include "uefi/graphics-output.h"
#include "uefi/hand-off.h"
#include "uefi/hii-config-access.h"
#include "uefi/hii-config-routing.h"
#include "uefi/hii-database.h"
#include "uefi/hii-font.h"
#include "uefi/hii-image.h"
#include "uefi/hii-string.h"
#include "uefi/loaded-image.h"
#include "uefi/managed-network.h"
#include "uefi/pcd.h"
#include "uefi/pci-io.h"
#include "uefi/pi-dependency.h"
#include "uefi/pi-hob.h"
#include "uefi/read-only-variable.h"
#include "uefi/simple-network.h"
#include "uefi/simple-text.h"
#include "uefi/vlan-config.h"

namespace vesk::host {

namespace {

// A row makes a GUID known to ProtocolName, ProtocolByName and ProtocolNames at once. Both lookups
// stop at the first match, so a second row with the same name or GUID would be hidden by the
// earlier one.
struct KnownGuid {
  EFI_GUID guid;
  const char *name;
};

// Protocols and tables the simulator reports by name: the UEFI and PI values, and
// this project's own.
constexpr KnownGuid kKnownGuids[] = {
    {EFI_LOADED_IMAGE_PROTOCOL_GUID, "LoadedImage"},
    {EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, "LoadedImageDevicePath"},
    {EFI_DEVICE_PATH_PROTOCOL_GUID, "DevicePath"},
    {EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID, "DevicePathUtilities"},
    {EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, "DevicePathToText"},
    {EFI_DRIVER_BINDING_PROTOCOL_GUID, "DriverBinding"},
    {EFI_COMPONENT_NAME_PROTOCOL_GUID, "ComponentName"},
    {EFI_COMPONENT_NAME2_PROTOCOL_GUID, "ComponentName2"},
    {EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, "HiiConfigAccess"},
    {EFI_DRIVER_HEALTH_PROTOCOL_GUID, "DriverHealth"},
    {EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, "GraphicsOutput"},
    {EFI_VLAN_CONFIG_PROTOCOL_GUID, "VlanConfig"},
    {EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, "FirmwareVolume2"},
    {PCD_NATIVE_PROTOCOL_GUID, "PcdNative"},
    {EFI_PCD_PROTOCOL_GUID, "Pcd"},
    {PCD_NATIVE_INFO_PROTOCOL_GUID, "PcdNativeInfo"},
    {EFI_GET_PCD_INFO_PROTOCOL_GUID, "GetPcdInfo"},
    {READ_ONLY_VARIABLE_PROTOCOL_GUID, "ReadOnlyVariable"},
    {EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, "SimpleTextInput"},
    {EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, "SimpleTextOutput"},
    {EFI_PCI_IO_PROTOCOL_GUID, "PciIo"},
    {EFI_SIMPLE_NETWORK_PROTOCOL_GUID, "SimpleNetwork"},
    {EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, "ManagedNetworkServiceBinding"},
    {EFI_MANAGED_NETWORK_PROTOCOL_GUID, "ManagedNetwork"},
    {EFI_HOB_LIST_GUID, "HobList"},
    {DXE_SERVICES_TABLE_GUID, "DxeServicesTable"},
    {HANDOFF_TABLE_GUID, "PlatformHandoffTable"},
    // HII services and the form browser.
    {EFI_HII_DATABASE_PROTOCOL_GUID, "HiiDatabase"},
    {EFI_HII_STRING_PROTOCOL_GUID, "HiiString"},
    {EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, "HiiConfigRouting"},
    {EFI_HII_FONT_PROTOCOL_GUID, "HiiFont"},
    {EFI_HII_IMAGE_PROTOCOL_GUID, "HiiImage"},
    {EFI_FORM_BROWSER2_PROTOCOL_GUID, "FormBrowser2"},
    // DXE architectural protocols the simulator installs.
    {EFI_VARIABLE_ARCH_PROTOCOL_GUID, "VariableArch"},
    {EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID, "VariableWriteArch"},
    {EFI_RESET_ARCH_PROTOCOL_GUID, "ResetArch"},
    {EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID, "RealTimeClockArch"},
    {EFI_MONOTONIC_COUNTER_ARCH_PROTOCOL_GUID, "MonotonicCounterArch"},
};

}  // namespace

// Warnings index their table directly, success being entry 0. Errors carry the top bit and are
// numbered from 1, so their index is one less: 0x8000000000000003 gives n = 3 and ErrorNames[2].
// The top bit alone gives n = 0, which fits neither table and prints as hex.
std::string StatusName(EFI_STATUS status) {
  // The names the firmware's own "%r" prints.
  constexpr EFI_STATUS kTopBit = 0x8000000000000000ULL;
  if (status < sizeof WarningNames / sizeof WarningNames[0]) return static_cast<const char *>(WarningNames[status]);
  if ((status & kTopBit) != 0) {
    EFI_STATUS n = status & ~kTopBit;
    if (n >= 1 && n <= sizeof ErrorNames / sizeof ErrorNames[0]) return static_cast<const char *>(ErrorNames[n - 1]);
  }
  char text[24];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(status));
  return text;
}

const char *TplName(EFI_TPL tpl) {
  switch (tpl) {
    case TPL_APPLICATION:
      return "TPL_APPLICATION";
    case TPL_CALLBACK:
      return "TPL_CALLBACK";
    case TPL_NOTIFY:
      return "TPL_NOTIFY";
    case TPL_HIGH_LEVEL:
      return "TPL_HIGH_LEVEL";
    default:
      return nullptr;
  }
}

// The text is 36 characters plus the terminator, which fits the 40 bytes. The first two bytes of
// Data4 form the fourth group and the other six the last.
std::string GuidText(const EFI_GUID &g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// Checks the whole shape before reading a number, so std::stoul meets only hex digits and cannot
// throw, and *guid is left untouched when the text is refused.
bool ParseGuidText(const std::string &text, EFI_GUID *guid) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (text[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  auto hex = [&](size_t at, size_t digits) {
    return static_cast<uint32_t>(std::stoul(text.substr(at, digits), nullptr, 16));
  };
  guid->Data1 = hex(0, 8);
  guid->Data2 = static_cast<UINT16>(hex(9, 4));
  guid->Data3 = static_cast<UINT16>(hex(14, 4));
  guid->Data4[0] = static_cast<UINT8>(hex(19, 2));
  guid->Data4[1] = static_cast<UINT8>(hex(21, 2));
  // The last group starts at character 24, two digits a byte: i = 5 reads characters 34 and 35,
  // the end of the text.
  for (int i = 0; i < 6; ++i) guid->Data4[2 + i] = static_cast<UINT8>(hex(24 + 2 * i, 2));
  return true;
}

std::string ProtocolName(const EFI_GUID &guid) {
  for (const auto &known : kKnownGuids) {
    if (GuidEquals(known.guid, guid)) return known.name;
  }
  return GuidText(guid);
}

// The match is exact, letter case included; *guid is written only on a match.
bool ProtocolByName(const std::string &name, EFI_GUID *guid) {
  for (const auto &known : kKnownGuids) {
    if (name == known.name) {
      *guid = known.guid;
      return true;
    }
  }
  return false;
}

std::string QuoteExcerpt(std::string_view text, size_t limit) {
  // With a limit of 40 and a three-byte character at bytes 39 to 41, the cut at 40 lands on a
  // continuation byte, so end backs off to 39 and the character is left out whole.
  size_t end = std::min(text.size(), limit);
  // Back off to the start of a UTF-8 sequence the cut would split.
  if (end < text.size()) {
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  }
  std::string out = "'";
  for (size_t i = 0; i < end; ++i) {
    // As a signed char, a byte of 0x80 or more would be negative and pass the test for control
    // bytes; unsigned, it is copied as it is and UTF-8 text stays readable.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  // The length given is that of the full text, not of the excerpt.
  out += end < text.size() ? "...' (" + std::to_string(text.size()) + " bytes)" : "'";
  return out;
}

}  // namespace vesk::host

namespace vesk::host {

std::vector<std::string> ProtocolNames() {
  std::vector<std::string> names;
  for (const auto &known : kKnownGuids) names.push_back(known.name);
  return names;
}

namespace {

// Levenshtein distance with a single row: after step i, row[j] is the number of edits that turn
// the first i characters of a into the first j of b. "Pci" against "Pcd" gives 1, one
// substitution. Time grows with the product of the lengths, which is why ClosestName rules out
// hopeless candidates first.
size_t EditDistance(const std::string &a, const std::string &b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous row's value at j - 1, which the write to row[j - 1] has already replaced;
    // hence row[j] is saved before it is overwritten.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string ClosestName(const std::string &word, const std::vector<std::string> &known) {
  std::string best;
  // One more than the largest distance accepted, since the comparisons below are strict: a word of
  // 12 letters starts at 5 and accepts up to 4 edits, one of 3 letters starts at 3 and accepts up
  // to 2.
  size_t bestDistance = std::max<size_t>(2, word.size() / 3) + 1;
  for (const std::string &k : known) {
    // The distance is at least the difference in length: a word far longer than every
    // name (a megabyte of it) is passed over without measuring.
    if ((word.size() > k.size() ? word.size() - k.size() : k.size() - word.size()) >= bestDistance) continue;
    size_t d = EditDistance(word, k);
    // On equal distances the earlier entry of the list stays.
    if (d < bestDistance) {
      best = k;
      bestDistance = d;
    }
  }
  return best;
}

std::string DidYouMean(const std::string &word, const std::vector<std::string> &known) {
  std::string guess = ClosestName(word, known);
  return guess.empty() ? std::string() : "; did you mean '" + guess + "'?";
}

}  // namespace vesk::host
