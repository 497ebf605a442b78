// The simulator's boot: a list of start-up steps run on a fresh Platform, ending with
// the front page, repeated while the platform is reset and boots remain.
//
// Each boot is a machine (host/machine/machine.h): a child process that builds its own
// Platform (and the sample platform and form browser on it) and runs the steps. A
// ResetSystem call anywhere — a driver's, the front page's "Reset" entry, the `reset`
// key — ends that process as a power cycle ends a boot; the next boot starts from the
// same variable store (the nvram file when one is bound, else nothing carries over).
// The console, the options' callbacks and everything of the caller stay in the calling
// process: the machine reaches them by messages (host/boot/boot-messages.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/boot/sample-platform.h"
#include "host/boot/screen-console.h"
#include "host/browser/form-browser.h"
#include "host/core/platform.h"
#include "host/machine/machine.h"
#include "host/pi/pcd-report.h"

namespace vesk::host {

// The exit status of a boot the user interrupted, as a shell reports a program that
// SIGINT ended.
inline constexpr int kBootInterrupted = 130;

struct BootOptions {
  SamplePlatformFiles files;
  std::string nvramPath;  // empty: the variables live for one boot only
  bool showPcd = false;
  // With showPcd: where each boot's report goes (at its end or its reset); unset, the
  // report is printed on the console, one line per token. Called in this process.
  std::function<void(int bootNumber, const std::vector<PcdReportEntry> &)> pcdReport;
  // What a step of boot N told with BootContext::Tell, in this process.
  std::function<void(int bootNumber, const std::string &told)> told;
  int maxBoots = 1;      // a reset ends a boot; no boot starts beyond this count
  std::string language;  // PlatformLang set before the first boot; empty: as stored
  // When set, every boot traces the calls its images make (Platform::TraceCalls): one
  // call per line. Called in the boot's machine, so it writes where the line must go
  // itself (a file descriptor inherited from this process).
  std::function<void(const std::string &line)> trace;
};

// What a step sees of the boot in progress. A step runs in the boot's machine: what it
// changes of the caller's objects stays there; it hands results over with Tell.
struct BootContext {
  Platform &platform;
  SamplePlatform &sample;
  FormBrowser &browser;
  Console &console;
  const BootOptions &options;
  int bootNumber = 1;
  int exitCode = 0;           // 1 once a driver failed to load or start, or never started
  std::string error;          // set by a step that stops the boot
  bool invalidInput = false;  // with error: the fault lies in an input file's content
  MachineLink *link = nullptr;

  // Hands `bytes` to BootOptions::told in the process that runs the boots.
  void Tell(const std::string &bytes) const;
};

struct BootStep {
  std::string name;
  // False stops the boot with `context.error` (a fatal error: vesk boot exits with 2).
  std::function<bool(BootContext &)> run;
};

class BootFlow {
 public:
  BootFlow(BootOptions options, Console &console);
  ~BootFlow();
  BootFlow(const BootFlow &) = delete;
  BootFlow &operator=(const BootFlow &) = delete;

  // prepare (HOB list, volume, services), dispatch (drivers in dispatch order, one line
  // each, then one for each driver that never started), browser, connect (every handle, recursively), front page, PCD
  // report.
  static std::vector<BootStep> StandardSteps();
  void SetSteps(std::vector<BootStep> steps) { steps_ = std::move(steps); }

  // Runs the boots; each starts with a "Boot N starts" note. 0: all went well; 1: a
  // driver failed, a boot ended with platform faults (each shown as a note), or an input
  // file (volume, PCD database, variable store) is malformed; 2: it could not be read,
  // or another fatal error; kBootInterrupted: the user pressed Ctrl-C, which ends the
  // boot in progress and starts no other. The message of a stopped boot is in `error`.
  // A save of the variable store (--nvram) that failed makes it 2 (but for an interrupted
  // run), with the first failure's cause in `error`.
  int Run(std::string *error);

  // Boots that ended by a reset.
  int Resets() const { return resets_; }

 private:
  int RunBoots(std::string *error);
  // One boot, in its machine.
  int RunBoot(int bootNumber, MachineLink &link);

  BootOptions options_;
  Console &console_;
  std::vector<BootStep> steps_;
  int resets_ = 0;
  std::vector<std::string> storeFailures_;  // of every boot so far
};

// The front page: every form set of class EFI_HII_PLATFORM_SETUP_FORMSET_GUID, by
// title, and "Reset". Returns when the user leaves it (Esc) or the input ends.
void RunFrontPage(BootContext &context);

// The built-in tour of a scripted run without a script: open the first form set, move,
// go back.
extern const char kBuiltInTour[];

}  // namespace vesk::host
