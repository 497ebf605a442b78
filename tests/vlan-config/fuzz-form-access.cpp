// The VLAN form's access protocol over whatever the browser hands it. The first input byte
// picks the operation: ExtractConfig or RouteConfig with the rest as a UCS-2 request, or a
// callback with the rest as the browser's uncommitted "VlanNvData" (then the question id
// and the action). Every call must stay inside what it was given, free what it took, and
// keep the form's list in step with the VLAN service.
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/memory.h"
#include "vlan-fixture.h"

using namespace vesk::test;

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

struct Session {
  VlanHarness harness;
  std::unique_ptr<vesk::host::NetworkInterface> nic;
  VlanControllerContext *context = nullptr;
};

Session *Start() {
  auto *session = new Session();
  Check(session->harness.Load() == EFI_SUCCESS);
  session->nic = session->harness.AddInterface();
  Check(session->harness.Connect(session->nic->Controller()) == EFI_SUCCESS);
  session->context = session->harness.Context(session->nic->Controller());
  Check(session->context != nullptr);
  return session;
}

const EFI_QUESTION_ID kQuestions[] = {QID_ADD_VLAN, QID_REMOVE_VLANS, QID_ENTER_LIST, QID_NEW_VLAN_ID, 0x4242};
const EFI_BROWSER_ACTION kActions[] = {EFI_BROWSER_ACTION_CHANGED, EFI_BROWSER_ACTION_CHANGING,
                                       EFI_BROWSER_ACTION_RETRIEVE, EFI_BROWSER_ACTION_FORM_OPEN};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Session *session = Start();
  if (size < 1) return 0;
  VlanHarness &harness = session->harness;
  const EFI_HII_CONFIG_ACCESS_PROTOCOL *access = &session->context->FormAccess;
  const size_t baseline = harness.platform.TotalOutstandingBlocks();

  const uint8_t op = data[0] % 3;
  if (op < 2) {
    // The request exactly as long as the input, terminated: nothing past it is readable.
    std::vector<CHAR16> request((size - 1) / 2 + 1, 0);
    std::memcpy(request.data(), data + 1, (size - 1) / 2 * 2);
    const CHAR16 *end = request.data() + request.size();
    EFI_STRING progress = nullptr;
    if (op == 0) {
      EFI_STRING results = nullptr;
      const EFI_STATUS status = access->ExtractConfig(access, request.data(), &progress, &results);
      if (status == EFI_SUCCESS) Check(results != nullptr);
      PoolFree(results);
    } else {
      access->RouteConfig(access, request.data(), &progress);
    }
    Check(progress == nullptr || (progress >= request.data() && progress < end));
  } else {
    VlanNvData pending{};
    std::memcpy(&pending, data + 1, std::min(size - 1, sizeof pending));
    harness.SetStorage(pending);
    const size_t rest = size - 1 > sizeof pending ? size - 1 - sizeof pending : 0;
    const uint8_t *tail = data + 1 + sizeof pending;
    const EFI_QUESTION_ID question = kQuestions[(rest > 0 ? tail[0] : 0) % 5];
    const EFI_BROWSER_ACTION action = kActions[(rest > 1 ? tail[1] : 0) % 4];
    EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
    harness.Callback(session->context, action, question, &request);
    // The form lists the service's VLANs, in its order, the first hundred at most.
    if ((question == QID_ADD_VLAN || question == QID_REMOVE_VLANS) && action == EFI_BROWSER_ACTION_CHANGED) {
      const auto vlans = session->nic->Vlans();
      const size_t shown = std::min(vlans.size(), MAX_LISTED_VLANS);
      Check(session->context->ListedCount == shown);
      for (size_t i = 0; i < shown; ++i) Check(session->context->ListedIds[i] == vlans[i].VlanId);
    }
  }
  Check(harness.platform.TotalOutstandingBlocks() == baseline);
  return 0;
}
