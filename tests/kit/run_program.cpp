/*
 * Starts programs as child processes with fork and execve, and runs one to its end while feeding
 * its input and collecting its output. The run goes through three pipes served by a single poll
 * loop, so a child that fills one output while input is still being written cannot block both
 * sides. One deadline covers the loop and the wait for the exit status that follows it.
 */
#include "tests/kit/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace torvane::testkit {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// A child that closed its input before reading it all must not end the test
// with SIGPIPE: the signal is held around the write and a pending one taken
// back, so the write just fails with EPIPE.
ssize_t WriteHoldingSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_signal, old;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  ssize_t n = ::write(fd, data, size);
  // The calls below may overwrite errno, and the caller tells EAGAIN from a real failure by it.
  const int saved = errno;
  if (n < 0 && saved == EPIPE) {
    // A zero timeout makes sigtimedwait take a pending signal or return at once.
    const timespec now{0, 0};
    (void)sigtimedwait(&pipe_signal, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

// Exit code, or 128 + signal.
int StatusOf(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

}  // namespace

std::vector<std::string> ThisEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

pid_t SpawnChild(const std::vector<std::string>& args, const std::vector<std::string>& env, ChildStdio stdio,
                 const char* cwd) {
  // Both arrays are built before the fork because allocating is not async-signal-safe. They only
  // borrow the strings of args and env, and the nullptr at the end is what execve stops at.
  std::vector<char*> argv, envp;
  for (const auto& s : args) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  for (const auto& s : env) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that.
    if (::getppid() != parent) ::_exit(126);
    ::dup2(stdio.in, 0);
    ::dup2(stdio.out, 1);
    ::dup2(stdio.err, 2);
    if (cwd && ::chdir(cwd) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

RunResult RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::string& input, std::chrono::seconds bound) {
  RunResult res;
  int in[2], out[2], err[2];
  // Close-on-exec drops the child's spare pipe ends at execve, while the dup2 copies on 0 to 2
  // stay open. Otherwise the child would hold a writer to its own input and never see its end.
  if (::pipe2(in, O_CLOEXEC) != 0) return res;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    for (int fd : in) ::close(fd);
    return res;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return res;
  }
  const pid_t pid = SpawnChild(args, env, {in[0], out[1], err[1]});
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    for (int fd : {in[1], out[0], err[0]}) ::close(fd);
    return res;
  }
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  size_t written = 0;
  int to_child = in[1];
  if (input.empty()) {
    ::close(to_child);
    to_child = -1;
  }
  bool out_open = true, err_open = true;
  const auto deadline = Clock::now() + bound;
  while ((out_open || err_open) && Clock::now() < deadline) {
    // poll skips negative descriptors, so a finished stream stays in its slot without waking the
    // loop.
    pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}, {to_child, POLLOUT, 0}};
    if (::poll(fds, 3, 50) < 0 && errno != EINTR) break;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0)
        (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(n));
      else
        (i == 0 ? out_open : err_open) = false;
    }
    if (to_child >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = WriteHoldingSigpipe(to_child, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A write error other than EAGAIN, such as EPIPE, counts the rest of the input as written,
      // so the pipe is closed below and output is still collected.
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
      // A program ended by SIGKILL (9) reports 128 + 9 = 137.
      res.exit = StatusOf(st);
      return res;
    }
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &st, 0);
  return res;
}

}  // namespace torvane::testkit
