/*
 * Stores outgoing messages as files in a private directory and keeps one-time codes in memory.
 * Issue returns the clear code to its caller, who has to deliver it; the book keeps only its HMAC,
 * under a key made of purpose, newline and address. Issue, Check and Forget take the same mutex,
 * while Purge relies on its caller holding it. Times come in as seconds from the caller, so expiry
 * and cooldown follow the clock it passes.
 */
#include "host/identity/codes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "host/identity/crypto.hpp"
#include "utils/format.hpp"

namespace host::identity {

using torvane::util::Errorf;

quor::Result<Outbox> Outbox::Open(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errorf("cannot create the outbox %q: %s", dir, ec.message());
  // An existing directory keeps its old mode and a new one depends on the umask, so the mode is
  // set explicitly in both cases.
  if (::chmod(dir.c_str(), 0700) != 0) return Errorf("cannot protect the outbox %q: %s", dir, std::strerror(errno));
  return Outbox(dir);
}

quor::Result<std::string> Outbox::Write(const std::string& channel, const std::string& to,
                                        const std::string& subject, const std::string& body) {
  // Shared by all outboxes of the process, so two messages in the same millisecond still get
  // different names.
  static std::atomic<uint64_t> seq{0};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::string name = std::to_string(ms) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++seq) + "-" +
                     (channel == "sms" ? "sms" : "email") + ".txt";
  std::string path = dir_ + "/" + name;
  // O_EXCL turns a name that already exists into an error instead of overwriting that message.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("cannot write to the outbox %q: %s", dir_, std::strerror(errno));
  std::string text = "To: " + to + "\nSubject: " + subject + "\n\n" + body;
  // A short write counts as failure, and the partial file is then removed.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  Wipe(text);
  if (!ok) {
    ::unlink(path.c_str());
    return Errorf("cannot write to the outbox %q", dir_);
  }
  return path;
}

std::string CodeBook::Hash(const std::string& code) const { return HmacSha256(key_, code); }

void CodeBook::Purge(int64_t now) {
  // With a lifetime of 600, a code issued at 1000 expires at 1600 and is dropped here from 2200
  // on.
  for (auto it = codes_.begin(); it != codes_.end();) it = it->second.expires + policy_.lifetime <= now ? codes_.erase(it) : std::next(it);
  for (auto it = last_sent_.begin(); it != last_sent_.end();)
    it = it->second + policy_.cooldown <= now ? last_sent_.erase(it) : std::next(it);
}

quor::Result<CodeBook::Issued> CodeBook::Issue(const std::string& purpose, const std::string& address, int64_t now) {
  std::lock_guard lock(mu_);
  Purge(now);
  Issued out;
  // The cooldown goes by address alone, across purposes. With 60 seconds, a code sent at 1000 and
  // another asked for at 1045 gives next_allowed 15.
  if (auto it = last_sent_.find(address); it != last_sent_.end() && now < it->second + policy_.cooldown) {
    out.cooldown = true;
    out.next_allowed = it->second + policy_.cooldown - now;
    return out;
  }
  std::string key = purpose + '\n' + address;
  // Replacing a code does not grow the map, so it is allowed even when the book is full.
  if (codes_.size() >= policy_.max_pending && !codes_.count(key))
    return Errorf("too many codes are pending; try again later");
  out.code = RandomDigits(6);
  codes_[key] = Entry{Hash(out.code), now + policy_.lifetime, policy_.max_tries, false};
  last_sent_[address] = now;
  out.next_allowed = policy_.cooldown;
  return out;
}

CodeCheck CodeBook::Check(const std::string& purpose, const std::string& address, const std::string& code,
                          int64_t now) {
  std::lock_guard lock(mu_);
  auto it = codes_.find(purpose + '\n' + address);
  if (it == codes_.end()) return CodeCheck::kNone;
  Entry& e = it->second;
  if (now >= e.expires) {
    // Only the first late answer gets kExpired; the entry is gone afterwards and the next one gets
    // kNone.
    codes_.erase(it);
    return CodeCheck::kExpired;
  }
  if (e.used) return CodeCheck::kUsed;
  if (e.tries_left <= 0) return CodeCheck::kExhausted;
  if (!ConstantTimeEqual(e.hash, Hash(code))) {
    --e.tries_left;
    // With five tries, the fifth wrong answer already reports kExhausted, and from then on even
    // the right code does.
    return e.tries_left <= 0 ? CodeCheck::kExhausted : CodeCheck::kWrong;
  }
  // Kept until it expires so that a second use is told apart from a wrong code.
  e.used = true;
  return CodeCheck::kOk;
}

void CodeBook::Forget(const std::function<bool(const std::string& purpose, const std::string& address)>& which) {
  // The predicate runs under this lock, so it must not call back into the same book.
  std::lock_guard lock(mu_);
  for (auto it = codes_.begin(); it != codes_.end();) {
    // The split is at the first newline, so a purpose must not contain one.
    size_t nl = it->first.find('\n');
    std::string purpose = it->first.substr(0, nl);
    std::string address = nl == std::string::npos ? std::string() : it->first.substr(nl + 1);
    it = which(purpose, address) ? codes_.erase(it) : std::next(it);
  }
}

}  // namespace host::identity
