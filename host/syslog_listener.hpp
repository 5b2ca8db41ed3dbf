// The host's system-log receiver: nodes forward their syslog here over UDP
// (one message per datagram) and TCP (RFC 6587 framing). The sender's
// address names the node; messages from other addresses are dropped. Readers
// only frame and queue; one writer parses and stores in batches, so a flood
// never reaches the controller: the queue is bounded in messages and bytes
// and drops (with a Warn at most once a second) when full, and every message
// is at most 64 KiB.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/log_store.hpp"
#include "hostapi/logger.hpp"

namespace host {

struct SyslogSender {
  std::string node_id, root_id;
};

struct SyslogOptions {
  std::string udp;  // "host:port" to listen on; "" for none
  std::string tcp;  // "host:port"; "" for none
  size_t queue_capacity = 65536;  // messages waiting to be stored
  size_t queue_bytes = 64 << 20;  // and their bytes: a flood of long messages stays within this
  size_t batch = 1024;            // messages per transaction
  size_t max_connections = 64;    // open TCP connections; more are refused
  int idle_seconds = 300;         // a TCP connection silent this long is closed
  // The node of a sender address ("127.0.0.1", "::1"); none for an unknown one.
  // Asked per datagram and once per TCP connection, whose node then stays.
  std::function<std::optional<SyslogSender>(const std::string& address)> resolve;
  std::shared_ptr<quor::QuorLogger> log;  // may be empty
};

struct SyslogStats {
  uint64_t received = 0;  // messages framed from known senders
  uint64_t stored = 0;
  uint64_t dropped_full = 0;     // queue full
  uint64_t dropped_unknown = 0;  // sender is no node
  uint64_t dropped_oversized = 0;
  uint64_t store_failures = 0;  // messages lost to a failed write
};

class SyslogListener {
 public:
  // Binds the listeners and starts the threads; an address that cannot be
  // bound is an error and nothing is left running.
  static quor::Result<std::unique_ptr<SyslogListener>> Start(std::shared_ptr<LogStore> store, SyslogOptions options);
  ~SyslogListener();  // stops: readers end, the writer stores what is queued

  void Stop();
  // The bound addresses ("127.0.0.1:5514"); empty when that listener is off.
  std::string UdpAddress() const { return udp_addr_; }
  std::string TcpAddress() const { return tcp_addr_; }
  SyslogStats Stats() const;
  // Waits until everything queued so far is stored (tests and benchmarks).
  void Flush();

  // Queues one message from the node of a sender address, as a datagram does
  // (benchmarks and tests too); false when it was dropped.
  bool Offer(const std::string& sender_address, std::string_view message);

 private:
  struct Pending {
    SyslogSender sender;
    std::string text;
    quor::Time received;
  };

  SyslogListener(std::shared_ptr<LogStore> store, SyslogOptions options);
  // Queues a message of a known sender (a TCP connection's, resolved once).
  bool Enqueue(const SyslogSender& sender, std::string_view message);
  void UdpLoop();
  void TcpLoop();
  void WriterLoop();
  void Warn(const std::string& line) const;

  std::shared_ptr<LogStore> store_;
  SyslogOptions options_;
  int udp_fd_ = -1, tcp_fd_ = -1;
  int wake_[2] = {-1, -1};  // a pipe that ends the readers' polls
  std::string udp_addr_, tcp_addr_;
  std::thread udp_, tcp_, writer_;
  std::atomic<bool> stopping_{false};
  std::once_flag stopped_;

  mutable std::mutex mu_;
  std::condition_variable ready_, drained_;
  std::deque<Pending> queue_;
  size_t queued_bytes_ = 0;
  bool writing_ = false;
  SyslogStats stats_;
  // Drops of one kind are told at most once a second, with their count.
  struct DropWarning {
    int64_t last_sec = 0;
    uint64_t pending = 0;
  };
  void WarnDrop(DropWarning& w, const std::string& what);  // mu_ held
  DropWarning full_warning_, unknown_warning_, store_warning_;
};

class StandInPlatform;

// The listener over the platform's log store, senders named by the seed's
// node addresses; logs the bound addresses ("torvane-host: syslog on udp ...").
quor::Result<std::unique_ptr<SyslogListener>> StartSyslog(StandInPlatform& platform, const std::string& udp,
                                                          const std::string& tcp,
                                                          std::shared_ptr<quor::QuorLogger> log);

}  // namespace host
