#include "host/files/output-files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace vesk::host {

namespace {

namespace fs = std::filesystem;

std::string Failure(const std::string &path, int error) { return path + ": " + std::strerror(error); }

// Writes bytes to a new file at path; 0 or the errno of the failure.
int WriteNew(const std::string &path, const std::vector<uint8_t> &bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return error;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(path.c_str());
    return error;
  }
  return 0;
}

// A name beside path that nothing else uses.
std::string Beside(const std::string &path, const char *what) {
  return path + "." + what + "-" + std::to_string(::getpid());
}

}  // namespace

std::string WriteOutputSet(const std::vector<OutputFile> &files) {
  struct Slot {
    std::string target, temporary, backup;
    bool hadOld = false, replaced = false;
  };
  std::vector<Slot> slots;
  auto removeTemporaries = [&]() {
    for (const Slot &s : slots)
      if (!s.replaced) ::unlink(s.temporary.c_str());
  };

  // Where a path leads once its links are followed: two spellings of one file, or one
  // file reached through a linked folder, are the same target.
  auto resolved = [](const std::string &path) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(path, ec);
    return ec ? fs::path(path).lexically_normal() : real;
  };
  for (const OutputFile &file : files) {
    // Two copies of one file would share a temporary, and swapping the second in would
    // move the first aside in place of the old file: refuse before anything is written.
    for (const Slot &s : slots) {
      if (resolved(s.target) == resolved(file.path)) {
        removeTemporaries();
        return file.path + ": named twice in the set";
      }
    }
    fs::path parent = fs::path(file.path).parent_path();
    std::error_code ec;
    if (!parent.empty()) fs::create_directories(parent, ec);
    if (ec) {
      removeTemporaries();
      return parent.string() + ": " + ec.message();
    }
    // A target that is not a regular file is never replaced: renaming over a directory
    // fails anyway, and over a link or device it would do what nobody asked.
    struct stat st {};
    bool exists = ::lstat(file.path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
      removeTemporaries();
      return Failure(file.path, EISDIR);
    }
    if (exists && !S_ISREG(st.st_mode)) {
      removeTemporaries();
      return file.path + ": is not a regular file";
    }
    Slot slot{file.path, Beside(file.path, "tmp"), Beside(file.path, "old"), exists, false};
    // The failure names the file asked for: the temporary beside it is ours, not the
    // user's (a folder that refuses it refuses the file).
    if (int error = WriteNew(slot.temporary, file.bytes); error != 0) {
      removeTemporaries();
      return Failure(file.path, error);
    }
    slots.push_back(std::move(slot));
  }

  // Every new file is complete; now swap them in, keeping the old ones until all are in.
  std::string failure;
  for (Slot &s : slots) {
    if (s.hadOld && ::rename(s.target.c_str(), s.backup.c_str()) != 0) {
      failure = Failure(s.target, errno);
      s.hadOld = false;  // still in place, untouched
      break;
    }
    if (::rename(s.temporary.c_str(), s.target.c_str()) != 0) {
      failure = Failure(s.target, errno);
      if (s.hadOld) ::rename(s.backup.c_str(), s.target.c_str());
      s.hadOld = false;
      break;
    }
    s.replaced = true;
  }
  if (failure.empty()) {
    for (const Slot &s : slots)
      if (s.hadOld) ::unlink(s.backup.c_str());
    return {};
  }
  for (Slot &s : slots) {
    if (s.replaced) {
      ::unlink(s.target.c_str());
      if (s.hadOld) ::rename(s.backup.c_str(), s.target.c_str());
    } else {
      ::unlink(s.temporary.c_str());
    }
  }
  return failure;
}

}  // namespace vesk::host
