/*
 * Receives syslog over UDP and TCP and hands it to the log store in batches. One thread per socket
 * ties messages to a node by the sender's address and puts them in a bounded queue; a single
 * writer thread parses and stores them. `mu_` guards the queue, the counters and the drop
 * warnings, but is not held while parsing or storing, so a slow store fills the queue instead of
 * blocking the readers. Stop ends the readers first and the writer last, so queued messages still
 * reach the store.
 */
#include "host/syslog_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include "host/host_port.hpp"
#include "host/platform.hpp"
#include "host/syslog_parse.hpp"
#include "utils/format.hpp"
#include "utils/thread_name.hpp"

namespace host {

using quor::Err;
using torvane::util::Errorf;

namespace {

// The address text of a peer; IPv4-mapped IPv6 addresses read as IPv4.
std::string PeerAddress(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    // An IPv6 socket can report IPv4 peers in mapped form; the last 4 of the 16 bytes, from index
    // 12, are the IPv4 address. Without this the peer's text would not match a node's plain IPv4
    // address.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
    else inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Asks the socket and not the options, so a configured port 0 shows as the port the system picked.
std::string LocalAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  std::string host = PeerAddress(ss);
  int port = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                     : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  // Brackets keep an IPv6 address's colons apart from the one before the port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

quor::Result<int> Bind(const std::string& address, int type, const char* what) {
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) return Errorf("syslog %s: bad address %q", what, address);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // With AI_PASSIVE a null host means the wildcard address. Only the first result is used.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Errorf("syslog %s %s: %s", what, address, gai_strerror(rc));
  int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, res->ai_protocol);
  Err err;
  if (fd < 0) {
    err = Errorf("syslog %s %s: socket: %s", what, address, std::strerror(errno));
  } else {
    int one = 1;
    // Lets a restarted host bind its TCP port while old connections linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, res->ai_addr, res->ai_addrlen) != 0)
      err = Errorf("syslog %s %s: bind: %s", what, address, std::strerror(errno));
    else if (type == SOCK_STREAM && listen(fd, 64) != 0)
      err = Errorf("syslog %s %s: listen: %s", what, address, std::strerror(errno));
  }
  freeaddrinfo(res);
  if (err) {
    if (fd >= 0) close(fd);
    return err;
  }
  if (type == SOCK_DGRAM) {
    int size = 4 << 20;  // room for bursts between two reads
    // The system may grant less than these 4,194,304 bytes; the result is ignored because a
    // smaller buffer still receives.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  return fd;
}

// The steady clock keeps idle times and warning intervals right when the wall clock is changed.
int64_t NowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

SyslogListener::SyslogListener(std::shared_ptr<LogStore> store, SyslogOptions options)
    : store_(std::move(store)), options_(std::move(options)) {}

quor::Result<std::unique_ptr<SyslogListener>> SyslogListener::Start(std::shared_ptr<LogStore> store,
                                                                    SyslogOptions options) {
  if (!store) return Errorf("syslog: no log store");
  if (!options.resolve) return Errorf("syslog: no sender resolver");
  // A capacity of 0 would drop every message, and a batch of 0 would leave the writer looping
  // without taking anything.
  if (options.queue_capacity == 0) options.queue_capacity = 1;
  if (options.batch == 0) options.batch = 1;
  std::unique_ptr<SyslogListener> l(new SyslogListener(std::move(store), std::move(options)));
  if (pipe2(l->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return Errorf("syslog: pipe: %s", std::strerror(errno));
  if (!l->options_.udp.empty()) {
    auto fd = Bind(l->options_.udp, SOCK_DGRAM, "udp");
    if (!fd.ok()) return fd.error();  // the destructor closes what was opened
    l->udp_fd_ = *fd;
    l->udp_addr_ = LocalAddress(l->udp_fd_);
  }
  if (!l->options_.tcp.empty()) {
    auto fd = Bind(l->options_.tcp, SOCK_STREAM, "tcp");
    if (!fd.ok()) return fd.error();
    l->tcp_fd_ = *fd;
    l->tcp_addr_ = LocalAddress(l->tcp_fd_);
  }
  // Threads start only after the sockets are bound, so a failed Start has none to join. Their
  // plain pointer stays valid because the destructor joins them before the members go.
  l->writer_ = std::thread([p = l.get()] { p->WriterLoop(); });
  if (l->udp_fd_ >= 0) l->udp_ = std::thread([p = l.get()] { p->UdpLoop(); });
  if (l->tcp_fd_ >= 0) l->tcp_ = std::thread([p = l.get()] { p->TcpLoop(); });
  return l;
}

SyslogListener::~SyslogListener() {
  // The threads must be gone before the descriptors close, or a loop could poll a number that the
  // system has given to another file.
  Stop();
  for (int fd : {udp_fd_, tcp_fd_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
}

void SyslogListener::Stop() {
  std::call_once(stopped_, [this] {
    stopping_.store(true);
    // The loops never read this byte, so the pipe stays readable and one write wakes both.
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    if (udp_.joinable()) udp_.join();
    if (tcp_.joinable()) tcp_.join();
    {
      // Taking the lock keeps the notice from falling between the writer's check of `stopping_`
      // and its sleep, where it would be lost.
      std::lock_guard lock(mu_);
      ready_.notify_all();
    }
    if (writer_.joinable()) writer_.join();
  });
}

void SyslogListener::Warn(const std::string& line) const {
  if (options_.log) options_.log->Warn(line);
}

// Called with `mu_` held. At most one line is logged per second and kind of drop: of 500 drops in
// one second the first is logged, the other 499 wait in `pending`, and the next drop in a later
// second reports 500.
void SyslogListener::WarnDrop(DropWarning& w, const std::string& what) {
  ++w.pending;
  int64_t now = NowSec();
  if (now == w.last_sec) return;
  w.last_sec = now;
  Warn(torvane::util::Sprintf("[syslog] dropped %d messages %s", w.pending, what));
  w.pending = 0;
}

SyslogStats SyslogListener::Stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void SyslogListener::Flush() {
  std::unique_lock lock(mu_);
  // An empty queue is not enough: `writing_` covers the batch already taken out but not yet
  // stored.
  drained_.wait(lock, [this] { return (queue_.empty() && !writing_) || !writer_.joinable(); });
}

bool SyslogListener::Offer(const std::string& sender_address, std::string_view message) {
  // The resolver runs before `mu_` is taken, so a slow lookup does not hold up the writer.
  auto sender = options_.resolve(sender_address);
  if (!sender) {
    std::lock_guard lock(mu_);
    ++stats_.dropped_unknown;
    WarnDrop(unknown_warning_, "from " + sender_address + ", which is no node's address");
    return false;
  }
  return Enqueue(*sender, message);
}

// Never waits for room: a message that does not fit is dropped and the queued ones stay.
// `received` counts it too, but not messages from unknown senders.
bool SyslogListener::Enqueue(const SyslogSender& sender, std::string_view message) {
  std::lock_guard lock(mu_);
  ++stats_.received;
  // Either limit is enough to drop. With 900 bytes queued and a limit of 1000, a message of 100
  // bytes still fits and one of 101 does not.
  if (queue_.size() >= options_.queue_capacity || queued_bytes_ + message.size() > options_.queue_bytes) {
    ++stats_.dropped_full;
    WarnDrop(full_warning_, torvane::util::Sprintf("with the queue full (%d messages, %d bytes)", queue_.size(),
                                                   queued_bytes_));
    return false;
  }
  queued_bytes_ += message.size();
  queue_.push_back({sender, std::string(message), quor::Time::Now()});
  // The single writer sleeps only on an empty queue, so only the first message has to wake it.
  if (queue_.size() == 1) ready_.notify_one();
  return true;
}

void SyslogListener::WriterLoop() {
  torvane::util::NameThisThread("tv-syslog-write");
  std::vector<Pending> batch;
  std::vector<StoredLogRecord> records;
  while (true) {
    {
      std::unique_lock lock(mu_);
      // Reached after each batch too, which is how Flush learns that the last one is done.
      writing_ = false;
      if (queue_.empty()) drained_.notify_all();
      ready_.wait(lock, [this] { return !queue_.empty() || stopping_.load(); });
      if (queue_.empty()) break;  // stopping, and everything is stored
      batch.clear();
      // With a batch size of 100, 250 queued messages leave in rounds of 100, 100 and 50.
      while (!queue_.empty() && batch.size() < options_.batch) {
        queued_bytes_ -= queue_.front().text.size();
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      writing_ = true;
    }
    records.clear();
    for (auto& p : batch) {
      auto msg = syslog::Parse(p.text, p.received);
      records.push_back({p.sender.root_id, "syslog", syslog::ToRecord(msg, p.sender.node_id, p.sender.root_id, p.received)});
    }
    Err e = store_->Append(records);
    std::lock_guard lock(mu_);
    if (e) {
      stats_.store_failures += records.size();
      // WarnDrop adds one itself, so a failed batch of 40 adds 39 here and is reported as 40. The
      // batch is never empty, so the subtraction cannot wrap.
      store_warning_.pending += records.size() - 1;
      WarnDrop(store_warning_, torvane::util::Sprintf("that could not be stored: %v", e));
    } else {
      stats_.stored += records.size();
    }
  }
  std::lock_guard lock(mu_);
  writing_ = false;
  drained_.notify_all();
}

void SyslogListener::UdpLoop() {
  torvane::util::NameThisThread("tv-syslog-udp");
  std::vector<char> buf(syslog::kMaxMessageBytes + 1);
  pollfd fds[2] = {{udp_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  while (!stopping_.load()) {
    // The timeout of one second brings the loop back to `stopping_` even without traffic.
    if (poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) continue;
    // Drain what is there before polling again.
    for (int i = 0; i < 256; ++i) {
      // The limit of 256 reads returns the loop to the wake pipe even when datagrams keep coming.
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      // MSG_TRUNC makes the result the datagram's full length even when the buffer held less, so
      // the size check below sees the true size and no cut message passes as whole.
      ssize_t n = recvfrom(udp_fd_, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      if (static_cast<size_t>(n) > syslog::kMaxMessageBytes) {
        std::lock_guard lock(mu_);
        ++stats_.dropped_oversized;
        continue;
      }
      Offer(PeerAddress(from), std::string_view(buf.data(), static_cast<size_t>(n)));
    }
  }
}

// One thread serves all connections. Each round polls the wake pipe, the listening socket and the
// open connections, accepts at most one peer, then reads at most 64 KiB from each ready
// connection, so a busy peer cannot starve the others.
void SyslogListener::TcpLoop() {
  torvane::util::NameThisThread("tv-syslog-tcp");
  // The sender is resolved once, when the connection is accepted.
  struct Conn {
    SyslogSender sender;
    syslog::StreamFramer framer;
    int64_t last = 0;
    uint64_t oversized_seen = 0;
  };
  std::map<int, Conn> conns;
  std::vector<char> buf(64 * 1024);
  auto drop = [&](int fd) {
    close(fd);
    conns.erase(fd);
  };
  while (!stopping_.load()) {
    // Built anew each round, as `conns` changes; the connections start at index 2.
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {tcp_fd_, POLLIN, 0}};
    for (const auto& [fd, c] : conns) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    int64_t now = NowSec();
    if (fds[1].revents & POLLIN) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      // Further waiting peers make the next poll return at once. The socket does not block, so a
      // peer that left since the poll cannot hang the loop.
      int fd = accept4(tcp_fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        std::string peer = PeerAddress(from);
        std::optional<SyslogSender> sender;
        if (conns.size() >= options_.max_connections) {
          Warn(torvane::util::Sprintf("[syslog] %d connections open: refused %s", conns.size(), peer));
          close(fd);
        } else if (!(sender = options_.resolve(peer))) {
          // No node has this address: nothing it sends is kept, so it is not read.
          {
            std::lock_guard lock(mu_);
            ++stats_.dropped_unknown;
          }
          close(fd);
        } else {
          // Not among this round's `fds`, so it is first read in the next round.
          conns[fd] = Conn{std::move(*sender), syslog::StreamFramer(), now, 0};
        }
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      int fd = fds[i].fd;
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      Conn& c = it->second;
      // A hangup or error is read as well: data still waiting comes out first, then recv returns 0
      // or fails and the connection is dropped.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          drop(fd);
          continue;
        }
        if (n > 0) {
          c.last = now;
          // One read may hold several messages or part of one; the framer keeps its state in the
          // connection between reads. Enqueue locks `mu_` itself, so it must not be held here.
          c.framer.Feed(std::string_view(buf.data(), static_cast<size_t>(n)),
                        [&](std::string_view msg) { Enqueue(c.sender, msg); });
          if (c.framer.oversized() != c.oversized_seen) {
            std::lock_guard lock(mu_);
            // The framer's count is a running total, so only the growth is added: from 2 seen to 5
            // now adds 3.
            stats_.dropped_oversized += c.framer.oversized() - c.oversized_seen;
            c.oversized_seen = c.framer.oversized();
          }
        }
      } else if (options_.idle_seconds > 0 && now - c.last > options_.idle_seconds) {
        // With a limit of 300, a connection closes once more than 300 seconds have passed since
        // its last bytes; 0 turns this off.
        drop(fd);
      }
    }
  }
  for (const auto& [fd, c] : conns) close(fd);
}

quor::Result<std::unique_ptr<SyslogListener>> StartSyslog(StandInPlatform& platform, const std::string& udp,
                                                          const std::string& tcp,
                                                          std::shared_ptr<quor::QuorLogger> log) {
  SyslogOptions o;
  o.udp = udp;
  o.tcp = tcp;
  o.log = log;
  // Holds the platform by reference and is called from the listener's threads, so the platform
  // must outlive the listener.
  o.resolve = [&platform](const std::string& address) -> std::optional<SyslogSender> {
    auto n = platform.NodeOfAddress(address);
    if (!n) return std::nullopt;
    return SyslogSender{n->first, n->second};
  };
  auto l = SyslogListener::Start(platform.log_store(), std::move(o));
  if (!l.ok()) return l.error();
  if (log) {
    // An empty address means that this transport was not opened.
    if (!(*l)->UdpAddress().empty()) log->Info("torvane-host: syslog on udp " + (*l)->UdpAddress());
    if (!(*l)->TcpAddress().empty()) log->Info("torvane-host: syslog on tcp " + (*l)->TcpAddress());
  }
  return l;
}

}  // namespace host
