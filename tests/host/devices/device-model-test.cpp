// What every device model shares (host/devices/device-model.h): an install the platform
// refuses part-way leaves nothing behind, and a model that goes takes everything it
// installed with it.
#include "host/devices/device-model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/core/platform.h"
#include "host/devices/driver-health.h"
#include "host/devices/file-volume.h"
#include "host/devices/graphics-output.h"
#include "host/devices/network-interface.h"
#include "host/devices/read-only-variable.h"
#include "host/helpers/names.h"
#include "host/hii/hii-services.h"

namespace vesk::host {
namespace {

// Every handle with the names of its protocols, in the platform's order.
using Census = std::map<EFI_HANDLE, std::vector<std::string>>;

Census TakeCensus(Platform &platform) {
  Census census;
  for (EFI_HANDLE handle : platform.Handles()) {
    EFI_GUID **guids = nullptr;
    UINTN count = 0;
    EXPECT_EQ(platform.BootServices()->ProtocolsPerHandle(handle, &guids, &count), EFI_SUCCESS);
    for (UINTN i = 0; i < count; ++i) census[handle].push_back(ProtocolName(*guids[i]));
    platform.BootServices()->FreePool(guids);
  }
  return census;
}

// The handles `now` has beyond `before`, as their protocol lists (sorted: handle values
// differ from one install to the next).
std::vector<std::vector<std::string>> Added(const Census &before, const Census &now) {
  std::vector<std::vector<std::string>> added;
  for (const auto &[handle, protocols] : now) {
    if (before.count(handle) == 0) added.push_back(protocols);
  }
  std::sort(added.begin(), added.end());
  return added;
}

// A model of some kind, made on a platform; Install is its own.
struct AnyModel {
  std::shared_ptr<void> object;
  std::function<EFI_STATUS()> install;
};

template <class T, class... Args>
AnyModel Make(Args &&...args) {
  auto model = std::make_shared<T>(std::forward<Args>(args)...);
  return {model, [model] { return model->Install(); }};
}

HealthDriverConfig TwoControllers() {
  HealthDriverConfig config;
  config.driverNames = {{"en-US", u"Model Driver"}};
  for (uint8_t pci : {0x20, 0x21}) {
    HealthControllerConfig c;
    c.pciDevice = pci;
    c.answer.status = EfiDriverHealthStatusFailed;
    c.answer.messages = {u"Broken."};
    config.controllers.push_back(c);
  }
  return config;
}

struct ModelCase {
  const char *name;
  std::function<AnyModel(Platform &, HiiServices &)> make;
};

const ModelCase kModels[] = {
    {"graphics output",
     [](Platform &p, HiiServices &) { return Make<GraphicsOutputDevice>(p, SampleGraphicsModes()); }},
    {"read-only variable service", [](Platform &p, HiiServices &) { return Make<ReadOnlyVariableService>(p); }},
    {"network interface with two stored VLANs",
     [](Platform &p, HiiServices &) {
       NetworkInterfaceOptions options;
       NetworkInterface probe(p, options);
       p.PutVariable(probe.VariableName(), NETWORK_VLAN_VARIABLE_GUID,
                     EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, {5, 0, 1, 0, 7, 0, 2, 0});
       return Make<NetworkInterface>(p, options);
     }},
    {"network interface, simple network on the parent",
     [](Platform &p, HiiServices &) {
       NetworkInterfaceOptions options;
       options.layout = NetworkLayout::kSimpleOnParent;
       return Make<NetworkInterface>(p, options);
     }},
    {"network interface, simple network alone",
     [](Platform &p, HiiServices &) {
       NetworkInterfaceOptions options;
       options.layout = NetworkLayout::kSimpleNetworkOnly;
       return Make<NetworkInterface>(p, options);
     }},
    {"driver health",
     [](Platform &p, HiiServices &hii) { return Make<HealthDriver>(p, &hii.Database(), TwoControllers()); }},
    {"file volume", [](Platform &p, HiiServices &) { return Make<FileVolume>(p); }},
};

TEST(DeviceModels, AnInstallRefusedAtAnyStepLeavesNothingAndAModelTakesAllWithIt) {
  for (const ModelCase &c : kModels) {
    SCOPED_TRACE(c.name);
    Platform platform;
    std::unique_ptr<HiiServices> hii = InstallHiiServices(platform);
    const Census before = TakeCensus(platform);
    const size_t blocks = platform.TotalOutstandingBlocks();
    std::vector<std::vector<std::string>> complete;
    {
      AnyModel reference = c.make(platform, *hii);
      ASSERT_EQ(reference.install(), EFI_SUCCESS);
      complete = Added(before, TakeCensus(platform));
      ASSERT_FALSE(complete.empty());
    }
    EXPECT_EQ(TakeCensus(platform), before) << "the model went and left something";

    bool finished = false;
    for (uint64_t n = 1; n <= 64 && !finished; ++n) {
      SCOPED_TRACE(n);
      AnyModel model = c.make(platform, *hii);
      platform.FailInstallAt(n);
      EFI_STATUS status = model.install();
      platform.FailInstallAt(0);
      const Census now = TakeCensus(platform);
      if (status != EFI_SUCCESS) {
        EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(now, before);
        EXPECT_EQ(platform.TotalOutstandingBlocks(), blocks);
        continue;
      }
      // Only a stored VLAN whose device could not be brought up is passed over: no handle
      // is left with its path alone.
      const auto added = Added(before, now);
      finished = added == complete;
      for (const auto &protocols : added) {
        EXPECT_NE(protocols, std::vector<std::string>{ProtocolName(EFI_DEVICE_PATH_PROTOCOL_GUID)});
      }
    }
    EXPECT_TRUE(finished) << "no run installed everything";
    EXPECT_EQ(TakeCensus(platform), before);
  }
}

}  // namespace
}  // namespace vesk::host
