// The account handlers over the real identity side: MasterIdentity and its
// UserManager over the host's identity service, the stand-in platform as the
// audit sink and network list, real accounts and signed tokens. The identity
// service's clock stands still unless a test moves it (`now_`), so TOTP codes
// and code cool-downs are the test's to choose.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "controller/api/grpc/account.hpp"
#include "controller/server/master_identity.hpp"
#include "errors/error.hpp"
#include "host/identity/totp.hpp"
#include "host/seed.hpp"
#include "tests/kit/memory_logger.hpp"
#include "tests/kit/stand_in.hpp"

namespace torvane::grpcapi {

inline errors::ErrorPtr recordOf(const quor::Err& e) { return e.As<errors::Error>(); }
inline std::string codeOf(const quor::Err& e) { return errors::CodeOf(e); }
// A caller presenting this token.
inline CallContext as(const std::string& token) { return CallContext{true, {token}, ""}; }

// Two root networks, r1 the default.
inline host::Seed accountSeed() {
  auto seed = host::ParseSeed(R"(
networks:
  - {id: r1, name: Alpha, default: true}
  - {id: r2, name: Beta}
)");
  EXPECT_TRUE(seed.ok()) << seed.error().Text();
  return seed.ok() ? *seed : host::Seed{};
}

class AccountFixture : public ::testing::Test {
 protected:
  static constexpr const char* kAlicePassword = "Alice-pw-2291";
  static constexpr const char* kBobPassword = "Bob-pw-7710";
  static constexpr const char* kCarolPassword = "Carol-pw-5532";

  void SetUp() override {
    kit_ = std::make_unique<testkit::StandIn>(accountSeed(), [this](host::identity::IdentityOptions& io) {
      io.clock = [this] { return quor::Time::Unix(now_.load()); };
      io.log = serviceLog_;
      if (more_) more_(io);
    });
    alice_ = kit_->AddAccount("alice", kAlicePassword, "alice@example.org", {manages("r1"), views("r2")});
    bob_ = kit_->AddAccount("bob", kBobPassword, "bob@example.org", {views("r1")});
    carol_ = kit_->AddAccount("carol", kCarolPassword, "carol@example.org");
    pairA_ = testkit::SignIn(*kit_->iam, "alice", kAlicePassword, R"({"root_id":"r2"})");
    tokA_ = pairA_.AccessToken;
    tokViewer_ = testkit::SignIn(*kit_->iam, "bob", kBobPassword, "{}").AccessToken;
    tokNone_ = testkit::SignIn(*kit_->iam, "carol", kCarolPassword).AccessToken;
    // Signed in by password, the second factor still owed.
    tokPending_ = testkit::SignIn(*kit_->iam, "alice", kAlicePassword, "{}").AccessToken;
    tokStale_ = testkit::SignIn(*kit_->iam, "bob", kBobPassword, R"({"root_id":"r2"})").AccessToken;
    for (const std::string* t : {&tokA_, &tokViewer_, &tokNone_, &tokPending_, &tokStale_}) ASSERT_FALSE(t->empty());
    kit_->OweSecondFactor(tokPending_);
    kit_->OweSecondFactor(tokStale_);
    kit_->platform->ClearCalls();
    buildHandlers();
  }

  // The identity service opens again with these options as well (its
  // sign-ins stay, its flows end), and the handlers over it.
  void reopenIdentity(std::function<void(host::identity::IdentityOptions&)> more) {
    more_ = std::move(more);
    kit_->ReopenIdentity();
    buildHandlers();
  }

  void buildHandlers() {
    server::MasterIdentityDeps deps;
    deps.Iam = kit_->iam;
    deps.Quorc = kit_->platform;
    deps.Logger = [l = kit_->log] { return std::shared_ptr<quor::QuorLogger>(l); };
    identity_ = std::make_shared<server::MasterIdentity>(deps);
    h_ = std::make_unique<AccountHandlers>(AccountDeps{
        identity_, [this] { return super_; }, [l = kit_->log] { return std::shared_ptr<quor::QuorLogger>(l); }});
  }

  static quor::NetworkScope manages(const std::string& root) { return {root, root, {"manage"}, false}; }
  static quor::NetworkScope views(const std::string& root) { return {root, root, {"view"}, false}; }

  // The audit records written so far, oldest first.
  std::vector<std::pair<std::string, quor::AuditEvent>> audits() const { return kit_->platform->Audits(); }
  // The lines the controller logged.
  std::vector<testkit::MemoryLogger::Entry> logged() const { return kit_->log->Entries(); }
  // The newest code the identity service sent to `address` ("+86 138..." for a phone); "" for none.
  std::string codeSentTo(const std::string& address) const {
    std::string code;
    for (const auto& s : testkit::SentCodes(*kit_->iam))
      if (s.to == address) code = s.code;
    return code;
  }
  size_t sentTo(const std::string& address) const {
    size_t n = 0;
    for (const auto& s : testkit::SentCodes(*kit_->iam)) n += s.to == address ? 1 : 0;
    return n;
  }
  // Past the cool-down between two codes to one address.
  void waitForNextCode() { now_ += 61; }
  // The claims the access token carries, as the identity service reads them.
  std::string claimsOf(const std::string& access_token) const {
    auto v = kit_->iam->TokenVerify(access_token);
    return v.ok() ? v->UserClaims : "<" + v.error().Text() + ">";
  }
  // The TOTP code of `secret` (base32) at the service's time, `steps` steps of 30 s later.
  std::string totpOf(const std::string& secret, int steps = 0) const {
    std::string key;
    EXPECT_TRUE(host::identity::Base32Decode(secret, &key));
    return host::identity::TotpAt(key, now_.load() + steps * host::identity::kTotpStep);
  }
  // A code of six digits that no step of `secret` near the service's time accepts.
  std::string wrongTotp(const std::string& secret) const {
    for (std::string code : {"000999", "000998", "000997", "000996"})
      if (code != totpOf(secret, -1) && code != totpOf(secret) && code != totpOf(secret, 1) &&
          code != totpOf(secret, 2))
        return code;
    return "999000";
  }

  std::atomic<int64_t> now_{quor::Time::Now().sec};
  std::function<void(host::identity::IdentityOptions&)> more_;
  std::shared_ptr<testkit::MemoryLogger> serviceLog_ = std::make_shared<testkit::MemoryLogger>();
  std::unique_ptr<testkit::StandIn> kit_;
  std::string alice_, bob_, carol_;  // account identifiers
  quor::TokenSet pairA_;             // alice's, its active root r2
  std::string tokA_, tokViewer_, tokNone_, tokPending_, tokStale_;
  std::shared_ptr<server::MasterIdentity> identity_;
  std::unique_ptr<AccountHandlers> h_;
  bool super_ = false;
};

}  // namespace torvane::grpcapi
