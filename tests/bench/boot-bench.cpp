// A whole `vesk boot` (the built program, the drivers of the firmware volume), as it
// grows with what it is given: many handles (a variable store holding N VLANs on the
// sample platform's first interface, each a device handle the boot connects) and long
// key scripts (N keys moving through a form). Wall-clock time of the run, which boots in
// a machine (a child process), and the processor time of the program and its machine
// (cpu_ms, steadier on a busy machine). Measures only.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/core/platform.h"
#include "host/devices/network-interface.h"

namespace {

namespace fs = std::filesystem;

constexpr uint8_t kFirstMac[] = {0x02, 0x56, 0x45, 0x53, 0x4B, 0x01};

// The store the network interface model reads: its VLAN list variable, named by the MAC
// in hex, four bytes a VLAN (id, priority, reserved).
std::string WriteStore(int vlans) {
  fs::path path = fs::temp_directory_path() / ("vesk-boot-bench-" + std::to_string(vlans) + ".nvram");
  std::u16string name;
  for (uint8_t byte : kFirstMac) {
    name += u"0123456789ABCDEF"[byte >> 4];
    name += u"0123456789ABCDEF"[byte & 0xF];
  }
  std::vector<uint8_t> data;
  for (int id = 0; id < vlans; ++id) {
    data.insert(data.end(), {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id % 8), 0});
  }
  vesk::host::Platform platform;
  if (vlans > 0) {
    platform.PutVariable(name, vesk::host::NETWORK_VLAN_VARIABLE_GUID,
                         EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, data);
  }
  if (platform.SaveVariables(path.string()) != EFI_SUCCESS) return {};
  return path.string();
}

double ChildSeconds() {
  struct rusage usage {};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs `command` once per iteration; cpu_ms is the processor time of each run.
void RunEach(benchmark::State &state, const std::string &command) {
  const double before = ChildSeconds();
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError(("failed: " + command).c_str());
      break;
    }
  }
  state.counters["cpu_ms"] = (ChildSeconds() - before) * 1000 / static_cast<double>(state.iterations());
}

// range(0) VLANs: one boot to the front page, then Esc.
void BM_BootWithVlans(benchmark::State &state) {
  const std::string store = WriteStore(static_cast<int>(state.range(0)));
  const fs::path script = fs::temp_directory_path() / "vesk-boot-bench.keys";
  std::ofstream(script) << "esc\n";
  if (store.empty()) {
    state.SkipWithError("variable store not written");
    return;
  }
  const std::string command = std::string(VESK_BUILD_DIR) + "/bin/vesk boot --script " + script.string() + " --nvram " +
                              store + " >/dev/null 2>&1";
  RunEach(state, command);
  if (std::getenv("VESK_BENCH_KEEP") == nullptr) std::remove(store.c_str());
  state.counters["vlans"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_BootWithVlans)
    ->Arg(0)
    ->Arg(512)
    ->Arg(1024)
    ->Arg(2048)
    ->Arg(4095)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// range(0) keys: into the platform settings, then down and up again and again; every
// key is a screen drawn, sent to the host and printed.
void BM_KeyScript(benchmark::State &state) {
  const fs::path script = fs::temp_directory_path() / ("vesk-key-bench-" + std::to_string(state.range(0)) + ".keys");
  {
    std::ofstream keys(script);
    keys << "enter\n";
    for (int64_t i = 1; i < state.range(0); ++i) keys << (i % 2 != 0 ? "down\n" : "up\n");
  }
  RunEach(state, std::string(VESK_BUILD_DIR) + "/bin/vesk boot --script " + script.string() + " >/dev/null 2>&1");
  std::remove(script.c_str());
  state.counters["keys"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_KeyScript)->Arg(1)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
