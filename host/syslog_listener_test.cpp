// The syslog receiver on loopback: UDP datagrams and a TCP stream from a
// node's address land in the log store; unknown senders and a full queue are dropped and counted, never blocking the sender.
#include "host/syslog_listener.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

namespace host {
namespace {

using namespace std::chrono_literals;

quor::LogQuery NodeQuery(const std::string& node) {
  quor::LogQuery q;
  q.RootID = "r1";
  q.NodeIDs = {node};
  return q;
}

int Connect(const std::string& address, int type) {
  auto colon = address.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &a.sin_addr);
  int fd = socket(AF_INET, type, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class ListenerTest : public ::testing::Test {
 protected:
  void Start(SyslogOptions o) {
    auto store = LogStore::Open(":memory:");
    ASSERT_TRUE(store.ok());
    store_ = *store;
    o.resolve = [this](const std::string& addr) -> std::optional<SyslogSender> {
      ++resolved_;
      if (addr == "127.0.0.1") return SyslogSender{"n1", "r1"};
      return std::nullopt;
    };
    auto l = SyslogListener::Start(store_, std::move(o));
    ASSERT_TRUE(l.ok()) << l.error().Text();
    listener_ = std::move(l).value();
  }
  // Polls until `want` records of n1 are stored (bounded).
  int64_t WaitFor(int64_t want) {
    int64_t total = 0;
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      listener_->Flush();
      auto page = store_->List({0, 1}, NodeQuery("n1"));
      total = page.ok() ? page->Total : -1;
      if (total >= want) break;
      std::this_thread::sleep_for(10ms);
    }
    return total;
  }

  std::atomic<int> resolved_{0};  // calls of the sender resolver; outlives the listener
  std::shared_ptr<LogStore> store_;
  std::unique_ptr<SyslogListener> listener_;
};

TEST_F(ListenerTest, UdpAndTcpMessagesFromANodeAreStored) {
  SyslogOptions o;
  o.udp = "127.0.0.1:0";
  o.tcp = "127.0.0.1:0";
  Start(o);
  ASSERT_FALSE(listener_->UdpAddress().empty());
  ASSERT_FALSE(listener_->TcpAddress().empty());

  int u = Connect(listener_->UdpAddress(), SOCK_DGRAM);
  ASSERT_GE(u, 0);
  const std::string dgram = "<11>1 2026-03-01T10:00:00Z gw app 1 - - over udp";
  ASSERT_EQ(send(u, dgram.data(), dgram.size(), 0), static_cast<ssize_t>(dgram.size()));
  close(u);

  int t = Connect(listener_->TcpAddress(), SOCK_STREAM);
  ASSERT_GE(t, 0);
  const std::string stream = "<14>Mar  1 10:00:01 gw cron[9]: over tcp\n26 <14>1 - gw x - - - counted";
  ASSERT_EQ(send(t, stream.data(), stream.size(), 0), static_cast<ssize_t>(stream.size()));
  close(t);

  EXPECT_EQ(WaitFor(3), 3);
  auto page = store_->List({0, 10}, NodeQuery("n1"));
  ASSERT_TRUE(page.ok());
  std::set<std::string> messages;
  for (const auto& r : page->Records) messages.insert(r.Fields.at("message").get<std::string>());
  EXPECT_EQ(messages, (std::set<std::string>{"over udp", "over tcp", "counted"}));
  for (const auto& r : page->Records) EXPECT_EQ(r.Tags.at("nodeid"), "n1");
  auto stats = listener_->Stats();
  EXPECT_EQ(stats.stored, 3u);
  EXPECT_EQ(stats.dropped_oversized, 0u);
  // The datagram's sender is resolved, and the connection's once for both its messages.
  EXPECT_EQ(resolved_.load(), 2);
}

TEST_F(ListenerTest, UnknownSendersAndAFullQueueAreDroppedWithoutBlocking) {
  SyslogOptions o;
  o.queue_capacity = 4;
  o.batch = 2;
  Start(o);
  EXPECT_FALSE(listener_->Offer("10.1.1.1", "<13>stranger"));
  // The writer may take some at once; the queue never holds more than four.
  int accepted = 0;
  for (int i = 0; i < 1000; ++i) accepted += listener_->Offer("127.0.0.1", "<13>burst") ? 1 : 0;
  listener_->Flush();
  auto stats = listener_->Stats();
  EXPECT_EQ(stats.dropped_unknown, 1u);
  EXPECT_EQ(stats.received, 1000u);
  EXPECT_EQ(stats.stored + stats.dropped_full, 1000u);
  EXPECT_EQ(stats.stored, static_cast<uint64_t>(accepted));
  EXPECT_GT(stats.dropped_full, 0u);
  EXPECT_EQ(store_->Count(), accepted);
}

TEST_F(ListenerTest, TheQueueIsBoundedInBytesToo) {
  SyslogOptions o;
  o.queue_bytes = 50 * 1024;
  Start(o);
  // A message beyond what the queue may hold in bytes is dropped; small ones still pass.
  EXPECT_FALSE(listener_->Offer("127.0.0.1", "<13>" + std::string(60 * 1024, 'x')));
  EXPECT_TRUE(listener_->Offer("127.0.0.1", "<13>small"));
  listener_->Flush();
  auto stats = listener_->Stats();
  EXPECT_EQ(stats.dropped_full, 1u);
  EXPECT_EQ(stats.stored, 1u);
}

TEST_F(ListenerTest, StopStoresWhatIsQueued) {
  Start({});
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(listener_->Offer("127.0.0.1", "<13>queued"));
  listener_->Stop();
  EXPECT_EQ(store_->Count(), 100);
}

TEST(SyslogListenerStart, ABadAddressIsAnError) {
  auto store = LogStore::Open(":memory:");
  ASSERT_TRUE(store.ok());
  SyslogOptions o;
  o.resolve = [](const std::string&) { return std::nullopt; };
  o.udp = "no-port";
  EXPECT_FALSE(SyslogListener::Start(*store, o).ok());
}

}  // namespace
}  // namespace host
