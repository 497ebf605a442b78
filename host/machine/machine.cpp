// Machines: one child process per boot, and the link between it and the host.
#include "host/machine/machine.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/fault-report.h"

// Present only in sanitizer and coverage builds: _exit skips the exit handlers that
// check for leaks and write the profile, so a machine does both itself.
extern "C" int __lsan_do_recoverable_leak_check(void) __attribute__((weak));
extern "C" int __llvm_profile_write_file(void) __attribute__((weak));

namespace vesk::host {

// The link's own message kinds.
enum : uint8_t {
  kEndReturned = 1,   // machine to host: the body returned (status)
  kEndReset = 2,      // machine to host: ResetSystem (type, status, data)
  kFault = 3,         // machine to host: a platform fault for the host's sink
  kAnswer = 4,        // host to machine: the answer of a Call
  kOutputFailed = 5,  // machine to host: its standard output could not be written (errno)
};
enum : uint8_t { kOneWay = 0, kCall = 1 };

// A machine stops with this status when its host is gone.
inline constexpr int kHostGone = 125;

namespace {

bool WriteAll(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// False at the end of the stream or on an error.
bool ReadAll(int fd, char *data, size_t size) {
  while (size > 0) {
    ssize_t n = read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A frame: kind, flags, 32-bit length, bytes.
bool WriteFrame(int fd, uint8_t kind, uint8_t flags, std::string_view bytes) {
  MessageWriter header;
  header.U8(kind).U8(flags).U32(static_cast<uint32_t>(bytes.size()));
  std::string frame = header.Bytes();
  frame.append(bytes);
  return WriteAll(fd, frame.data(), frame.size());
}

bool ReadFrame(int fd, uint8_t *kind, uint8_t *flags, std::string *bytes) {
  char header[6];
  if (!ReadAll(fd, header, sizeof header)) return false;
  MessageReader reader(std::string_view(header, sizeof header));
  *kind = reader.U8();
  *flags = reader.U8();
  bytes->resize(reader.U32());
  return bytes->empty() || ReadAll(fd, bytes->data(), bytes->size());
}

MachineLink *gLink = nullptr;  // set in the machine only
bool gEnding = false;          // the machine is on its way out

// Without a sink of its own, a process reports a fault through the one report of every
// host build: a test program's listener fails the running test, any other program stops.
void DefaultSink(const std::string &fault) { ReportFault("platform", fault.c_str()); }

// Constant-initialised: a sink may be installed by a static initialiser.
PlatformFaultSink gSink = nullptr;

}  // namespace

PlatformFaultSink SetPlatformFaultSink(PlatformFaultSink sink) {
  PlatformFaultSink previous = gSink;
  gSink = sink;
  return previous;
}

void HandToFaultSink(const std::string &fault) { (gSink != nullptr ? gSink : DefaultSink)(fault); }

struct MachineAccess {
  static MachineLink Make(int toHost, int fromHost) { return MachineLink(toHost, fromHost); }
  static int ToHost(const MachineLink &link) { return link.toHost_; }
  static std::function<void()> TakeOnReset(MachineLink &link) { return std::move(link.onReset_); }
};

namespace {

// The last steps of every machine: flush what it printed, check its heap, write its
// profile, tell the host how it ended, and go.
[[noreturn]] void EndMachine(uint8_t kind, std::string_view bytes) {
  gEnding = true;
  int toHost = MachineAccess::ToHost(*gLink);
  // What the machine printed went to the host's standard output from here, not through
  // the host's own buffer: a write that failed (a full disk, a reader gone) is the
  // host's to report.
  errno = 0;
  bool flushed = std::fflush(stdout) == 0;
  int cause = errno;
  if (!flushed || std::ferror(stdout) != 0) {
    MessageWriter failed;
    failed.U32(static_cast<uint32_t>(cause != 0 ? cause : EIO));
    WriteFrame(toHost, kOutputFailed, kOneWay, failed.Bytes());
  }
  std::fflush(nullptr);
  if (__lsan_do_recoverable_leak_check != nullptr && __lsan_do_recoverable_leak_check() != 0) {
    WriteFrame(toHost, kFault, kOneWay, "the machine leaked memory (the leak report is above)");
  }
  if (__llvm_profile_write_file != nullptr) __llvm_profile_write_file();
  WriteFrame(toHost, kind, kOneWay, bytes);
  _exit(0);
}

void ForwardFault(const std::string &fault) {
  if (gLink != nullptr) WriteFrame(MachineAccess::ToHost(*gLink), kFault, kOneWay, fault);
}

// A driver's own reports (support/fault-report.h) reach the host as faults too.
VOID ForwardReport(const CHAR8 *source, const CHAR8 *what) { ForwardFault(std::string(source) + ": " + what); }

}  // namespace

MessageWriter &MessageWriter::Put(uint64_t v, int width) {
  for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return *this;
}

MessageWriter &MessageWriter::Text(std::string_view text) {
  U32(static_cast<uint32_t>(text.size()));
  bytes_.append(text);
  return *this;
}

uint64_t MessageReader::Get(int width) {
  if (!ok_ || bytes_.size() - at_ < static_cast<size_t>(width)) {
    ok_ = false;
    return 0;
  }
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(bytes_[at_ + i])) << (8 * i);
  at_ += static_cast<size_t>(width);
  return v;
}

std::string MessageReader::Text() {
  uint32_t size = U32();
  if (!ok_ || bytes_.size() - at_ < size) {
    ok_ = false;
    return {};
  }
  std::string text(bytes_.substr(at_, size));
  at_ += size;
  return text;
}

void MachineLink::Send(uint8_t kind, std::string_view bytes) {
  if (!WriteFrame(toHost_, kind, kOneWay, bytes)) _exit(kHostGone);
}

std::string MachineLink::Call(uint8_t kind, std::string_view bytes) {
  if (!WriteFrame(toHost_, kind, kCall, bytes)) _exit(kHostGone);
  uint8_t answerKind = 0, flags = 0;
  std::string answer;
  if (!ReadFrame(fromHost_, &answerKind, &flags, &answer) || answerKind != kAnswer) _exit(kHostGone);
  return answer;
}

std::string MachineEnd::Describe() const {
  switch (how) {
    case How::kReturned:
      return "returned " + std::to_string(status);
    case How::kReset:
      return "reset";
    case How::kStopped:
      break;
  }
  if (status > 128) {
    const char *name = strsignal(status - 128);
    return "killed by signal " + std::to_string(status - 128) + (name != nullptr ? std::string(" (") + name + ")" : "");
  }
  return "exited with status " + std::to_string(status);
}

Result<MachineEnd> RunMachine(const std::function<int(MachineLink &)> &body, const MachineServer &serve) {
  int toHost[2], toMachine[2];
  if (pipe(toHost) != 0) return Fail(EFI_OUT_OF_RESOURCES, std::string("no pipe for a machine: ") + strerror(errno));
  if (pipe(toMachine) != 0) {
    int cause = errno;
    close(toHost[0]);
    close(toHost[1]);
    return Fail(EFI_OUT_OF_RESOURCES, std::string("no pipe for a machine: ") + strerror(cause));
  }
  // Whatever this process buffered is printed once, by this process.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    int cause = errno;
    for (int fd : {toHost[0], toHost[1], toMachine[0], toMachine[1]}) close(fd);
    return Fail(EFI_OUT_OF_RESOURCES, std::string("no process for a machine: ") + strerror(cause));
  }
  if (pid == 0) {
    close(toHost[0]);
    close(toMachine[1]);
    // A write to a host that is gone fails instead of killing the machine unseen.
    signal(SIGPIPE, SIG_IGN);
    MachineLink link = MachineAccess::Make(toHost[1], toMachine[0]);  // lives until the machine ends
    gLink = &link;
    gEnding = false;
    SetPlatformFaultSink(ForwardFault);
    SetFaultReportObserver(ForwardReport);
    // An exception leaving the body ends the machine as it would end a program
    // (terminate, then abort); it must not unwind into the host's frames copied here.
    int status = [&]() noexcept { return body(link); }();
    MessageWriter end;
    end.U32(static_cast<uint32_t>(status));
    EndMachine(kEndReturned, end.Bytes());
  }

  close(toHost[1]);
  close(toMachine[0]);
  MachineEnd end;
  bool ended = false;
  uint8_t kind = 0, flags = 0;
  std::string bytes;
  while (!ended && ReadFrame(toHost[0], &kind, &flags, &bytes)) {
    MessageReader reader(bytes);
    switch (kind) {
      case kEndReturned:
        end.how = MachineEnd::How::kReturned;
        end.status = static_cast<int>(reader.U32());
        ended = true;
        break;
      case kEndReset: {
        end.how = MachineEnd::How::kReset;
        end.reset.type = static_cast<EFI_RESET_TYPE>(reader.U32());
        end.reset.status = reader.U64();
        std::string data = reader.Text();
        end.reset.data.assign(data.begin(), data.end());
        ended = true;
        break;
      }
      case kFault:
        HandToFaultSink(bytes);
        break;
      case kOutputFailed:
        end.outputError = static_cast<int>(reader.U32());
        break;
      default: {
        std::string answer = serve ? serve(kind, bytes) : std::string();
        if (flags == kCall) WriteFrame(toMachine[1], kAnswer, kOneWay, answer);
        break;
      }
    }
  }
  close(toHost[0]);
  close(toMachine[1]);
  int wait = 0;
  while (waitpid(pid, &wait, 0) < 0 && errno == EINTR) {
  }
  if (!ended) {
    end.how = MachineEnd::How::kStopped;
    end.status = WIFSIGNALED(wait) ? 128 + WTERMSIG(wait) : WIFEXITED(wait) ? WEXITSTATUS(wait) : 1;
  }
  return end;
}

[[noreturn]] void EndMachineByReset(const ResetRecord &reset) {
  if (gLink == nullptr) {
    std::fprintf(stderr, "vesk: ResetSystem(type %u, status 0x%llx) outside a machine; stopping\n",
                 static_cast<unsigned>(reset.type), static_cast<unsigned long long>(reset.status));
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }
  // A reset from inside the hand-over (or from a notification of the reset group while
  // the machine ends) ends the machine as the first one does.
  if (!gEnding) {
    gEnding = true;
    if (std::function<void()> handOver = MachineAccess::TakeOnReset(*gLink)) handOver();
  }
  MessageWriter end;
  end.U32(static_cast<uint32_t>(reset.type))
      .U64(reset.status)
      .Text(std::string_view(reinterpret_cast<const char *>(reset.data.data()), reset.data.size()));
  EndMachine(kEndReset, end.Bytes());
}

}  // namespace vesk::host
