// The account operations end to end: a real gRPC client on 127.0.0.1, the
// TorvaneServer over the Master, and the host's identity service with real
// passwords, JWTs, TOTP and its outbox of codes, on the stand-in platform.
// One user's day: sign in, enrol TOTP, sign out, sign in with TOTP, refresh,
// switch roots, read the profile and rights, change the password, reset it
// with a code from the outbox. Every step's audit record is checked, and no
// log line or record may carry a password, a code or a token.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <filesystem>

#include "host/identity/totp.hpp"
#include "proto/master/master.grpc.pb.h"
#include "tests/kit/outbox.hpp"
#include "tests/kit/served_master.hpp"

namespace {

// The test leans on these values: two networks give two roots, `net-hq` is expected first and
// active, and the password is the one used for the first sign-in.
constexpr const char* kSeed = R"(
services:
  - {name: torvane, version: v27.3.104, super: true}
networks:
  - {id: net-hq, name: Headquarters, default: true}
  - {id: net-branch, name: Branch office}
admin:
  username: admin
  email: admin@torvane.local
  password: first-Admin-pw
)";

using Stub = master::TorvaneMaster::Stub;

// Holds what the steps of the day share: the clock the server reads, the position in the audit
// list, the TOTP secret and the flow tokens issued so far.
class AccountRun : public torvane::testkit::ServedMaster {
 protected:
  void SetUp() override {
    Options o;
    // Trace level and capture give the search for secrets at the end of the test the most lines to
    // look through.
    o.log_level = quor::LogLevel::kTrace;
    o.capture_logs = true;
    // The server reads `now_` at each call of the clock, so adding to it moves server time without
    // waiting.
    o.clock = [this] { return quor::Time::Unix(now_.load()); };
    Build(kSeed, o);
    // A failed assertion inside `Build` only leaves `Build`, so it is checked here before anything
    // listens.
    if (HasFatalFailure()) return;
    Listen("user:\n  login:\n    app:\n      access: 60\n      refresh: 10080\n"
           "    web:\n      access: 30\n      refresh: 1440\n");
  }

  // One call with the token (if any) as "authorization"; the status's message on failure.
  template <class Req, class Rep>
  std::string Call(grpc::Status (Stub::*fn)(grpc::ClientContext*, const Req&, Rep*), const Req& req, Rep* rep,
                   const std::string& token = "") {
    // A client context serves one RPC only, so each call makes its own.
    grpc::ClientContext ctx;
    if (!token.empty()) ctx.AddMetadata("authorization", token);
    grpc::Status st = ((*stub_).*fn)(&ctx, req, rep);
    if (st.ok()) return "";
    // Refusals are expected as UNKNOWN with the reason in the message. A transport failure such as
    // UNAVAILABLE therefore fails the test even where the caller expects an error.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    // "" means success to the callers, so a failure without a message is returned as "?" and can't
    // pass for one.
    return st.error_message().empty() ? "?" : st.error_message();
  }

  std::string LastOutboxCode() { return torvane::testkit::LastOutboxCode(iam_->outbox_dir()); }

  // The records written since the last call.
  std::vector<std::pair<std::string, quor::AuditEvent>> NewAudits() {
    // `Audits()` gives the list from the start, and `seen_` counts the records already handed out.
    // With `seen_` at 3 and five records, the last two are returned and `seen_` becomes 5. This
    // relies on the list only growing.
    auto all = platform_->Audits();
    std::vector<std::pair<std::string, quor::AuditEvent>> out(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return out;
  }
  // Consumes the new records, so a stray record from an earlier unchecked step fails here too. The
  // fixed fields suit the administrator's own account operations; the root switch has another role
  // and root and is checked by hand in the test.
  void ExpectOneRecord(int64_t op, const std::string& result, const std::string& part, const std::string& root = "") {
    auto recs = NewAudits();
    ASSERT_EQ(recs.size(), 1u) << "operation " << op;
    const auto& [r, ev] = recs[0];
    EXPECT_EQ(r, root);
    EXPECT_EQ(ev.Operation, op);
    EXPECT_EQ(ev.Result, result);
    EXPECT_EQ(ev.RiskLevel, result == "success" ? "info" : "low");
    EXPECT_EQ(ev.ObjectType, "torvane.account");
    EXPECT_EQ(ev.ObjectPart, part);
    EXPECT_EQ(ev.SubjectID, "admin");
    EXPECT_EQ(ev.ObjectID, "admin");
    EXPECT_EQ(ev.Tags.at("Role"), "serviceAdmin");
    EXPECT_EQ(ev.DeviceID, "");
    EXPECT_EQ(ev.SubjectIP, "");
  }
  // Computes the code from the enrolled secret and the server's own clock, so the result doesn't
  // depend on real time. `totpSecret_` must be set first.
  std::string TotpNow() {
    std::string key;
    EXPECT_TRUE(host::identity::Base32Decode(totpSecret_, &key));
    return host::identity::TotpAt(key, now_.load());
  }
  // Starts a password flow for admin and verifies the password.
  master::User_FlowResult PasswordSignIn(const std::string& password) {
    master::User_FlowInitRequest init;
    init.set_method(master::User_LoginMethod_LOGIN_METHOD_USERNAME_PASSWORD);
    init.set_username("admin");
    master::User_FlowInitResult started;
    EXPECT_EQ(Call(&Stub::AuthFlowInit, init, &started), "");
    EXPECT_EQ(started.state(), master::User_FlowState_FLOW_STATE_VERIFY_REQUIRED);
    flowTokens_.push_back(started.flow_token());
    master::User_FlowVerifyRequest verify;
    verify.set_flow_token(started.flow_token());
    verify.set_password(password);
    master::User_FlowResult out;
    EXPECT_EQ(Call(&Stub::AuthFlowVerify, verify, &out), "");
    return out;
  }

  // Atomic because the test advances it while server threads may be reading it.
  std::atomic<int64_t> now_{1'700'000'000};
  size_t seen_ = 0;
  std::string totpSecret_;
  std::vector<std::string> flowTokens_;
};

// One long test, because each step needs the state left by the one before: tokens, the enrolled
// secret, the active root and the current password.
TEST_F(AccountRun, OneUsersDay) {
  std::vector<std::string> secrets = {"first-Admin-pw"};
  // Empty strings are left out because `find("")` matches at position 0 of any text, which would
  // make every log line look like a leak.
  auto keep = [&](const std::string& s) {
    if (!s.empty()) secrets.push_back(s);
  };
  // Discards records written during startup, so the first check counts only the sign-in.
  NewAudits();

  // Sign in with user name and password: the first visible root is bound into the tokens.
  master::Empty empty;
  master::User_LoginMethods methods;
  ASSERT_EQ(Call(&Stub::AuthListLoginMethods, empty, &methods), "");
  EXPECT_GT(methods.methods_size(), 0);
  master::User_FlowResult in = PasswordSignIn("first-Admin-pw");
  ASSERT_EQ(in.state(), master::User_FlowState_FLOW_STATE_AUTHENTICATED);
  ASSERT_FALSE(in.access_token().empty());
  keep(in.access_token());
  keep(in.refresh_token());
  ExpectOneRecord(27001, "success", "");
  master::NetworkScopeRootListResponse roots;
  ASSERT_EQ(Call(&Stub::NetworkScopeRootList, empty, &roots, in.access_token()), "");
  ASSERT_EQ(roots.roots_size(), 2);
  EXPECT_EQ(roots.roots(0).root_id(), "net-hq");
  EXPECT_EQ(roots.active_root_id(), "net-hq");

  // Enrol TOTP and require it.
  master::User_TotpEnroll enroll;
  ASSERT_EQ(Call(&Stub::TotpStart, empty, &enroll, in.access_token()), "");
  EXPECT_EQ(enroll.account_name(), "admin");
  totpSecret_ = enroll.secret();
  keep(totpSecret_);
  // Starting the enrolment leaves no record; only the confirmation does, whether it fails or
  // succeeds.
  EXPECT_TRUE(NewAudits().empty());
  master::User_TotpConfirmRequest confirm;
  // Picks a code that differs from the current one: if that happens to be 000000, 111111 is sent,
  // otherwise 000000. The enrolment must survive the wrong try, as the right code is accepted
  // next.
  confirm.set_code(TotpNow() == "000000" ? "111111" : "000000");
  EXPECT_NE(Call(&Stub::TotpConfirm, confirm, &empty, in.access_token()), "");
  ExpectOneRecord(27004, "failed", "totp");
  confirm.set_code(TotpNow());
  keep(confirm.code());
  ASSERT_EQ(Call(&Stub::TotpConfirm, confirm, &empty, in.access_token()), "");
  ExpectOneRecord(27004, "success", "totp");
  master::User_MFARequest mfa;
  mfa.set_enabled(true);
  ASSERT_EQ(Call(&Stub::MFARequirementSet, mfa, &empty, in.access_token()), "");
  ExpectOneRecord(27004, "success", "mfa");

  // Sign out.
  ASSERT_EQ(Call(&Stub::Logout, empty, &empty, in.access_token()), "");
  ExpectOneRecord(27002, "success", "");

  // Sign in again with password and TOTP.
  now_ += 60;
  master::User_FlowResult step = PasswordSignIn("first-Admin-pw");
  // The requirement set above now applies: the right password alone leads to the second step and
  // gives no token.
  ASSERT_EQ(step.state(), master::User_FlowState_FLOW_STATE_MFA_VERIFY);
  EXPECT_TRUE(step.access_token().empty());
  EXPECT_TRUE(NewAudits().empty());  // no tokens yet, no record
  master::User_FlowMfaRequest second;
  second.set_flow_token(step.flow_token());
  second.set_code(TotpNow());
  keep(second.code());
  master::User_FlowResult signedIn;
  ASSERT_EQ(Call(&Stub::AuthFlowMfaVerify, second, &signedIn), "");
  ASSERT_EQ(signedIn.state(), master::User_FlowState_FLOW_STATE_AUTHENTICATED);
  keep(signedIn.access_token());
  keep(signedIn.refresh_token());
  // A sign-in finished by the second factor is recorded as 27007 with its own part, not as the
  // 27001 of a password-only sign-in.
  ExpectOneRecord(27007, "success", "flow_mfa_verify");
  master::User_CurrentUser gated;
  ASSERT_EQ(Call(&Stub::CurrentUser, empty, &gated, signedIn.access_token()), "");

  // Refresh the token pair.
  master::Auth_Tokens pair;
  pair.set_access_token(signedIn.access_token());
  pair.set_refresh_token(signedIn.refresh_token());
  master::Auth_Tokens fresh;
  // Sent without an authorization token: the pair in the request is all the server gets.
  ASSERT_EQ(Call(&Stub::AuthRefreshToken, pair, &fresh), "");
  ASSERT_FALSE(fresh.access_token().empty());
  keep(fresh.access_token());
  keep(fresh.refresh_token());

  // List the roots and switch the active one.
  roots.Clear();
  ASSERT_EQ(Call(&Stub::NetworkScopeRootList, empty, &roots, fresh.access_token()), "");
  EXPECT_EQ(roots.roots_size(), 2);
  master::NetworkScopeSetActiveRequest choose;
  // The blanks around the id are deliberate: the answer and the record must carry the trimmed
  // "net-branch".
  choose.set_root_id(" net-branch ");
  choose.set_refresh_token(fresh.refresh_token());
  master::NetworkScopeSetActiveResponse chosen;
  ASSERT_EQ(Call(&Stub::NetworkScopeSetActive, choose, &chosen, fresh.access_token()), "");
  EXPECT_EQ(chosen.active_root_id(), "net-branch");
  // A copy, because `chosen` is passed as the reply of another call below. Later calls use this
  // token, which is bound to net-branch.
  const std::string token = chosen.tokens().access_token();
  keep(token);
  keep(chosen.tokens().refresh_token());
  {
    auto recs = NewAudits();
    // No records were read since the second sign-in, so a count of one also shows that reading the
    // user, refreshing and listing the roots wrote none.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].first, "net-branch");
    EXPECT_EQ(recs[0].second.Operation, 27003);
    EXPECT_EQ(recs[0].second.ObjectPart, "net-branch");
    EXPECT_EQ(recs[0].second.Tags.at("Role"), "user");
    EXPECT_EQ(recs[0].second.Result, "success");
  }
  master::NetworkScopeSetActiveRequest hidden;
  // This root isn't in the seed. The refusal reads as a missing permission, and no record is
  // written.
  hidden.set_root_id("net-elsewhere");
  hidden.set_refresh_token(chosen.tokens().refresh_token());
  EXPECT_NE(Call(&Stub::NetworkScopeSetActive, hidden, &chosen, token).find("shared.auth.permission_denied"),
            std::string::npos);
  EXPECT_TRUE(NewAudits().empty());

  // The profile and the rights per module.
  master::User_Info info;
  ASSERT_EQ(Call(&Stub::UserInfo, empty, &info, token), "");
  EXPECT_EQ(info.username(), "admin");
  EXPECT_TRUE(info.totp());
  EXPECT_TRUE(info.mfa_enabled());
  EXPECT_TRUE(info.is_super_admin());
  EXPECT_TRUE(info.has_password());
  EXPECT_FALSE(info.need_mfa());
  EXPECT_EQ(info.active_root_id(), "net-branch");
  EXPECT_EQ(info.active_root_role(), "serviceAdmin");
  EXPECT_EQ(info.accesses_size(), 0);  // a service administrator gets no list
  master::User_CurrentUser me;
  ASSERT_EQ(Call(&Stub::CurrentUser, empty, &me, token), "");
  EXPECT_EQ(me.role(), "serviceAdmin");
  EXPECT_EQ(me.root_id(), "net-branch");
  EXPECT_TRUE(me.is_service_admin());
  EXPECT_TRUE(me.is_super_service());
  // Asserted, not just expected, because `modules(6)` below needs seven entries.
  ASSERT_EQ(me.modules_size(), 7);
  for (const auto& m : me.modules()) EXPECT_TRUE(m.can_view()) << m.module();
  EXPECT_TRUE(me.modules(6).can_operate());  // log parsers: this is the super service

  // Change the password.
  master::User_SetPasswordRequest setpw;
  setpw.set_password("second-Admin-pw");
  keep(setpw.password());
  ASSERT_EQ(Call(&Stub::UserSetPassword, setpw, &empty, token), "");
  ExpectOneRecord(27004, "success", "");
  // Five characters are refused as an invalid parameter, before any record is written.
  setpw.set_password("short");
  EXPECT_NE(Call(&Stub::UserSetPassword, setpw, &empty, token).find("shared.request.param_invalid"),
            std::string::npos);
  EXPECT_TRUE(NewAudits().empty());

  // The four-step password reset with a code from the outbox.
  master::User_PasswordResetInitRequest reset;
  reset.set_username("admin");
  master::User_PasswordResetInitResult started;
  // Only this first step carries the access token; the next three are tied together by the flow
  // token alone.
  ASSERT_EQ(Call(&Stub::PasswordResetInit, reset, &started, token), "");
  ASSERT_EQ(started.state(), master::User_PasswordResetInitState_PASSWORD_RESET_INIT_METHOD_REQUIRED);
  flowTokens_.push_back(started.flow_token());
  bool byEmail = false;
  for (const auto& m : started.methods())
    byEmail = byEmail || m.method() == master::User_PasswordVerifyMethod_PASSWORD_VERIFY_EMAIL;
  ASSERT_TRUE(byEmail);
  master::User_PasswordResetSendCodeRequest send;
  send.set_flow_token(started.flow_token());
  send.set_method(master::User_PasswordVerifyMethod_PASSWORD_VERIFY_EMAIL);
  master::Email_CodeResult sent;
  ASSERT_EQ(Call(&Stub::PasswordResetSendCode, send, &sent), "");
  std::string code = LastOutboxCode();
  ASSERT_EQ(code.size(), 6u);
  keep(code);
  master::User_PasswordResetVerifyRequest check;
  check.set_flow_token(started.flow_token());
  // The same choice of a surely different code as for TOTP. The wrong try is recorded as failed
  // but doesn't end the flow, so the right code still passes below.
  check.set_code(code == "000000" ? "111111" : "000000");
  EXPECT_NE(Call(&Stub::PasswordResetVerify, check, &empty), "");
  ExpectOneRecord(27004, "failed", "");
  check.set_code(code);
  ASSERT_EQ(Call(&Stub::PasswordResetVerify, check, &empty), "");
  // Proving the code changes nothing on the account yet, so the success record comes only with the
  // completion.
  EXPECT_TRUE(NewAudits().empty());
  master::User_PasswordResetCompleteRequest complete;
  complete.set_flow_token(started.flow_token());
  complete.set_new_password("third-Admin-pw");
  keep(complete.new_password());
  ASSERT_EQ(Call(&Stub::PasswordResetComplete, complete, &empty), "");
  ExpectOneRecord(27004, "success", "");

  // The reset password is the one that works now.
  now_ += 60;
  master::User_FlowInitRequest init;
  init.set_username("admin");
  master::User_FlowInitResult again;
  ASSERT_EQ(Call(&Stub::AuthFlowInit, init, &again), "");
  flowTokens_.push_back(again.flow_token());
  master::User_FlowVerifyRequest old;
  old.set_flow_token(again.flow_token());
  // The password from before the reset must no longer work. The flow outlives this one failure and
  // takes the new password next.
  old.set_password("second-Admin-pw");
  master::User_FlowResult refused;
  EXPECT_NE(Call(&Stub::AuthFlowVerify, old, &refused), "");
  ExpectOneRecord(27001, "failed", "");
  old.set_password("third-Admin-pw");
  ASSERT_EQ(Call(&Stub::AuthFlowVerify, old, &refused), "");
  // Reaching the second step proves the new password, and shows that the reset left the TOTP
  // requirement in place.
  EXPECT_EQ(refused.state(), master::User_FlowState_FLOW_STATE_MFA_VERIFY);

  // Nothing secret in any log line or record.
  for (const auto& f : flowTokens_) keep(f);
  auto lines = platform_->log_sink()->Captured();
  // Without captured lines the search below would pass without having looked at anything.
  EXPECT_FALSE(lines.empty());
  for (const auto& s : secrets) {
    for (const auto& l : lines) EXPECT_EQ(l.find(s), std::string::npos) << "log line holds a secret: " << l;
    // Reads the whole list again, including records the earlier checks have already consumed.
    for (const auto& [root, ev] : platform_->Audits()) {
      EXPECT_EQ(ev.Message.find(s), std::string::npos);
      EXPECT_EQ(ev.SubjectID.find(s), std::string::npos);
    }
  }
}

}  // namespace
