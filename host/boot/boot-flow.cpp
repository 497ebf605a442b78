// The simulator's boot loop and its standard start-up steps.
#include "host/boot/boot-flow.h"

#include <algorithm>
#include <cstdio>

#include "host/core/names.h"
#include "host/pi/pcd-report.h"

namespace vesk::host {

// ParseKeyScript can read this text: the `#` line is dropped and the other four lines become one
// step of one key each.
const char kBuiltInTour[] =
    "# The built-in tour: open the first setup page, move down twice, go back.\n"
    "enter\n"
    "down\n"
    "down\n"
    "esc\n";

namespace {

// Only EFI_VOLUME_CORRUPTED marks the input as malformed. Run then returns 1, while other
// failures, such as EFI_NOT_FOUND for a missing file, make it return 2.
bool Prepare(BootContext &c) {
  EFI_STATUS status = c.sample.Prepare(c.options.files, &c.error);
  c.invalidInput = status == EFI_VOLUME_CORRUPTED;
  return status == EFI_SUCCESS;
}

// A driver that fails does not stop the boot: the step returns true regardless and records the
// failure as exit code 1, which RunOnce merges into the result when the boot ends.
bool Dispatch(BootContext &c) {
  // This has to run before DispatchNotes is read, because DispatchDrivers clears the notes and
  // fills them again.
  auto drivers = c.sample.DispatchDrivers();
  for (const auto &note : c.sample.DispatchNotes()) c.console.Note(note);
  for (const auto &driver : drivers) {
    char line[512];
    if (!driver.dispatched) {
      std::snprintf(line, sizeof line, "%-24s not started: %s", driver.name.c_str(), driver.notStarted.c_str());
      c.console.Note(line);
      c.exitCode = 1;
      continue;
    }
    if (driver.loadStatus != EFI_SUCCESS) {
      std::snprintf(line, sizeof line, "%-24s load failed: %s", driver.name.c_str(),
                    StatusName(driver.loadStatus).c_str());
      c.console.Note(line);
      c.exitCode = 1;
      continue;
    }
    std::string installed;
    for (const auto &name : driver.installed) installed += (installed.empty() ? "" : ", ") + name;
    if (installed.empty()) installed = "none";
    std::snprintf(line, sizeof line, "%-24s %-18s installed: %s", driver.name.c_str(),
                  StatusName(driver.entryStatus).c_str(), installed.c_str());
    c.console.Note(line);
    // A driver whose entry point failed still gets its line of installed protocols, so this test
    // comes after the note instead of skipping it.
    if (driver.entryStatus != EFI_SUCCESS) c.exitCode = 1;
  }
  return true;
}

bool InstallBrowser(BootContext &c) {
  EFI_STATUS status = c.browser.Install();
  if (status != EFI_SUCCESS) {
    c.error = "the form browser could not be installed: " + StatusName(status);
    return false;
  }
  c.browser.SetConsole(&c.console);
  return true;
}

bool ConnectAll(BootContext &c) {
  c.sample.ConnectAll();
  return true;
}

bool FrontPage(BootContext &c) {
  RunFrontPage(c);
  return true;
}

// Called from two places: PcdStep, when a boot reaches its last step, and the reset branch of
// RunOnce, so a boot cut short by a reset still gives its report.
void ReportPcd(BootContext &c) {
  if (!c.options.showPcd) return;
  // The mapped area lies wherever the host put it; the report names it instead.
  std::vector<std::pair<uint64_t, std::string>> known;
  // HasArea has to be asked first, as Area() dereferences a pointer that is null until
  // SamplePlatform::Prepare creates the area.
  if (c.sample.HasArea()) known.push_back({c.sample.Area().BaseAddress(), "mapped area"});
  std::vector<PcdReportEntry> entries;
  EFI_STATUS status = PcdReport(c.platform, &entries, known);
  // The callback receives the entries whatever the status; only the console output turns an error
  // into a note.
  if (c.options.pcdReport) {
    c.options.pcdReport(c.bootNumber, entries);
    return;
  }
  if (status != EFI_SUCCESS) {
    c.console.Note("PCD report: no PCD protocols installed");
    return;
  }
  for (const auto &entry : entries) c.console.Note(PcdReportLine(entry));
}

bool PcdStep(BootContext &c) {
  ReportPcd(c);
  return true;
}

}  // namespace

// The order matters: dispatch finds no volume before prepare has run, and the front page sends its
// form sets through the browser installed earlier.
std::vector<BootStep> BootFlow::StandardSteps() {
  return {{"prepare", Prepare},    {"dispatch", Dispatch},    {"browser", InstallBrowser},
          {"connect", ConnectAll}, {"front page", FrontPage}, {"pcd report", PcdStep}};
}

BootFlow::BootFlow(BootOptions options, Console &console)
    : options_(std::move(options)), console_(console), steps_(StandardSteps()) {}

BootFlow::~BootFlow() { TearDown(); }

// Runs at the start and end of RunOnce and from the destructor, so each part accepts a member that
// is already null. The reset point is disarmed first, because it refers to a RunOnce frame that is
// ending or gone. Then the objects go in reverse order of creation: the context refers to the
// other three, and the browser and the sample platform refer to the platform.
void BootFlow::TearDown() {
  if (platform_) platform_->DisarmResetPoint();
  if (browser_) browser_->SetConsole(nullptr);
  context_.reset();
  browser_.reset();
  sample_.reset();
  // The boot's platform faults are told like a driver that failed to start.
  if (platform_) {
    // Read after the browser and the sample platform are gone, so faults recorded during their
    // destruction count too.
    for (const std::string &fault : platform_->TakeFaults()) {
      console_.Note("platform fault: " + fault);
      faulted_ = true;
    }
  }
  platform_.reset();
}

// The result is the highest exit code of the boots that ran. With maxBoots 2 and a reset in both
// boots, resets_ grows by 2 and the loop ends without a third boot.
int BootFlow::Run(std::string *error) {
  int exitCode = 0;
  for (int boot = 1; boot <= options_.maxBoots; ++boot) {
    bool invalidInput = false;
    End end = RunOnce(boot, &exitCode, error, &invalidInput);
    if (end == End::kError) return invalidInput ? 1 : 2;
    // After Ctrl-C the console's ReadKey returns kEnd, so the front page is left normally and the
    // boot may well end as kFinished. The console's own flag is what tells the two apart, and it
    // is tested before kFinished.
    if (console_.Interrupted()) {
      *error = "interrupted (Ctrl-C)";
      return kBootInterrupted;
    }
    if (end == End::kFinished) break;
    ++resets_;
  }
  return faulted_ ? std::max(exitCode, 1) : exitCode;
}

BootFlow::End BootFlow::RunOnce(int bootNumber, int *exitCode, std::string *error, bool *invalidInput) {
  TearDown();
  platform_ = std::make_unique<Platform>();
  if (!options_.nvramPath.empty()) {
    std::string why;
    EFI_STATUS status = platform_->BindVariableFile(options_.nvramPath, &why);
    if (status != EFI_SUCCESS) {
      if (why.empty()) why = StatusName(status);
      *error = why.find(options_.nvramPath) != std::string::npos ? why : options_.nvramPath + ": " + why;
      *invalidInput = status == EFI_VOLUME_CORRUPTED;
      TearDown();
      return End::kError;
    }
    // A missing store is created now, so that a bad path shows before anything runs.
    if (FILE *probe = std::fopen(options_.nvramPath.c_str(), "rb")) {
      std::fclose(probe);
    } else if (platform_->SaveVariables(options_.nvramPath, &why) != EFI_SUCCESS) {
      *error = "cannot create the variable store " + (why.empty() ? options_.nvramPath : why);
      TearDown();
      return End::kError;
    }
  }
  // The language asked for on the command line is the user's choice for the first boot;
  // later boots keep whatever the first one left (a choice made on a setup page).
  if (bootNumber == 1 && !options_.language.empty() &&
      platform_->SetPlatformLanguage(options_.language) != EFI_SUCCESS) {
    std::string offered;
    for (const std::string &code : platform_->PlatformLanguages()) offered += (offered.empty() ? "" : ", ") + code;
    *error = "--language " + options_.language + ": the platform offers " + offered;
    TearDown();
    return End::kError;
  }
  sample_ = std::make_unique<SamplePlatform>(*platform_);
  browser_ = std::make_unique<FormBrowser>(*platform_);
  context_ = std::make_unique<BootContext>(
      BootContext{*platform_, *sample_, *browser_, console_, options_, bootNumber, 0, {}, false, nullptr});
  console_.Note("Boot " + std::to_string(bootNumber) + " starts");

  // Returns 0 when called directly and nonzero when a reset jumps back here. The call stays in
  // this function because its frame must still be live while the steps run.
  if (sigsetjmp(resetPoint_, 0) != 0) {
    // ResetSystem: every frame between here and the driver that asked was abandoned.
    const std::vector<ResetRecord> &resets = platform_->Resets();
    const char *kind = "warm";
    // The last record describes the reset that just happened. A shutdown changes only the word in
    // the note: it also returns kReset, so Run starts the next boot if one remains.
    if (!resets.empty() && resets.back().type == EfiResetCold) kind = "cold";
    if (!resets.empty() && resets.back().type == EfiResetShutdown) kind = "shutdown";
    ReportPcd(*context_);
    console_.Note(std::string("Reset (") + kind + ") requested: boot " + std::to_string(context_->bootNumber) +
                  " ends");
    *exitCode = std::max(*exitCode, context_->exitCode);
    TearDown();
    return End::kReset;
  }
  // Armed only now, when sigsetjmp has filled the buffer and the context the reset branch uses
  // exists.
  platform_->ArmResetPoint(&resetPoint_);
  for (const BootStep &step : steps_) {
    if (!step.run(*context_)) {
      *error = context_->error.empty() ? step.name + " failed" : context_->error;
      *invalidInput = context_->invalidInput;
      // The error text and the flag are copied out first, since TearDown destroys the context that
      // holds them.
      TearDown();
      return End::kError;
    }
  }
  *exitCode = std::max(*exitCode, context_->exitCode);
  TearDown();
  return End::kFinished;
}

}  // namespace vesk::host
