/*
 * Opens or creates the lock file, takes a non-blocking flock on it and only then records the pid,
 * so the open descriptor kept in the returned object is the lock itself.
 */
#include "host/datadir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/format.hpp"

namespace host {

using torvane::util::Errorf;

quor::Result<DataDirLock> DataDirLock::Acquire(const std::string& dir) {
  std::string path = dir + "/torvane.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errorf("cannot open the lock file %q: %s", path, std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because the pread and close below may overwrite errno.
    int err = errno;
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    if (err != EWOULDBLOCK) return Errorf("cannot lock %q: %s", path, std::strerror(err));
    // The holder may not have written its pid yet; that reads as empty and is reported as unknown.
    std::string holder = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    return Errorf("the data directory %q is in use by another torvane-host (pid %s); one data directory serves one host",
                  dir, holder.empty() ? std::string("unknown") : holder);
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first matters when the old pid was longer: writing 77 over 12345 would otherwise
  // leave 77, a newline and then 45.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    int err = errno;
    ::close(fd);
    return Errorf("cannot write the lock file %q: %s", path, std::strerror(err));
  }
  return DataDirLock(fd, std::move(path));
}

DataDirLock::~DataDirLock() {
  // Closing ends the lock; the file stays, so that no second host races to create it.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace host
