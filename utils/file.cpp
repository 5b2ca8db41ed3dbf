/*
 * Reads a file through a raw descriptor into one growing string. Errors inside the loop are kept
 * in `err` rather than returned, so that the descriptor is closed on every path.
 */
#include "utils/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "utils/format.hpp"
#include "utils/sys_error.hpp"

namespace torvane::util {

quor::Result<std::string> ReadWholeFile(const std::string& path, size_t limit, quor::Err too_large) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path, ErrnoText(errno));
  std::string data;
  struct stat st;
  // The reported size is only a hint for reserving memory; the limit is enforced on the bytes
  // actually read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= limit &&
      static_cast<uint64_t>(st.st_size) < (uint64_t{1} << 40))
    data.reserve(static_cast<size_t>(st.st_size) + 1);
  quor::Err err;
  size_t used = 0;
  constexpr size_t kChunk = size_t{1} << 16;
  for (;;) {
    // Read straight into the buffer; it grows only when the file grew (or is no regular file).
    if (data.size() - used < kChunk) data.resize(std::max(data.capacity(), used + kChunk));
    ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Errorf("read %s: %s", path, ErrnoText(errno));
      break;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    // A file of exactly `limit` bytes passes; one more byte is an error.
    if (used > limit) {
      err = too_large ? too_large : Errorf("read %s: larger than %d bytes", path, limit);
      break;
    }
  }
  ::close(fd);
  // Cuts off the zero-filled tail that resize added but read never filled.
  data.resize(std::min(used, data.size()));
  if (err) return err;
  return data;
}

}  // namespace torvane::util
