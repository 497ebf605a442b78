// The VLAN form's list over long use: one rebuild of a 100-VLAN list after many earlier
// rebuilds, and add/remove cycles through the form's callback. Measures only.
#include <benchmark/benchmark.h>

#include "vlan-fixture.h"

namespace {

using vesk::test::VlanHarness;

struct Started {
  VlanHarness harness;
  std::unique_ptr<vesk::host::NetworkInterface> nic;
  VlanControllerContext *context = nullptr;

  explicit Started(uint16_t vlans) {
    harness.Load();
    nic = harness.AddInterface();
    harness.Connect(nic->Controller());
    context = harness.Context(nic->Controller());
    for (uint16_t id = 1; id <= vlans; ++id) nic->VlanConfig()->Set(nic->VlanConfig(), id, id % 8);
  }
};

// One rebuild of a list of 100 VLANs after range(0) earlier rebuilds.
void BM_VlanListRebuild(benchmark::State &state) {
  Started s(100);
  for (int64_t i = 0; i < state.range(0); ++i) RefreshVlanList(s.context);
  for (auto _ : state) RefreshVlanList(s.context);
  state.counters["package_bytes"] =
      static_cast<double>(s.harness.hii->Database().ExportList(s.context->PackageListHandle).size());
}
BENCHMARK(BM_VlanListRebuild)->Arg(0)->Arg(150)->Arg(1000)->Unit(benchmark::kMicrosecond);

// range(0) cycles of adding a VLAN and removing it again through the form, with ten VLANs
// configured; the time of all the cycles together.
void BM_VlanAddRemoveCycles(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_unique<Started>(10);
    state.ResumeTiming();
    for (int64_t cycle = 0; cycle < state.range(0); ++cycle) {
      VlanNvData data{};
      data.NewVlanId = 100;
      data.NewPriority = 1;
      s->harness.SetStorage(data);
      EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
      s->harness.Callback(s->context, EFI_BROWSER_ACTION_CHANGED, QID_ADD_VLAN, &request);
      data = {};
      data.RemoveSelected[s->context->ListedCount - 1] = 1;
      s->harness.SetStorage(data);
      s->harness.Callback(s->context, EFI_BROWSER_ACTION_CHANGED, QID_REMOVE_VLANS, &request);
    }
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_VlanAddRemoveCycles)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
