// The health manager's list with a driver that hands out long message lists: one open of
// the full list (table rebuilt, every title and detail stored). Measures only.
#include <benchmark/benchmark.h>

#include "health-fixture.h"

namespace {

using namespace vesk::test;

// One open and close of the full list; the failed controller reports range(0) messages.
void BM_HealthListOpen(benchmark::State &state) {
  HealthHarness h;
  HealthControllerConfig failed = ControllerAnswering(0x10, EfiDriverHealthStatusFailed);
  failed.answer.messages.assign(static_cast<size_t>(state.range(0)), u"The codec does not answer.");
  h.AddDriver(NamedDriver(1, u"Audio", {failed}));
  h.Start();
  for (auto _ : state) {
    h.Open();
    h.Close();
  }
}
BENCHMARK(BM_HealthListOpen)->Arg(2)->Arg(200)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
