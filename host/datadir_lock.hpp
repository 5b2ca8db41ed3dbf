// One data directory serves one host. Two hosts on the same SQLite file and
// key would each believe their own memory and lose each other's writes, so a
// host holds an exclusive lock on a file in its data directory for as long as
// it runs; the lock ends with the process, however it ends.
#pragma once

#include <string>

#include "hostapi/error.hpp"

namespace host {

class DataDirLock {
 public:
  // Takes the lock on `dir`/torvane.lock and writes this process's id into
  // it. Held by another host: an error that names the holder's pid.
  static quor::Result<DataDirLock> Acquire(const std::string& dir);

  DataDirLock(DataDirLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  DataDirLock& operator=(DataDirLock&&) = delete;
  DataDirLock(const DataDirLock&) = delete;
  ~DataDirLock();

  const std::string& path() const { return path_; }

 private:
  DataDirLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace host
