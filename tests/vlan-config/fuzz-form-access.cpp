// The VLAN form's access protocol over whatever the browser hands it, a few calls in a
// row on a freshly started driver. The input is a series of steps, each starting with a
// byte that picks the call: ExtractConfig or RouteConfig (then a length byte and that many
// bytes of UCS-2 request), or a callback (then the question, the action, a length byte and
// that many bytes written over the browser's uncommitted "VlanNvData", which stays between
// steps as the browser's copy does). Every call must stay inside what it was given, free
// what it took, and keep the form's list in step with the VLAN service; stopping and
// unloading the driver afterwards must give back everything it allocated.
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

const EFI_QUESTION_ID kQuestions[] = {QID_ADD_VLAN, QID_REMOVE_VLANS, QID_ENTER_LIST, QID_NEW_VLAN_ID, 0x4242};
const EFI_BROWSER_ACTION kActions[] = {EFI_BROWSER_ACTION_CHANGED, EFI_BROWSER_ACTION_CHANGING,
                                       EFI_BROWSER_ACTION_RETRIEVE, EFI_BROWSER_ACTION_FORM_OPEN};
constexpr int kMaxSteps = 8;

// The input as a series of bytes; a step cut short by the end reads zeros.
struct Reader {
  const uint8_t *data;
  size_t size;
  uint8_t Byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  size_t Take(size_t wanted, const uint8_t **bytes) {
    size_t n = std::min(wanted, size);
    *bytes = data;
    data += n;
    size -= n;
    return n;
  }
};

void Request(Session &session, uint8_t op, Reader &in) {
  const EFI_HII_CONFIG_ACCESS_PROTOCOL *access = &session.context->FormAccess;
  const uint8_t *bytes;
  const size_t n = in.Take(in.Byte(), &bytes);
  // The request exactly as long as the step, terminated: nothing past it is readable.
  std::vector<CHAR16> request(n / 2 + 1, 0);
  std::memcpy(request.data(), bytes, n / 2 * 2);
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
}

void Callback(Session &session, VlanNvData &pending, Reader &in) {
  const EFI_QUESTION_ID question = kQuestions[in.Byte() % 5];
  const EFI_BROWSER_ACTION action = kActions[in.Byte() % 4];
  const uint8_t *bytes;
  const size_t n = in.Take(std::min<size_t>(in.Byte(), sizeof pending), &bytes);
  std::memcpy(&pending, bytes, n);
  session.harness.SetStorage(pending);
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  session.harness.Callback(session.context, action, question, &request);
  pending = session.harness.Storage();
  // The form lists the service's VLANs, in its order, the first hundred at most.
  if ((question == QID_ADD_VLAN || question == QID_REMOVE_VLANS) && action == EFI_BROWSER_ACTION_CHANGED) {
    const auto vlans = session.nic->Vlans();
    const size_t shown = std::min(vlans.size(), MAX_LISTED_VLANS);
    Check(session.context->ListedCount == shown);
    for (size_t i = 0; i < shown; ++i) Check(session.context->ListedIds[i] == vlans[i].VlanId);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  // A driver of its own for every input, so an input reproduces alone.
  Session session;
  Check(session.harness.Load() == EFI_SUCCESS);
  session.nic = session.harness.AddInterface();
  Check(session.harness.Connect(session.nic->Controller()) == EFI_SUCCESS);
  session.context = session.harness.Context(session.nic->Controller());
  Check(session.context != nullptr);
  const size_t baseline = session.harness.platform.TotalOutstandingBlocks();

  Reader in{data, size};
  VlanNvData pending{};
  for (int step = 0; step < kMaxSteps && in.size > 0; ++step) {
    const uint8_t op = in.Byte() % 3;
    if (op < 2) {
      Request(session, op, in);
    } else {
      Callback(session, pending, in);
    }
    // The list's prompts stay in the package list; the pool holds nothing else new.
    Check(session.harness.platform.TotalOutstandingBlocks() == baseline);
  }
  Check(session.harness.Disconnect(session.nic->Controller()) == EFI_SUCCESS);
  Check(session.harness.Unload() == EFI_SUCCESS);
  Check(session.harness.platform.TotalOutstandingBlocks() == 0);
  return 0;
}
