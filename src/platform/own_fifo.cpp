#include "platform/own_fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tamboril::platform {
namespace {

// What makes `info` unfit, or "" when it is a FIFO only this user can write.
std::string unfit(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return "is a symbolic link";
  if (!S_ISFIFO(info.st_mode)) return "is not a FIFO";
  if (info.st_uid != ::geteuid()) return "belongs to another user";
  if (info.st_mode & (S_IWGRP | S_IWOTH)) return "is writable by group or others";
  return "";
}

// Opens `path` without following a final symbolic link and checks that the
// open file is still the one `named` describes and still fit.
int open_checked(const std::string& path, int access, const struct stat& named, std::string& refusal) {
  const int fd = ::open(path.c_str(), access | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    refusal = std::string("cannot be opened: ") + std::strerror(errno);
    return -1;
  }
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    refusal = std::string("cannot be examined: ") + std::strerror(errno);
  } else if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    refusal = "was replaced while it was being opened";
  } else {
    refusal = unfit(opened);
  }
  if (refusal.empty()) return fd;
  ::close(fd);
  return -1;
}

}  // namespace

OwnFifo open_own_fifo(const std::string& path) {
  OwnFifo fifo;
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) {
    fifo.refusal = errno == ENOENT ? "does not exist" : std::string("cannot be examined: ") + std::strerror(errno);
    return fifo;
  }
  fifo.refusal = unfit(named);
  if (!fifo.refusal.empty()) return fifo;
  // Non-blocking: the reading end waits for no writer, and once it is open
  // the writer end opens at once.
  const int read_fd = open_checked(path, O_RDONLY, named, fifo.refusal);
  if (read_fd < 0) return fifo;
  const int hold_fd = open_checked(path, O_WRONLY, named, fifo.refusal);
  if (hold_fd < 0) {
    ::close(read_fd);
    return fifo;
  }
  fifo.read_fd = read_fd;
  fifo.hold_fd = hold_fd;
  return fifo;
}

}  // namespace tamboril::platform
