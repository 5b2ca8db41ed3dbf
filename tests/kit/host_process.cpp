/*
 * Starts programs with fork and execve and follows them by polling against steady-clock deadlines.
 * HostProcess sends the child's output to a log file; the wait methods reread that file and call
 * Reap between reads to notice an early exit. Reap is the one place where a HostProcess child is
 * collected, and it clears pid_, which the other methods take to mean that nothing is running.
 * RunProgram keeps no such state: it feeds and drains pipes in one loop, then collects the exit
 * status itself.
 */
#include "tests/kit/host_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>

extern char** environ;

namespace tests::kit {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a log may be polled before it exists.
// Reading to the end, not by size, also suits /proc files, which report a size of 0.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives two digits per byte: 0xA7 becomes "a7", and RandomHex(6) is 12 characters long.
std::string RandomHex(size_t bytes) {
  std::random_device rd;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    unsigned v = rd() & 0xFF;
    out += kHex[v >> 4];
    out += kHex[v & 0xF];
  }
  return out;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // The port in `a` is still 0 here, which makes the kernel choose a free one; getsockname reads
  // the choice back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::vector<std::string> CleanEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    // The "=" is part of each prefix, so a longer variable name that merely begins the same way is
    // kept.
    if (kv.starts_with("TORVANE_ADMIN_PASSWORD=") || kv.starts_with("TORVANE_IDENTITY_KEY=") ||
        kv.starts_with("QUOR_PPROF_PORT=") || kv.starts_with("VORL_LINK_LIST="))
      continue;
    env.emplace_back(kv);
  }
  return env;
}

namespace {

// Holds the null-terminated pointer arrays that execve wants. They point into the caller's
// strings, so both vectors must outlive this object. It is built before fork, because the child
// must not allocate memory.
struct Argv {
  std::vector<char*> argv, envp;
  Argv(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
};

// Exit code, or 128 + signal.
int StatusOf(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

}  // namespace

bool HostProcess::Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& cwd,
                        const fs::path& log, std::string* why) {
  log_ = log;
  Argv a(args, env);
  // Truncating keeps a restart on the same path from finding the ready line of the previous run.
  // The close-on-exec flag does not carry over to the dup2 copies, so the child keeps only
  // descriptors 0 to 2 of these.
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0) {
    *why = "cannot open the host's log file or /dev/null";
    if (out >= 0) ::close(out);
    if (in >= 0) ::close(in);
    return false;
  }
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The host dies with this test.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come; the changed parent
    // id reveals that.
    if (::getppid() != parent) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(a.argv[0], a.argv.data(), a.envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(in);
  if (pid < 0) {
    *why = "fork failed";
    return false;
  }
  pid_ = pid;
  return true;
}

int HostProcess::WaitForHttpPort(bool* exited) {
  static const std::regex kReady("web handler on http://127\\.0\\.0\\.1:([0-9]+)/manager");
  *exited = false;
  const auto deadline = Clock::now() + kHostStartBound;
  while (Clock::now() < deadline) {
    std::smatch m;
    std::string text = Log();
    // The log is checked before the exit, so a host that announced its port and then ended still
    // yields the port.
    if (std::regex_search(text, m, kReady)) return std::stoi(m[1]);
    if (Reap(false)) {
      *exited = true;
      return 0;
    }
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

bool HostProcess::WaitForLog(const std::string& text) {
  const auto deadline = Clock::now() + kHostStartBound;
  while (Clock::now() < deadline) {
    if (Log().find(text) != std::string::npos) return true;
    if (Reap(false)) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int HostProcess::Stop() {
  if (pid_ <= 0) return status_;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + kHostStopBound;
  while (Clock::now() < deadline) {
    if (Reap(false)) return status_;
    std::this_thread::sleep_for(20ms);
  }
  // Past the bound the answer is -1, not the 137 (128 + SIGKILL) that Reap stores, so a forced end
  // cannot pass for the host's own exit.
  Kill();
  return -1;
}

void HostProcess::Kill() {
  // This guard is vital: once reaped, pid_ is -1, and kill(-1, ...) would signal every process
  // this user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  Reap(true);
}

std::string HostProcess::Log() const { return log_.empty() ? std::string() : ReadFile(log_); }

bool HostProcess::Reap(bool block) {
  if (pid_ <= 0) return true;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  // Zero means the child is still running. A waitpid error counts as ended and leaves status_ as
  // it was.
  if (r == 0) return false;
  if (r == pid_) status_ = StatusOf(st);
  pid_ = -1;
  return true;
}

RunResult RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::string& input, std::chrono::seconds bound) {
  RunResult res;
  Argv a(args, env);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return res;
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return res;
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(a.argv[0], a.argv.data(), a.envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    for (int fd : {in[1], out[0], err[0]}) ::close(fd);
    return res;
  }
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  // Input is written without blocking, in turn with the reads. A blocking write could deadlock
  // with a child that is itself stuck on a full output pipe. With 100000 bytes, a first write may
  // take 65536, and the other 34464 follow when poll reports room.
  size_t written = 0;
  int to_child = in[1];
  // With no input the pipe is closed at once, so a child that reads its input sees the end instead
  // of waiting.
  if (input.empty()) {
    ::close(to_child);
    to_child = -1;
  }
  bool out_open = true, err_open = true;
  const auto deadline = Clock::now() + bound;
  // Ends when both outputs reach their end, not when the child exits; a descendant that inherited
  // an output keeps the loop going until the deadline.
  while ((out_open || err_open) && Clock::now() < deadline) {
    // poll skips negative descriptors, so a closed stream needs no special case. The 50 ms limit
    // brings the loop back to its deadline check.
    pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}, {to_child, POLLOUT, 0}};
    if (::poll(fds, 3, 50) < 0 && errno != EINTR) break;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      // A hang-up can arrive with data still in the pipe, so it also leads to a read; only a read
      // that returns nothing closes the stream.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0)
        (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(n));
      else
        (i == 0 ? out_open : err_open) = false;
    }
    if (to_child >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(to_child, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A write error other than a full pipe gives up the rest by counting it as written, which
      // makes the next check close the pipe.
      if (n < 0 && errno != EAGAIN) written = input.size();
      if (written == input.size()) {
        ::close(to_child);
        to_child = -1;
      }
    }
  }
  if (to_child >= 0) ::close(to_child);
  ::close(out[0]);
  ::close(err[0]);
  int st = 0;
  if (out_open || err_open) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    return res;  // exit stays -1: it did not end in time
  }
  // Both outputs closed: the program has ended or is about to.
  while (Clock::now() < deadline) {
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      res.exit = StatusOf(st);
      return res;
    }
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &st, 0);
  return res;
}

}  // namespace tests::kit
