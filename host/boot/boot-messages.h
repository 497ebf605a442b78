// What a boot's machine and the host that runs it say to each other: the console (its
// screens, keys and notes stay with the host, where the key script is consumed across
// boots), the PCD report, what a step tells the host, and how the boot went.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/boot/screen-console.h"
#include "host/machine/machine.h"
#include "host/pi/pcd-report.h"

namespace vesk::host {

enum BootMessage : uint8_t {
  kBootShow = kFirstMachineMessage,  // a screen
  kBootReadKey,                      // call: the next key
  kBootNote,                         // a line of boot output
  kBootSize,                         // call: the console's size
  kBootAskInterrupted,               // call: whether the user interrupted
  kBootPcdReport,                    // the PCD report of the boot
  kBootTell,                         // what a step tells the host
  kBootResult,                       // how the boot went, before it returns or resets
};

// The console of a machine: every call goes to the host's console.
class MachineConsole : public Console {
 public:
  explicit MachineConsole(MachineLink &link) : link_(link) {}
  void Show(const Screen &screen) override;
  Key ReadKey() override;
  void Note(const std::string &line) override;
  void Size(int *columns, int *rows) const override;
  bool Interrupted() const override;

 private:
  MachineLink &link_;
};

// On the host: serves one console message of a machine on `console`; the answer of a
// call. False in `*served` for a message that is not the console's.
std::string ServeConsole(Console &console, uint8_t kind, const std::string &bytes, bool *served);

std::string EncodeScreen(const Screen &screen);
Screen DecodeScreen(const std::string &bytes);
std::string EncodeKey(const Key &key);
Key DecodeKey(const std::string &bytes);
std::string EncodePcdReport(const std::vector<PcdReportEntry> &entries);
std::vector<PcdReportEntry> DecodePcdReport(const std::string &bytes);

// How a boot went, as far as the machine knows it when it returns or resets.
struct BootResult {
  int exitCode = 0;
  std::vector<std::string> faults;  // the platform faults nobody took
  bool stopped = false;             // a step or the set-up stopped it with `error`
  bool invalidInput = false;        // with stopped: the fault lies in an input file's content
  std::string error;
  std::vector<std::string> storeFailures;  // saves of the bound variable store that failed
};
std::string EncodeBootResult(const BootResult &result);
BootResult DecodeBootResult(const std::string &bytes);

}  // namespace vesk::host
