/*
 * Carries one line each way over a Unix stream socket. A client joins the data directory and
 * socket name, connects, sends its line with WriteAll and waits in ReadLine; the descriptor
 * belongs to the caller, who must close it. Failures come back as error values.
 */
#include "host/control_protocol.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/format.hpp"
#include "utils/sys_error.hpp"

namespace host::control {

using torvane::util::Errorf;
using torvane::util::ErrnoText;

std::string SocketPath(const std::string& data_dir) {
  if (data_dir.empty()) return kSocketName;
  return data_dir.back() == '/' ? data_dir + kSocketName : data_dir + "/" + kSocketName;
}

quor::Result<std::string> ReadLine(int fd, size_t limit) {
  std::string line;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // With a receive time-out set on the socket, its expiry shows up as this error.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Errorf("read: timed out");
      return Errorf("read: %s", ErrnoText(errno));
    }
    if (n == 0) return Errorf("read: the line ended before its line feed");
    const char* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<size_t>(n)));
    size_t take = nl ? static_cast<size_t>(nl - buf) : static_cast<size_t>(n);
    // Checked before appending, so the line never outgrows the limit; exactly `limit` bytes still
    // pass.
    if (line.size() + take > limit) return Errorf("read: the line is longer than %d bytes", limit);
    line.append(buf, take);
    if (nl) return line;
  }
}

quor::Err WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a fatal SIGPIPE. A send may take
    // only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Errorf("write: timed out");
      return Errorf("write: %s", ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

quor::Result<int> ConnectUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, leaving room for the final zero byte.
  if (path.size() >= sizeof addr.sun_path)
    return Errorf("dial unix %s: the path is longer than %d bytes", path, sizeof addr.sun_path - 1);
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("dial unix %s: socket: %s", path, ErrnoText(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Errorf("dial unix %s: connect: %s", path, ErrnoText(e));
  }
  return fd;
}

}  // namespace host::control
