/*
 * Opens the path, uses fstat to let only regular files through, then reads to end of file in
 * chunks. Each failure stores its cause in the result's error string, which is what ok() tests,
 * and the descriptor is closed on every path after a successful open.
 */
#include "host/core/file-reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vesk::host {

namespace {

std::string KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return std::strerror(EISDIR);
  if (S_ISFIFO(mode)) return "is a FIFO, not a regular file";
  if (S_ISSOCK(mode)) return "is a socket, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a regular file";
  return "is not a regular file";
}

}  // namespace

FileContents ReadRegularFile(const std::string &path) {
  FileContents result;
  if (path.empty()) {
    result.error = std::strerror(ENOENT);
    return result;
  }
  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer before fstat can
  // tell what it is.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    result.error = std::strerror(errno);
    return result;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    result.error = std::strerror(errno);
    ::close(fd);
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    result.error = KindOf(st.st_mode);
    ::close(fd);
    return result;
  }
  // The size is only a hint for reserving; the loop reads until read returns 0, so a file that
  // grows or reports size 0 is still read whole.
  if (st.st_size > 0) result.bytes.reserve(static_cast<size_t>(st.st_size));
  uint8_t chunk[65536];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.error = std::strerror(errno);
      // Drop the partial data so that a failed result carries no bytes.
      result.bytes.clear();
      break;
    }
    if (n == 0) break;
    result.bytes.insert(result.bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  return result;
}

}  // namespace vesk::host
