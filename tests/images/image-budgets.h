// The size budgets of the four driver images: 16 KiB each and 56 KiB together (file
// bytes). Image sizes are deterministic, so the budgets are a test (image-budget-test.cpp);
// build/bin/image-size-report prints the same figures.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace image_budgets {

inline constexpr uint64_t kDriverBudget = 16 * 1024;
inline constexpr uint64_t kTotalBudget = 56 * 1024;
inline const char *const kDrivers[] = {"pcd-database-driver", "platform-setup-driver", "vlan-config-driver",
                                       "health-manager-driver"};

// One line per budget broken: a driver over its own, the four over theirs together, or a
// driver without a size. Sizes holds (image name, file bytes) for every image built;
// images other than the four drivers are not counted.
inline std::vector<std::string> BrokenBudgets(const std::vector<std::pair<std::string, uint64_t>> &Sizes) {
  std::vector<std::string> broken;
  uint64_t total = 0;
  for (const char *driver : kDrivers) {
    const auto found =
        std::find_if(Sizes.begin(), Sizes.end(), [&](const auto &entry) { return entry.first == driver; });
    if (found == Sizes.end()) {
      broken.push_back(std::string(driver) + ": no image");
      continue;
    }
    total += found->second;
    if (found->second > kDriverBudget) {
      broken.push_back(std::string(driver) + ": " + std::to_string(found->second) + " bytes, " +
                       std::to_string(found->second - kDriverBudget) + " over its " + std::to_string(kDriverBudget));
    }
  }
  if (total > kTotalBudget) {
    broken.push_back("the four drivers: " + std::to_string(total) + " bytes, " + std::to_string(total - kTotalBudget) +
                     " over their " + std::to_string(kTotalBudget));
  }
  return broken;
}

}  // namespace image_budgets
