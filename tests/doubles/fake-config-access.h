// A driver's EFI_HII_CONFIG_ACCESS_PROTOCOL over a byte storage, for the tests of
// configuration routing: ExtractConfig answers from the storage through the platform's
// routing (BlockToConfig), RouteConfig records what it was handed and answers as told.
// The state is static: the protocol's functions get no context but This.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uefi/hii-config-access.h"
#include "uefi/hii-config-routing.h"

namespace vesk::test {

struct FakeConfigAccess {
  static inline std::vector<uint8_t> storage;
  static inline const EFI_HII_CONFIG_ROUTING_PROTOCOL *routing = nullptr;
  // The request ExtractConfig answers when it is handed none (a whole-storage request
  // gets OFFSET=0 and the storage's WIDTH appended).
  static inline std::u16string nullRequest;
  // RouteConfig's answer; with an error, progress stops at the first '&'.
  static inline EFI_STATUS routeStatus = EFI_SUCCESS;
  static inline std::u16string lastRoute;

  static EFI_STATUS EFIAPI Extract(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Request,
                                   EFI_STRING *Progress, EFI_STRING *Results);
  static EFI_STATUS EFIAPI Route(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Configuration,
                                 EFI_STRING *Progress);
  // EFI_UNSUPPORTED: the storage has no questions.
  static EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                    EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                    EFI_BROWSER_ACTION_REQUEST *ActionRequest);
  static constexpr EFI_HII_CONFIG_ACCESS_PROTOCOL kProtocol = {Extract, Route, Callback};
};

}  // namespace vesk::test
