// The simulator's boot loop and its standard start-up steps.
#include "host/boot/boot-flow.h"

#include <algorithm>
#include <cstdio>

#include "host/boot/boot-messages.h"
#include "host/helpers/names.h"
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

bool Dispatch(BootContext &c) {
  auto drivers = c.sample.DispatchDrivers();
  for (const auto &note : c.sample.DispatchNotes()) c.console.Note(note);
  for (const auto &driver : drivers) {
    char line[512];
    if (!driver.dispatched) {
      std::snprintf(line, sizeof line, "%-24s %s: %s", driver.name.c_str(),
                    driver.volumeImage ? "volume not opened" : "not started", driver.notStarted.c_str());
      c.console.Note(line);
      c.exitCode = 1;
      continue;
    }
    if (driver.volumeImage) {
      // A volume file: its volumes are on handles of their own, their drivers listed after it.
      if (driver.loadStatus == EFI_SUCCESS) {
        std::snprintf(line, sizeof line, "%-24s volume opened: %zu %s on a handle of its own", driver.name.c_str(),
                      driver.files, driver.files == 1 ? "file" : "files");
      } else if (driver.volumes.empty()) {
        std::snprintf(line, sizeof line, "%-24s volume not opened: %s", driver.name.c_str(),
                      StatusName(driver.loadStatus).c_str());
        c.exitCode = 1;
      } else {
        // Some of the file's volumes opened, some did not: how many of each, and why.
        // Each cause once, searched among the few causes told rather than every volume before.
        std::string why;
        std::vector<EFI_STATUS> told;
        for (const EFI_STATUS status : driver.notOpened) {
          if (std::find(told.begin(), told.end(), status) != told.end()) continue;
          told.push_back(status);
          why += (why.empty() ? "" : ", ") + StatusName(status);
        }
        std::snprintf(line, sizeof line, "%-24s %zu volume%s opened (%zu %s), %zu not: %s", driver.name.c_str(),
                      driver.volumes.size(), driver.volumes.size() == 1 ? "" : "s", driver.files,
                      driver.files == 1 ? "file" : "files", driver.notOpened.size(), why.c_str());
        c.exitCode = 1;
      }
      c.console.Note(line);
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

void ReportPcd(BootContext &c) {
  if (!c.options.showPcd) return;
  // The mapped area lies wherever the host put it; the report names it instead.
  std::vector<std::pair<uint64_t, std::string>> known;
  if (c.sample.HasArea()) known.push_back({c.sample.Area().BaseAddress(), "mapped area"});
  std::vector<PcdReportEntry> entries;
  EFI_STATUS status = PcdReport(c.platform, &entries, known);
  if (c.options.pcdReport) {
    // The callback belongs to the process that runs the boots.
    if (c.link != nullptr) c.link->Send(kBootPcdReport, EncodePcdReport(entries));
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

void BootContext::Tell(const std::string &bytes) const {
  if (link != nullptr) link->Send(kBootTell, bytes);
}

BootFlow::BootFlow(BootOptions options, Console &console)
    : options_(std::move(options)), console_(console), steps_(StandardSteps()) {}

BootFlow::~BootFlow() = default;

int BootFlow::Run(std::string *error) {
  int status = RunBoots(error);
  if (storeFailures_.empty()) return status;
  // The boot held values the store on disk does not: a file that could not be written.
  std::string told = "the variable store was not saved: " + storeFailures_.front();
  if (storeFailures_.size() > 1) told += " (and " + std::to_string(storeFailures_.size() - 1) + " more saves)";
  *error = error->empty() ? told : told + "; " + *error;
  return status == kBootInterrupted ? status : std::max(status, 2);
}

int BootFlow::RunBoots(std::string *error) {
  int exitCode = 0;
  bool faulted = false;
  for (int boot = 1; boot <= options_.maxBoots; ++boot) {
    BootResult result;
    const MachineServer serve = [&](uint8_t kind, const std::string &bytes) -> std::string {
      bool served = false;
      std::string answer = ServeConsole(console_, kind, bytes, &served);
      if (served) return answer;
      if (kind == kBootPcdReport && options_.pcdReport) options_.pcdReport(boot, DecodePcdReport(bytes));
      if (kind == kBootTell && options_.told) options_.told(boot, bytes);
      if (kind == kBootResult) result = DecodeBootResult(bytes);
      return {};
    };
    Result<MachineEnd> end = RunMachine([&](MachineLink &link) { return RunBoot(boot, link); }, serve);
    if (!end) {
      *error = end.Error().message;
      return 2;
    }
    if (end->how == MachineEnd::How::kStopped) {
      // A crash of the machine (a write to an image's code, a driver's wild pointer):
      // nothing of it can be trusted, and no boot follows.
      console_.Note("platform fault: boot " + std::to_string(boot) + " stopped: " + end->Describe());
      return std::max(exitCode, 1);
    }
    if (end->how == MachineEnd::How::kReset) {
      const char *kind = "warm";
      if (end->reset.type == EfiResetCold) kind = "cold";
      if (end->reset.type == EfiResetShutdown) kind = "shutdown";
      console_.Note(std::string("Reset (") + kind + ") requested: boot " + std::to_string(boot) + " ends");
    }
    // The boot's platform faults are told like a driver that failed to start.
    for (const std::string &fault : result.faults) console_.Note("platform fault: " + fault);
    storeFailures_.insert(storeFailures_.end(), result.storeFailures.begin(), result.storeFailures.end());
    faulted = faulted || !result.faults.empty();
    if (result.stopped) {
      *error = result.error;
      return result.invalidInput ? 1 : 2;
    }
    exitCode = std::max(exitCode, result.exitCode);
    if (console_.Interrupted()) {
      *error = "interrupted (Ctrl-C)";
      return kBootInterrupted;
    }
    if (end->how == MachineEnd::How::kReturned) break;
    ++resets_;
  }
  return faulted ? std::max(exitCode, 1) : exitCode;
}

int BootFlow::RunBoot(int bootNumber, MachineLink &link) {
  MachineConsole console(link);
  BootResult result;
  const auto finish = [&] {
    link.Send(kBootResult, EncodeBootResult(result));
    return 0;
  };
  const auto stop = [&](std::string why, bool invalidInput) {
    result.stopped = true;
    result.error = std::move(why);
    result.invalidInput = invalidInput;
  };
  Platform platform;
  if (options_.trace) platform.TraceCalls(options_.trace);
  if (!options_.nvramPath.empty()) {
    std::string why;
    EFI_STATUS status = platform.BindVariableFile(options_.nvramPath, &why);
    if (status != EFI_SUCCESS) {
      if (why.empty()) why = StatusName(status);
      stop(why.find(options_.nvramPath) != std::string::npos ? why : options_.nvramPath + ": " + why,
           status == EFI_VOLUME_CORRUPTED);
      return finish();
    }
    // A missing store is created now, so that a bad path shows before anything runs.
    if (FILE *probe = std::fopen(options_.nvramPath.c_str(), "rb")) {
      std::fclose(probe);
    } else if (platform.SaveVariables(options_.nvramPath, &why) != EFI_SUCCESS) {
      stop("cannot create the variable store " + (why.empty() ? options_.nvramPath : why), false);
      return finish();
    }
  }
  // The language asked for on the command line is the user's choice for the first boot;
  // later boots keep whatever the first one left (a choice made on a setup page).
  if (bootNumber == 1 && !options_.language.empty() && platform.SetPlatformLanguage(options_.language) != EFI_SUCCESS) {
    std::string offered;
    for (const std::string &code : platform.PlatformLanguages()) offered += (offered.empty() ? "" : ", ") + code;
    stop("--language " + options_.language + ": the platform offers " + offered, false);
    return finish();
  }
  {
    SamplePlatform sample(platform);
    FormBrowser browser(platform);
    BootContext context{platform, sample, browser, console, options_, bootNumber, 0, {}, false, &link};
    // The boot's first line comes once its input files are read (the prepare step), so
    // that a bad input is refused before anything reaches standard output.
    bool announced = false;
    const auto announce = [&] {
      if (!announced) console.Note("Boot " + std::to_string(bootNumber) + " starts");
      announced = true;
    };
    // What drivers print on the system table's consoles, as firmware would show it.
    platform.SetConsoleSink([&console](bool standardError, const std::string &line) {
      console.Note(std::string(standardError ? "stderr: " : "console: ") + line);
    });
    // ResetSystem ends this machine inside the frames of whoever called it: what the host
    // must know of the boot goes now.
    link.OnReset([&] {
      ReportPcd(context);
      result.exitCode = context.exitCode;
      result.faults = platform.TakeFaults();
      result.storeFailures = platform.TakeStoreFailures();
      finish();
    });
    for (const BootStep &step : steps_) {
      if (step.name != "prepare") announce();
      if (!step.run(context)) {
        stop(context.error.empty() ? step.name + " failed" : context.error, context.invalidInput);
        break;
      }
    }
    if (!result.stopped) announce();
    link.OnReset({});
    platform.SetConsoleSink({});
    result.exitCode = context.exitCode;
    browser.SetConsole(nullptr);
  }
  result.faults = platform.TakeFaults();
  result.storeFailures = platform.TakeStoreFailures();
  return finish();
}

}  // namespace vesk::host
