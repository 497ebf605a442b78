#include "host/files/file-reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vesk::host {
namespace {

bool Fail(std::string *error, const std::string &cause) {
  if (error != nullptr) *error = cause;
  return false;
}

// Appends the file's bytes to *out; the container is std::string or std::vector<uint8_t>.
template <typename Bytes>
bool ReadRegularFile(const std::string &path, Bytes *out, std::string *error, uint64_t maxSize) {
  out->clear();
  // Non-blocking, so that opening a FIFO with no writer returns at once; the mode check
  // below then refuses it. A regular file reads the same either way.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(error, std::strerror(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  struct stat info {};
  if (::fstat(fd, &info) != 0) return Fail(error, std::strerror(errno));
  // A directory has the system's own word; anything else that is not a regular file
  // (FIFO, socket, device) has none.
  if (S_ISDIR(info.st_mode)) return Fail(error, std::strerror(EISDIR));
  if (!S_ISREG(info.st_mode)) return Fail(error, "not a regular file");
  const std::string tooLarge = "larger than " + std::to_string(maxSize) + " bytes";
  if (static_cast<uint64_t>(info.st_size) > maxSize) return Fail(error, tooLarge);

  out->reserve(static_cast<size_t>(info.st_size));
  char chunk[64 * 1024];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      int cause = errno;
      out->clear();
      return Fail(error, std::strerror(cause));
    }
    if (got == 0) return true;
    // The file may grow while it is read.
    if (static_cast<uint64_t>(got) > maxSize - out->size()) {
      out->clear();
      return Fail(error, tooLarge);
    }
    out->insert(out->end(), chunk, chunk + got);
  }
}

}  // namespace

bool ReadFileBytes(const std::string &path, std::vector<uint8_t> *bytes, std::string *error, uint64_t maxSize) {
  return ReadRegularFile(path, bytes, error, maxSize);
}

bool ReadFileText(const std::string &path, std::string *text, std::string *error, uint64_t maxSize) {
  return ReadRegularFile(path, text, error, maxSize);
}

}  // namespace vesk::host
