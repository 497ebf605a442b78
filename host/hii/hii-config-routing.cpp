// EFI_HII_CONFIG_ROUTING_PROTOCOL of the simulated platform.
#include "host/hii/hii-config-routing.h"

#include <cstring>
#include <string>
#include <string_view>

#include "host/core/core.h"
#include "host/core/member-trace.h"
#include "host/core/platform.h"
#include "host/device-path/device-path-utils.h"
#include "host/hii/hii-config-string.h"
#include "uefi/hii-config-access.h"

namespace vesk::host {

namespace {

// Configuration strings come from drivers without a length; one that runs this long
// without a terminator is refused instead of being read on.
constexpr size_t kMaxConfigString = 1u << 24;

// The view excludes the terminator and points into the caller's memory, so it lasts only as long
// as that string does. The text must not be null; on failure *view is left as it was.
bool Measure(const CHAR16 *text, std::u16string_view *view) {
  for (size_t n = 0; n < kMaxConfigString; ++n) {
    if (text[n] == 0) {
      *view = std::u16string_view(text, n);
      return true;
    }
  }
  return false;
}

// Progress pointers lead into the caller's own string, not into a copy. The cast is needed because
// EFI_STRING is not const while the input strings are.
EFI_STRING At(const CHAR16 *base, size_t offset) { return const_cast<EFI_STRING>(base + offset); }

// Copies a result into pool memory, which the image that asked for it frees, as the protocol has
// it. The block is booked to the owner found for the caller's return address. Null means the
// allocation failed, and the members report that as EFI_OUT_OF_RESOURCES.
EFI_STRING NewPoolString(Platform &platform, const void *caller, const std::u16string &text) {
  internal::Core &core = platform.core();
  void *block = nullptr;
  // One more for the terminator, which c_str() supplies to the copy: two characters take 6 bytes,
  // and an empty string still takes 2 and is a valid string.
  size_t bytes = (text.size() + 1) * sizeof(CHAR16);
  if (EFI_ERROR(core.Allocate(EfiBootServicesData, bytes, &block, core.OwnerOf(caller)))) return nullptr;
  std::memcpy(block, text.c_str(), bytes);
  return static_cast<EFI_STRING>(block);
}

// Whether a header's PATH bytes are exactly one whole device path: nodes no shorter
// than their header, the last one the end-entire node, nothing after it.
bool IsWholeDevicePath(const std::vector<uint8_t> &path) {
  constexpr size_t kHeader = sizeof(EFI_DEVICE_PATH_PROTOCOL);
  // The bytes come from the string, with no end node promised: walk them by their size.
  for (size_t at = 0; path.size() - at >= kHeader;) {
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data() + at);
    size_t length = DevicePathNodeLength(node);
    // A length under the header size could keep the walk from moving on, zero being the plain
    // case, and one past the remaining bytes would carry it out of the vector. This check also
    // keeps path.size() - at from wrapping below zero.
    if (length < kHeader || length > path.size() - at) return false;
    at += length;
    // The position has already moved past this node, so equality means the end node closes the
    // bytes exactly. The four bytes of a lone end node pass; the same node with one byte after it
    // does not, nor does an empty path, which never enters the loop.
    if (IsDevicePathEndEntire(node)) return at == path.size();
  }
  return false;
}

// The config access protocol serving a header's PATH, compared as whole device paths.
EFI_HII_CONFIG_ACCESS_PROTOCOL *AccessFor(Platform &platform, const std::vector<uint8_t> &path) {
  // The first handle whose device path has the same bytes wins. Handles that yield no path bytes
  // are passed over, so an empty path matches nothing.
  for (EFI_HANDLE h : platform.HandlesWithProtocol(EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID)) {
    auto *dp = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(platform.GetInterface(h, EFI_DEVICE_PATH_PROTOCOL_GUID));
    std::vector<uint8_t> bytes = DevicePathBytes(dp);
    if (!bytes.empty() && bytes == path) {
      return static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(
          platform.GetInterface(h, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID));
    }
  }
  return nullptr;
}

// Offset of a section's "&PATH=" pair, where a refused path is reported.
size_t PathPairAt(const std::u16string &section) {
  size_t at = section.find(u"&PATH=");
  return at == std::u16string::npos ? 0 : at;
}

// One configuration out of a Multi string, kept with its place there so that a position inside it
// can be reported against the whole string.
struct Section {
  // Offset of the section in the whole string, in characters.
  size_t begin;
  // An own copy without the '&' that joins it to the next section; its c_str() gives a driver a
  // terminated string.
  std::u16string text;
  // Parsed from text, so its end offset counts from the start of the section and not of the whole
  // string.
  ConfigHeader header;
};

// Splits a Multi string into its configurations. On a syntax error returns false with
// *failure at the position to report.
bool SplitSections(std::u16string_view all, std::vector<Section> *sections, size_t *failure) {
  std::vector<size_t> starts = ConfigSectionStarts(all);
  // The first configuration has to begin at the very first character; otherwise the text in front
  // of it would be dropped unnoticed.
  if (starts.empty() || starts[0] != 0) {
    *failure = 0;
    return false;
  }
  for (size_t i = 0; i < starts.size(); ++i) {
    // A section ends one short of the next start, leaving out the joining '&': with starts at 0
    // and 60, the first covers characters 0 to 58 and 59 is the '&'.
    size_t end = i + 1 < starts.size() ? starts[i + 1] - 1 : all.size();
    Section s;
    s.begin = starts[i];
    s.text.assign(all.substr(starts[i], end - starts[i]));
    size_t bad = 0;
    if (!ParseConfigHeader(s.text, 0, &s.header, &bad)) {
      // Report the '&' before the failing pair, or the section's own start.
      *failure = s.begin + bad;
      // A failure at the section's own start moves back onto the joining '&'. For a section at 60,
      // bad = 12 reports 72 while bad = 0 reports 59; the first section has nothing before it and
      // reports 0.
      if (bad == 0 && s.begin > 0) *failure = s.begin - 1;
      return false;
    }
    sections->push_back(std::move(s));
  }
  return true;
}

// The sections of a request or configuration `text` (a Multi string): false, with
// *Progress at what is refused, when the text is not one.
bool ReadSections(const CHAR16 *text, std::u16string_view *all, std::vector<Section> *sections, EFI_STRING *Progress) {
  *Progress = const_cast<EFI_STRING>(text);
  // With no terminator within the limit there is no better position to give, so *Progress stays at
  // the start of the text.
  if (!Measure(text, all)) return false;
  size_t failure = 0;
  if (SplitSections(*all, sections, &failure)) return true;
  *Progress = At(text, failure);
  return false;
}

// The driver that answers for section `s` of `text`, and the section as it is handed to
// it (hex values in lower case). Null, with *Progress at what is refused and the status
// in *status, when its path is cut short of its end node (it names no device: refused,
// as firmware does) or no driver's forms live there.
EFI_HII_CONFIG_ACCESS_PROTOCOL *SectionDriver(Platform &platform, const CHAR16 *text, const Section &s, Section *sent,
                                              EFI_STRING *Progress, EFI_STATUS *status) {
  // Tested before the search so that a damaged path is reported as an invalid parameter at its
  // PATH pair, and only a well-formed path that matches no handle counts as not found.
  if (!IsWholeDevicePath(s.header.path)) {
    *Progress = At(text, s.begin + PathPairAt(s.text));
    *status = EFI_INVALID_PARAMETER;
    return nullptr;
  }
  EFI_HII_CONFIG_ACCESS_PROTOCOL *access = AccessFor(platform, s.header.path);
  if (access == nullptr) {
    *Progress = At(text, s.begin);
    *status = EFI_NOT_FOUND;
    return nullptr;
  }
  *sent = Section{s.begin, LowerCaseHexValues(s.text), s.header};
  // The copy in *sent keeps begin, so a position in it can be mapped back. The driver gets a
  // pointer into its text, so it has to outlive both the call and MapProgress.
  return access;
}

// Maps a progress pointer a driver left in a section copy back onto the caller's string.
EFI_STRING MapProgress(const CHAR16 *original, const Section &s, const CHAR16 *progress) {
  // s has to be the very section whose text the driver was given, since the pointer is compared
  // with that buffer. The mapping also relies on the lower-cased copy having the same length as
  // the original.
  const CHAR16 *base = s.text.c_str();
  // The terminator counts as inside, being where a driver points after reading everything. For a
  // section at 60, a pointer 5 characters in maps to 65.
  if (progress >= base && progress <= base + s.text.size()) return At(original, s.begin + (progress - base));
  // A null pointer, which is what remains when the driver sets none, or one outside the copy falls
  // back to the start of the section.
  return At(original, s.begin);
}

}  // namespace

// Ties the protocol table to this object: the members are static and get only the table's address,
// from which From finds the object again. The stored address means the object must stay in place
// while the table is in use.
HiiConfigRouting::HiiConfigRouting(Platform &platform) : binding_{}, platform_(platform) {
  binding_.owner = this;
  binding_.protocol.ExtractConfig = ExtractConfig;
  binding_.protocol.ExportConfig = ExportConfig;
  binding_.protocol.RouteConfig = RouteConfig;
  binding_.protocol.BlockToConfig = BlockToConfig;
  binding_.protocol.ConfigToBlock = ConfigToBlock;
  binding_.protocol.GetAltConfig = GetAltConfig;
}

// The pointer has to be the table inside an existing HiiConfigRouting; it is followed without a
// check.
HiiConfigRouting &HiiConfigRouting::From(const EFI_HII_CONFIG_ROUTING_PROTOCOL *protocol) {
  return *Binding::OwnerOf(protocol);
}

// How the trace shows the calls an image makes to these members.
namespace {
using K = internal::TraceKind;
// The calls the routing makes into a driver's configuration access.
constexpr internal::MemberTrace kAccessExtractConfig = internal::Member(
    "HiiConfigAccess.ExtractConfig", internal::TraceResult::kStatus,
    {{"This", K::kPointer}, {"Request", K::kString}, {"Progress", K::kPointerOut}, {"Results", K::kStringPointerOut}});
// Describes the call RouteConfig makes into a driver; the parameters stand in the order in which
// the call passes them, and the same holds for the member descriptions below.
constexpr internal::MemberTrace kAccessRouteConfig =
    internal::Member("HiiConfigAccess.RouteConfig", internal::TraceResult::kStatus,
                     {{"This", K::kPointer}, {"Configuration", K::kString}, {"Progress", K::kPointerOut}});
constexpr internal::MemberTrace kBlockToConfig =
    internal::Member("HiiConfigRouting.BlockToConfig", internal::TraceResult::kStatus,
                     {{"This", K::kPointer},
                      {"ConfigRequest", K::kString},
                      {"Block", K::kPointer},
                      {"BlockSize", K::kCount},
                      {"Config", K::kStringPointerOut},
                      {"Progress", K::kPointerOut}});
// BlockSize is an in-out count here because the member reads the buffer size from it and writes a
// result back, unlike the plain count that BlockToConfig takes by value.
constexpr internal::MemberTrace kConfigToBlock =
    internal::Member("HiiConfigRouting.ConfigToBlock", internal::TraceResult::kStatus,
                     {{"This", K::kPointer},
                      {"ConfigResp", K::kString},
                      {"Block", K::kPointer},
                      {"BlockSize", K::kCountInOut},
                      {"Progress", K::kPointerOut}});
constexpr internal::MemberTrace kExtractConfig = internal::Member(
    "HiiConfigRouting.ExtractConfig", internal::TraceResult::kStatus,
    {{"This", K::kPointer}, {"Request", K::kString}, {"Progress", K::kPointerOut}, {"Results", K::kStringPointerOut}});
constexpr internal::MemberTrace kExportConfig =
    internal::Member("HiiConfigRouting.ExportConfig", internal::TraceResult::kStatus,
                     {{"This", K::kPointer}, {"Results", K::kStringPointerOut}});
constexpr internal::MemberTrace kRouteConfig =
    internal::Member("HiiConfigRouting.RouteConfig", internal::TraceResult::kStatus,
                     {{"This", K::kPointer}, {"Configuration", K::kString}, {"Progress", K::kPointerOut}});
constexpr internal::MemberTrace kGetAltConfig =
    internal::Member("HiiConfigRouting.GetAltConfig", internal::TraceResult::kStatus,
                     {{"This", K::kPointer},
                      {"ConfigResp", K::kString},
                      {"Guid", K::kGuid},
                      {"Name", K::kString},
                      {"DevicePath", K::kPointer},
                      {"AltCfgId", K::kPointer},
                      {"AltCfgResp", K::kStringPointerOut}});
}  // namespace

EFI_STATUS EFIAPI HiiConfigRouting::BlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                  const CHAR16 *ConfigRequest, const UINT8 *Block, UINTN BlockSize,
                                                  EFI_STRING *Config, EFI_STRING *Progress) {
  // Has to be read in the member itself: inside the lambda it would give an address in the tracing
  // code rather than in the image that called. It serves both the trace and the ownership of the
  // pool string.
  const void *caller = __builtin_return_address(0);
  return internal::TraceMember<kBlockToConfig>(
      caller,
      [&]() -> EFI_STATUS {
        internal::CheckServiceLevel("BlockToConfig", internal::kAtMostNotify);
        HiiConfigRouting &self = From(This);
        // Checked ahead of the other arguments because every later refusal leaves a position in
        // *Progress.
        if (Progress == nullptr) return EFI_INVALID_PARAMETER;
        *Progress = const_cast<EFI_STRING>(ConfigRequest);
        if (ConfigRequest == nullptr || Block == nullptr || Config == nullptr) return EFI_INVALID_PARAMETER;
        std::u16string_view request;
        if (!Measure(ConfigRequest, &request)) return EFI_INVALID_PARAMETER;
        // The conversion works on offsets and plain strings; this member only turns its progress
        // into a pointer and its text into a pool string.
        ConfigConversion r = BlockToConfigText(request, Block, BlockSize);
        *Progress = At(ConfigRequest, r.progress);
        if (EFI_ERROR(r.status)) return r.status;
        EFI_STRING out = NewPoolString(self.platform_, caller, r.text);
        // The conversion has moved *Progress on by now, but the caller gets no text, so the
        // position goes back to the start.
        if (out == nullptr) {
          *Progress = At(ConfigRequest, 0);
          return EFI_OUT_OF_RESOURCES;
        }
        *Config = out;
        return EFI_SUCCESS;
      },
      This, ConfigRequest, Block, BlockSize, Config, Progress);
}

EFI_STATUS EFIAPI HiiConfigRouting::ConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *ConfigResp,
                                                  UINT8 *Block, UINTN *BlockSize, EFI_STRING *Progress) {
  // Nothing is allocated for the caller and no platform state is needed, so neither the object nor
  // a saved return address is looked up here.
  return internal::TraceMember<kConfigToBlock>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        internal::CheckServiceLevel("ConfigToBlock", internal::kAtMostNotify);
        if (Progress == nullptr) return EFI_INVALID_PARAMETER;
        *Progress = const_cast<EFI_STRING>(ConfigResp);
        if (ConfigResp == nullptr || BlockSize == nullptr) return EFI_INVALID_PARAMETER;
        std::u16string_view response;
        if (!Measure(ConfigResp, &response)) return EFI_INVALID_PARAMETER;
        // A null block asks only for the size the fields need.
        ConfigConversion r = ConfigToBlockText(response, Block, Block == nullptr ? 0 : *BlockSize);
        *Progress = At(ConfigResp, r.progress);
        // Reports the size to come back with. A null Block is converted with a size of 0, so a
        // caller can ask first, allocate, and call again.
        if (r.status == EFI_BUFFER_TOO_SMALL) {
          *BlockSize = r.requiredSize;
          return r.status;
        }
        // On return the protocol gives the index of the last byte changed, not a count: with bytes
        // 4 and 5 written last, that is 5. If nothing was written the caller's size stays, as an
        // index of 0 would claim that byte 0 had changed. This happens before the status is
        // returned, so it also covers a conversion that failed partway.
        if (r.wroteAny) *BlockSize = r.lastIndex;
        return r.status;
      },
      This, ConfigResp, Block, BlockSize, Progress);
}

// Splits the request into sections, has the driver behind each one answer, and joins the answers
// with '&' in request order. The first section that fails ends the call: answers gathered so far
// are dropped and *Results is not written.
EFI_STATUS EFIAPI HiiConfigRouting::ExtractConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *Request,
                                                  EFI_STRING *Progress, EFI_STRING *Results) {
  const void *caller = __builtin_return_address(0);
  return internal::TraceMember<kExtractConfig>(
      caller,
      [&]() -> EFI_STATUS {
        internal::CheckServiceLevel("ExtractConfig", internal::kAtMostNotify);
        HiiConfigRouting &self = From(This);
        if (Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
        *Progress = const_cast<EFI_STRING>(Request);
        if (Request == nullptr) return EFI_INVALID_PARAMETER;
        std::u16string_view all;
        std::vector<Section> sections;
        // The whole request is parsed before a driver is called, so a syntax error in the last
        // section keeps even the first driver from being asked.
        if (!ReadSections(Request, &all, &sections, Progress)) return EFI_INVALID_PARAMETER;
        std::u16string joined;
        for (const Section &s : sections) {
          Section sent;
          EFI_STATUS status = EFI_SUCCESS;
          EFI_HII_CONFIG_ACCESS_PROTOCOL *access = SectionDriver(self.platform_, Request, s, &sent, Progress, &status);
          if (access == nullptr) return status;
          // Both start as null so that a driver which leaves them alone can be told apart: without
          // results nothing is joined or freed, and without progress the section start is
          // reported.
          EFI_STRING progress = nullptr;
          EFI_STRING results = nullptr;
          status = internal::TraceCallInto<kAccessExtractConfig>(access->ExtractConfig, access, sent.text.c_str(),
                                                                 &progress, &results);
          std::u16string_view answer;
          // The view points into the driver's buffer, so the answer has to be copied into joined
          // before that buffer is freed below.
          bool measured = !EFI_ERROR(status) && results != nullptr && Measure(results, &answer);
          if (measured) {
            if (!joined.empty()) joined.push_back(u'&');
            joined.append(answer);
          }
          // The driver's string passes to this member, which frees it even when the driver
          // reported an error; hence it comes before the error return.
          if (results != nullptr) self.platform_.core().Free(results);
          if (EFI_ERROR(status)) {
            *Progress = MapProgress(Request, sent, progress);
            return status;
          }
        }
        EFI_STRING out = NewPoolString(self.platform_, caller, joined);
        if (out == nullptr) {
          *Progress = At(Request, 0);
          return EFI_OUT_OF_RESOURCES;
        }
        *Results = out;
        *Progress = At(Request, all.size());
        return EFI_SUCCESS;
      },
      This, Request, Progress, Results);
}

// Asks each handle with a configuration access protocol for its settings and joins the answers.
// Unlike ExtractConfig, a driver's failure does not end the call, and the result is an empty
// string when no driver has anything to give.
EFI_STATUS EFIAPI HiiConfigRouting::ExportConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, EFI_STRING *Results) {
  const void *caller = __builtin_return_address(0);
  return internal::TraceMember<kExportConfig>(
      caller,
      [&]() -> EFI_STATUS {
        internal::CheckServiceLevel("ExportConfig", internal::kAtMostNotify);
        HiiConfigRouting &self = From(This);
        if (Results == nullptr) return EFI_INVALID_PARAMETER;
        std::u16string joined;
        for (EFI_HANDLE h : self.platform_.HandlesWithProtocol(EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID)) {
          auto *access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(
              self.platform_.GetInterface(h, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID));
          // Drivers run inside this loop, so the interface is fetched when a handle's turn comes,
          // and a handle that gives none is passed over.
          if (access == nullptr) continue;
          EFI_STRING progress = nullptr;
          EFI_STRING results = nullptr;
          // A null request asks the driver for its whole configuration. The progress it may set is
          // passed only because the member takes one; it has no request to refer to.
          EFI_STATUS status = internal::TraceCallInto<kAccessExtractConfig>(access->ExtractConfig, access, nullptr,
                                                                            &progress, &results);
          std::u16string_view answer;
          // A driver that keeps no settings answers with an error; it simply adds nothing.
          if (!EFI_ERROR(status) && results != nullptr && Measure(results, &answer) && !answer.empty()) {
            // Empty answers were ruled out above, so the separator never ends up doubled or
            // trailing.
            if (!joined.empty()) joined.push_back(u'&');
            joined.append(answer);
          }
          if (results != nullptr) self.platform_.core().Free(results);
        }
        EFI_STRING out = NewPoolString(self.platform_, caller, joined);
        if (out == nullptr) return EFI_OUT_OF_RESOURCES;
        *Results = out;
        return EFI_SUCCESS;
      },
      This, Results);
}

// Hands each section to the driver that owns its path, in string order. There is no rollback: when
// the second of three sections fails, the first has already been applied and the third is not
// sent. *Progress then tells the caller how far the string got.
EFI_STATUS EFIAPI HiiConfigRouting::RouteConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                const CHAR16 *Configuration, EFI_STRING *Progress) {
  return internal::TraceMember<kRouteConfig>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        internal::CheckServiceLevel("RouteConfig", internal::kAtMostNotify);
        HiiConfigRouting &self = From(This);
        if (Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
        std::u16string_view all;
        std::vector<Section> sections;
        // Parsing is complete before the first driver is called, so a malformed string changes no
        // setting.
        if (!ReadSections(Configuration, &all, &sections, Progress)) return EFI_INVALID_PARAMETER;
        for (const Section &s : sections) {
          Section sent;
          EFI_STATUS status = EFI_SUCCESS;
          EFI_HII_CONFIG_ACCESS_PROTOCOL *access =
              SectionDriver(self.platform_, Configuration, s, &sent, Progress, &status);
          if (access == nullptr) return status;
          EFI_STRING progress = nullptr;
          status =
              internal::TraceCallInto<kAccessRouteConfig>(access->RouteConfig, access, sent.text.c_str(), &progress);
          if (EFI_ERROR(status)) {
            *Progress = MapProgress(Configuration, sent, progress);
            return status;
          }
        }
        *Progress = At(Configuration, all.size());
        return EFI_SUCCESS;
      },
      This, Configuration, Progress);
}

// Picks one configuration out of a response by GUID, name, device path and alternative id. A null
// Guid, Name or DevicePath matches any section, while a null AltCfgId asks for the plain
// configuration. The member has no Progress parameter, so the position of a syntax error is
// dropped.
EFI_STATUS EFIAPI HiiConfigRouting::GetAltConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *ConfigResp,
                                                 const EFI_GUID *Guid, const CHAR16 *Name,
                                                 const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const CHAR16 *AltCfgId,
                                                 EFI_STRING *AltCfgResp) {
  const void *caller = __builtin_return_address(0);
  return internal::TraceMember<kGetAltConfig>(
      caller,
      [&]() -> EFI_STATUS {
        internal::CheckServiceLevel("GetAltConfig", internal::kAtMostNotify);
        HiiConfigRouting &self = From(This);
        if (ConfigResp == nullptr || AltCfgResp == nullptr) return EFI_INVALID_PARAMETER;
        std::u16string_view all, name, altId;
        if (!Measure(ConfigResp, &all)) return EFI_INVALID_PARAMETER;
        if (Name != nullptr && !Measure(Name, &name)) return EFI_INVALID_PARAMETER;
        if (AltCfgId != nullptr && !Measure(AltCfgId, &altId)) return EFI_INVALID_PARAMETER;
        std::vector<Section> sections;
        size_t failure = 0;
        if (!SplitSections(all, &sections, &failure)) return EFI_INVALID_PARAMETER;
        std::vector<uint8_t> wantedPath;
        if (DevicePath != nullptr) wantedPath = DevicePathBytes(DevicePath);
        // Compares two ids digit by digit with A to F folded to lower case: adding 0x20 turns 'A'
        // (0x41) into 'a' (0x61). The lengths must agree, so "0001" and "1" are different ids.
        auto sameHex = [](std::u16string_view a, std::u16string_view b) {
          if (a.size() != b.size()) return false;
          for (size_t i = 0; i < a.size(); ++i) {
            char16_t x = a[i] >= u'A' && a[i] <= u'F' ? static_cast<char16_t>(a[i] + 0x20) : a[i];
            char16_t y = b[i] >= u'A' && b[i] <= u'F' ? static_cast<char16_t>(b[i] + 0x20) : b[i];
            if (x != y) return false;
          }
          return true;
        };
        for (const Section &s : sections) {
          // The GUID is compared byte for byte, and the name below exactly, letter case included.
          if (Guid != nullptr && std::memcmp(s.header.guid.data(), Guid, sizeof *Guid) != 0) continue;
          if (Name != nullptr && s.header.name != name) continue;
          if (DevicePath != nullptr && s.header.path != wantedPath) continue;
          // Everything after the header. These views point into s.text, which lives in the
          // sections vector until the member returns.
          std::u16string_view rest = std::u16string_view(s.text).substr(s.header.end);
          constexpr std::u16string_view kAlt = u"&ALTCFG=";
          bool isAlt = rest.substr(0, kAlt.size()) == kAlt;
          std::u16string_view id;
          std::u16string_view body = rest;
          if (isAlt) {
            // The search starts behind the 8 characters of "&ALTCFG=". In "&ALTCFG=0001&OFFSET=0"
            // the next '&' is at 12, which makes the id "0001" and the body "&OFFSET=0".
            size_t idEnd = rest.find(u'&', kAlt.size());
            // With no further pair the id runs to the end and the body is empty.
            if (idEnd == std::u16string_view::npos) idEnd = rest.size();
            id = rest.substr(kAlt.size(), idEnd - kAlt.size());
            body = rest.substr(idEnd);
          }
          // Without an id, alternative sections are skipped; with one, plain sections and those
          // with another id are.
          if (AltCfgId == nullptr ? isAlt : (!isAlt || !sameHex(id, altId))) continue;
          // The result is the header followed directly by the body, so the ALTCFG pair is gone and
          // the text reads as a plain configuration.
          std::u16string out(std::u16string_view(s.text).substr(0, s.header.end));
          out.append(body);
          EFI_STRING result = NewPoolString(self.platform_, caller, out);
          if (result == nullptr) return EFI_OUT_OF_RESOURCES;
          *AltCfgResp = result;
          // The first section that passes every filter wins; later matches are not looked at.
          return EFI_SUCCESS;
        }
        return EFI_NOT_FOUND;
      },
      This, ConfigResp, Guid, Name, DevicePath, AltCfgId, AltCfgResp);
}

}  // namespace vesk::host
