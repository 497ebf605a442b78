/*
 * Serves configuration requests from a static byte vector by way of the routing protocol, and
 * keeps the last routed string for the test to inspect; the routing pointer must be set before the
 * first extraction.
 */
#include "tests/doubles/fake-config-access.h"

#include <string_view>

namespace vesk::test {

EFI_STATUS EFIAPI FakeConfigAccess::Extract(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const CHAR16 *Request,
                                            EFI_STRING *Progress, EFI_STRING *Results) {
  std::u16string full = Request != nullptr ? std::u16string(Request) : nullRequest;
  if (full.find(u"OFFSET") == std::u16string::npos) {
    std::u16string width;
    // Hex digits come out lowest first and go in at the front: size 0x2C gives "c", then "2c".
    // Testing after the insert makes size 0 yield "0".
    for (size_t n = storage.size();; n >>= 4) {
      width.insert(width.begin(), u"0123456789abcdef"[n & 0xF]);
      if (n < 0x10) break;
    }
    full += u"&OFFSET=0&WIDTH=" + width;
  }
  return routing->BlockToConfig(routing, full.c_str(), storage.data(), storage.size(), Results, Progress);
}

EFI_STATUS EFIAPI FakeConfigAccess::Route(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const CHAR16 *Configuration,
                                          EFI_STRING *Progress) {
  lastRoute = Configuration;
  // Progress points into the caller's own string, so a failing route needs a configuration that
  // contains an '&'.
  std::u16string_view text(Configuration);
  *Progress = const_cast<EFI_STRING>(Configuration) + (routeStatus == EFI_SUCCESS ? text.size() : text.find(u'&'));
  return routeStatus;
}

EFI_STATUS EFIAPI FakeConfigAccess::Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION,
                                             EFI_QUESTION_ID, UINT8, EFI_IFR_TYPE_VALUE *,
                                             EFI_BROWSER_ACTION_REQUEST *) {
  return EFI_UNSUPPORTED;
}

}  // namespace vesk::test
