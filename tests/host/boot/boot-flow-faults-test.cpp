// A boot whose drivers broke a platform rule ends with each fault told as a note, and
// vesk boot's status says a driver failed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/boot/boot-flow.h"
#include "host/boot/screen-console.h"

namespace {

using vesk::host::BootContext;
using vesk::host::BootFlow;
using vesk::host::BootOptions;

class NoteConsole : public vesk::host::Console {
 public:
  void Show(const vesk::host::Screen &) override {}
  vesk::host::Key ReadKey() override { return vesk::host::Key{vesk::host::Key::kEnd}; }
  void Note(const std::string &line) override { notes.push_back(line); }
  std::vector<std::string> notes;
};

// Stands in for a driver that lowers the level through RaiseTPL.
bool LowerThroughRaise(BootContext &c) {
  EFI_BOOT_SERVICES *bs = c.platform.BootServices();
  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  bs->RaiseTPL(TPL_CALLBACK);
  bs->RestoreTPL(old);
  return true;
}

bool Clean(BootContext &) { return true; }

TEST(BootFlowFaults, FaultsAreToldAndTheBootFails) {
  NoteConsole console;
  BootFlow flow(BootOptions{}, console);
  flow.SetSteps({{"driver", LowerThroughRaise}});
  std::string error;
  EXPECT_EQ(flow.Run(&error), 1);
  ASSERT_EQ(console.notes.size(), 2u);
  EXPECT_EQ(console.notes[0], "Boot 1 starts");
  EXPECT_EQ(console.notes[1], "platform fault: RaiseTPL(TPL_CALLBACK) at TPL_NOTIFY would lower the level");

  NoteConsole quiet;
  BootFlow clean(BootOptions{}, quiet);
  clean.SetSteps({{"driver", Clean}});
  EXPECT_EQ(clean.Run(&error), 0);
  EXPECT_EQ(quiet.notes, std::vector<std::string>{"Boot 1 starts"});
}

}  // namespace
