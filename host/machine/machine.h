// A machine: the process one boot of the simulated platform runs in.
//
// RunMachine forks; the child is the machine and runs `body`. Whatever the boot builds
// (the Platform, loaded images, the host frames that call drivers) lives only there, so
// ResetSystem ends the boot the way a power cycle does: the machine process ends, from
// whatever depth the driver called it, and nothing of it needs unwinding. No frame is
// jumped over in a process that goes on, so no destructor is skipped and nothing leaks.
//
// The host side (the process that called RunMachine) keeps what outlives a boot: the
// console and its key script, output, files, and what tests record. The machine reaches
// it only through messages on its link; the host answers them with `serve` while the
// machine runs, in the order they were sent.
//
// The process's fault sink is kept here too: the platform hands it the faults nobody
// took, and a machine forwards its own to its host's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/helpers/result.h"
#include "uefi/base.h"
#include "uefi/runtime-services.h"

namespace vesk::host {

// One ResetSystem call as the platform saw it.
struct ResetRecord {
  EFI_RESET_TYPE type;
  EFI_STATUS status;
  std::vector<uint8_t> data;  // ResetData bytes as given
};

// Where the faults of a platform destroyed with faults not taken go. The default sink
// reports each through ReportFault (support/fault-report.h): a test program's listener
// fails the running test, any other program prints it and stops; a machine forwards its
// faults to its host's sink, and vesk boot reads each boot's faults itself. Null puts
// the default back. Returns the sink it replaces.
using PlatformFaultSink = void (*)(const std::string &fault);
PlatformFaultSink SetPlatformFaultSink(PlatformFaultSink sink);
// Hands one fault to the sink now (a machine's faults reach its host's sink so).
void HandToFaultSink(const std::string &fault);

// Message kinds below this are the link's own.
inline constexpr uint8_t kFirstMachineMessage = 16;

// The machine's side of the link. Only valid inside `body` of RunMachine, in the machine.
class MachineLink {
 public:
  // A message the host serves before any message sent after it.
  void Send(uint8_t kind, std::string_view bytes);
  // A message the host answers; the answer. A machine whose host is gone stops.
  std::string Call(uint8_t kind, std::string_view bytes);
  // Runs when a ResetSystem ends the machine, inside the frames of the call: it tells the
  // host what it must know of the boot (by Send), and must neither return to a driver nor
  // reset again. Replaces the one set before; empty clears it.
  void OnReset(std::function<void()> handOver) { onReset_ = std::move(handOver); }

 private:
  friend struct MachineAccess;
  MachineLink(int toHost, int fromHost) : toHost_(toHost), fromHost_(fromHost) {}
  int toHost_;
  int fromHost_;
  std::function<void()> onReset_;
};

struct MachineEnd {
  enum class How {
    kReturned,  // `body` returned `status`
    kReset,     // ResetSystem ended it; `reset` is the call
    kStopped,   // it ended otherwise (a crash, an exit): `status` is the exit status,
                // or 128 + the signal that ended it
  };
  How how = How::kReturned;
  int status = 0;
  ResetRecord reset{EfiResetCold, EFI_SUCCESS, {}};
  // Not 0: the machine's writes to standard output (the host's, inherited) failed with
  // this errno. The host's own check of its standard output cannot see them.
  int outputError = 0;
  // kStopped: "exited with status 3", "killed by signal 11 (Segmentation fault)".
  std::string Describe() const;
};

// Answers one message of the machine; the text returned is the answer of a Call (and is
// dropped for a Send).
using MachineServer = std::function<std::string(uint8_t kind, const std::string &bytes)>;

// Runs `body` in a new machine and serves its messages until it ends. Platform faults
// handed to the fault sink inside the machine reach this process's sink; under
// LeakSanitizer the machine checks its heap as it ends and reports a leak as a fault.
// A Failure only when no machine could be started (no process or pipe).
Result<MachineEnd> RunMachine(const std::function<int(MachineLink &)> &body, const MachineServer &serve = {});

// Message bytes: little-endian numbers of fixed width and texts with a 32-bit length.
class MessageWriter {
 public:
  MessageWriter &U8(uint8_t v) { return Put(v, 1); }
  MessageWriter &U16(uint16_t v) { return Put(v, 2); }
  MessageWriter &U32(uint32_t v) { return Put(v, 4); }
  MessageWriter &U64(uint64_t v) { return Put(v, 8); }
  MessageWriter &Text(std::string_view text);
  const std::string &Bytes() const { return bytes_; }

 private:
  MessageWriter &Put(uint64_t v, int width);
  std::string bytes_;
};

// Reads what a MessageWriter wrote; past the end it answers 0 or "" and Ok() turns false.
// It reads `bytes` in place: they must outlive the reader.
class MessageReader {
 public:
  explicit MessageReader(std::string_view bytes) : bytes_(bytes) {}
  explicit MessageReader(std::string &&) = delete;  // a temporary would go before the reads
  uint8_t U8() { return static_cast<uint8_t>(Get(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Get(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Get(4)); }
  uint64_t U64() { return Get(8); }
  std::string Text();
  bool Ok() const { return ok_; }

 private:
  uint64_t Get(int width);
  std::string_view bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

// Ends the machine with a reset (ResetSystem's last step): runs the OnReset hand-over,
// tells the host, and ends the process. Outside a machine the process is the machine and
// stops with a message on stderr.
[[noreturn]] void EndMachineByReset(const ResetRecord &reset);

}  // namespace vesk::host
