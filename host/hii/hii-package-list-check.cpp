// The HII database's checks of a package list before it is taken.
#include "host/hii/hii-package-list-check.h"

#include <cstring>
#include <unordered_set>

#include "support/memory.h"
#include "uefi/device-path.h"
#include "uefi/hii-package.h"
#include "uefi/ifr.h"

namespace vesk::host {

namespace {

constexpr size_t kListHeader = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
constexpr size_t kPackageHeader = sizeof(EFI_HII_PACKAGE_HEADER);
constexpr size_t kStringHeader = EFI_HII_STRING_PACKAGE_HDR_FIXED_SIZE;
constexpr size_t kFormSetFixed = sizeof(EFI_IFR_FORM_SET);  // header, GUID, title, help, flags

bool Fail(std::string *why, const std::string &reason) {
  if (why != nullptr) *why = reason;
  return false;
}

// The string package's language, or a refusal.
bool CheckStringPackage(const uint8_t *p, size_t length, std::string *language, std::string *why) {
  if (length < kStringHeader + 1) return Fail(why, "string package shorter than its header");
  const uint32_t hdrSize = LoadLe32(p + offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize));
  const uint32_t infoOffset = LoadLe32(p + offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset));
  if (hdrSize < kStringHeader + 1 || hdrSize > length) {
    return Fail(why, "string package HdrSize " + std::to_string(hdrSize) + " outside the package");
  }
  if (infoOffset < hdrSize || infoOffset > length) {
    return Fail(why, "string package StringInfoOffset " + std::to_string(infoOffset) + " outside the package");
  }
  const auto *tag = p + kStringHeader;
  const auto *end = static_cast<const uint8_t *>(std::memchr(tag, 0, hdrSize - kStringHeader));
  if (end == nullptr) return Fail(why, "string package language not terminated inside its header");
  language->assign(reinterpret_cast<const char *>(tag), static_cast<size_t>(end - tag));
  if (!IsPackageLanguageTag(*language)) return Fail(why, "string package language \"" + *language + "\" malformed");
  return true;
}

bool CheckFormsPackage(const uint8_t *p, size_t length, std::string *why) {
  size_t depth = 0;
  for (size_t at = kPackageHeader; at < length;) {
    if (length - at < sizeof(EFI_IFR_OP_HEADER)) return Fail(why, "IFR opcode header cut off by the package end");
    EFI_IFR_OP_HEADER op{p[at], p[at + 1]};
    const size_t opLength = IfrOpLength(op);
    const std::string where = " at package offset " + std::to_string(at);
    if (opLength < sizeof op) return Fail(why, "IFR opcode of length " + std::to_string(opLength) + where);
    if (opLength > length - at) return Fail(why, "IFR opcode runs past the package end" + where);
    if (op.OpCode == EFI_IFR_END_OP) {
      if (IfrOpScope(op)) return Fail(why, "IFR END opens a scope" + where);
      if (depth == 0) return Fail(why, "IFR END with no scope open" + where);
      --depth;
    } else {
      if (depth == 0 && (op.OpCode != EFI_IFR_FORM_SET_OP || !IfrOpScope(op) || opLength < kFormSetFixed)) {
        return Fail(why, "IFR at the top level is not a form set opening a scope" + where);
      }
      if (IfrOpScope(op)) ++depth;
    }
    at += opLength;
  }
  if (depth != 0) return Fail(why, "IFR scope left open at the package end");
  return true;
}

bool CheckDevicePathPackage(const uint8_t *p, size_t length, std::string *why) {
  for (size_t at = kPackageHeader; at < length;) {
    if (length - at < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return Fail(why, "device path node cut off");
    const size_t nodeLength = LoadLe16(p + at + 2);
    if (nodeLength < sizeof(EFI_DEVICE_PATH_PROTOCOL) || nodeLength > length - at) {
      return Fail(why, "device path node of length " + std::to_string(nodeLength));
    }
    if (p[at] == END_DEVICE_PATH_TYPE && p[at + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      if (at + nodeLength != length) return Fail(why, "device path package goes on after its end node");
      return true;
    }
    at += nodeLength;
  }
  return Fail(why, "device path package without an end node");
}

}  // namespace

std::string FoldedLanguageTag(std::string tag) {
  for (char &c : tag)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return tag;
}

bool IsPackageLanguageTag(const std::string &tag) {
  if (tag.empty()) return false;
  for (char c : tag) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool SplitPackageList(const uint8_t *list, size_t size, std::vector<std::vector<uint8_t>> *packages, std::string *why) {
  packages->clear();
  std::vector<std::vector<uint8_t>> found;
  std::unordered_set<std::string> languages;  // a list may hold thousands of string packages
  if (list == nullptr || size < kListHeader + kPackageHeader) {
    return Fail(why, "PackageLength " + std::to_string(size) + " leaves no room for an end package");
  }
  for (size_t at = kListHeader;;) {
    if (size - at < kPackageHeader) {
      return Fail(why,
                  "no end package inside PackageLength (the packages end at list offset " + std::to_string(at) + ")");
    }
    EFI_HII_PACKAGE_HEADER header;
    std::memcpy(&header, list + at, sizeof header);
    const size_t length = HiiPackageLength(header);
    const std::string where = " at list offset " + std::to_string(at);
    // A package's own check names offsets inside it; this says where the package lies.
    const std::string in = " (in the package at list offset " + std::to_string(at) + ")";
    std::string reason;
    if (length < kPackageHeader || length > size - at) {
      return Fail(why, "package of length " + std::to_string(length) + where + " does not fit the list");
    }
    const uint8_t *p = list + at;
    switch (header.Type) {
      case EFI_HII_PACKAGE_END:
        if (length != kPackageHeader) return Fail(why, "end package of length " + std::to_string(length) + where);
        if (at + length != size) return Fail(why, "PackageLength goes past the end package" + where);
        *packages = std::move(found);
        return true;
      case EFI_HII_PACKAGE_TYPE_ALL:
        return Fail(why, "package of type 0" + where);
      case EFI_HII_PACKAGE_TYPE_GUID:
        if (length < kPackageHeader + sizeof(EFI_GUID)) return Fail(why, "GUID package without its GUID" + where);
        break;
      case EFI_HII_PACKAGE_DEVICE_PATH:
        if (!CheckDevicePathPackage(p, length, &reason)) return Fail(why, reason + in);
        break;
      case EFI_HII_PACKAGE_FORMS:
        if (!CheckFormsPackage(p, length, &reason)) return Fail(why, reason + in);
        break;
      case EFI_HII_PACKAGE_STRINGS: {
        std::string language;
        if (!CheckStringPackage(p, length, &language, &reason)) return Fail(why, reason + in);
        if (!languages.insert(FoldedLanguageTag(language)).second)
          return Fail(why, "two string packages for language " + language + where);
        break;
      }
      default:
        break;  // kept as it is: nothing of the platform reads inside it
    }
    found.emplace_back(p, p + length);
    at += length;
  }
}

}  // namespace vesk::host
