// The driver images in build/efi/ stay inside their size budgets.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "image-budgets.h"

namespace {

namespace fs = std::filesystem;
using image_budgets::BrokenBudgets;
using image_budgets::kDriverBudget;
using Sizes = std::vector<std::pair<std::string, uint64_t>>;

std::string Lines(const std::vector<std::string> &lines) {
  std::string out;
  for (const std::string &line : lines) out += line + "\n";
  return out;
}

TEST(ImageBudgets, TheBuiltDriversFit) {
  Sizes sizes;
  for (const auto &entry : fs::directory_iterator(fs::path(VESK_BUILD_DIR) / "efi")) {
    if (entry.path().extension() == ".efi") sizes.emplace_back(entry.path().stem().string(), entry.file_size());
  }
  const std::vector<std::string> broken = BrokenBudgets(sizes);
  EXPECT_TRUE(broken.empty()) << Lines(broken);
}

// The check itself, on made-up sizes: exactly at a budget passes, a byte over fails and
// says which budget, a missing driver fails, and other images do not count.
TEST(ImageBudgets, ABudgetOneByteOverIsReported) {
  const uint64_t quarter = image_budgets::kTotalBudget / 4;
  struct Case {
    const char *name;
    Sizes sizes;
    std::vector<std::string> broken;
  };
  const Case cases[] = {
      {"all at the total's quarter",
       {{"pcd-database-driver", quarter},
        {"platform-setup-driver", quarter},
        {"vlan-config-driver", quarter},
        {"health-manager-driver", quarter},
        {"firmware-probe", 100000}},
       {}},
      {"one driver a byte over its own",
       {{"pcd-database-driver", kDriverBudget + 1},
        {"platform-setup-driver", 1000},
        {"vlan-config-driver", 1000},
        {"health-manager-driver", 1000}},
       {"pcd-database-driver: 16385 bytes, 1 over its 16384"}},
      {"the four a byte over together",
       {{"pcd-database-driver", quarter + 1},
        {"platform-setup-driver", quarter},
        {"vlan-config-driver", quarter},
        {"health-manager-driver", quarter}},
       {"the four drivers: 57345 bytes, 1 over their 57344"}},
      {"a driver missing",
       {{"pcd-database-driver", 1000}, {"platform-setup-driver", 1000}, {"health-manager-driver", 1000}},
       {"vlan-config-driver: no image"}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(BrokenBudgets(c.sizes), c.broken) << c.name;
  }
}

}  // namespace
