// The host's identity service: a working `quor::Instance` with real
// credentials. Accounts, groups, accesses and sessions live in the host's
// document database; login and password-reset flows live in memory and
// expire. Passwords are Argon2id hashes, tokens HS256 JWTs, second factors
// TOTP or codes written to the outbox.
//
// Providers this host cannot reach (WeChat, Apple, Google) and passkeys,
// which need a WebAuthn verifier, answer "shared.auth.method_not_available";
// the login-method list offers only what works.
//
// Errors are coded records of the service "iam" (their reasons never hold a
// secret) or the contract's fixed conditions where the contract names one.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/identity/codes.hpp"
#include "host/identity/password.hpp"
#include "host/identity/store.hpp"
#include "host/identity/throttle.hpp"
#include "host/identity/token.hpp"
#include "utils/mutex.hpp"
#include "hostapi/identity.hpp"
#include "hostapi/logger.hpp"
#include "hostapi/records.hpp"

namespace host::identity {

struct IdentityOptions {
  std::string data_dir = "var";  // the generated key file lives here
  std::string signing_key;       // setting: when given, the key (no key file)
  std::string outbox_dir;        // default: data_dir + "/outbox"
  PasswordCost password_cost;
  CodePolicy codes;
  int64_t flow_lifetime = 900;   // seconds a login or password-reset flow stays open (longer than a code)
  int flow_attempts = 5;         // wrong answers a flow takes before it ends
  // Open flows: in all, per client address and per identity. When a bound is
  // reached, the oldest flow whose credential is not yet proven ends first.
  size_t max_flows = 10000;
  size_t flows_per_source = 32;
  size_t flows_per_identity = 8;
  BackoffPolicy backoff;         // failed proofs per account
  // Failed proofs per client address: more free ones, since many people may
  // share one address (an office, a proxy).
  BackoffPolicy source_backoff = {.free_failures = 10};
  SendPolicy sends;              // codes sent per client address
  // Memory that password hashing may hold at once; it sets how many hashes
  // run together (at least one, at most one per core).
  size_t hash_memory = 512u * 1024u * 1024u;
  size_t hash_queue = 64;        // hashes that may wait for their turn; more answer "unavailable"
  int64_t totp_enrol_lifetime = 600;
  std::string issuer = "Torvane";
  bool rename_enabled = true;
  std::function<quor::Time()> clock;           // default: the system clock
  std::shared_ptr<quor::QuorLogger> log;       // may be empty
};

class IdentityService : public quor::Instance {
 public:
  // Opens the store (collections of `db`), the key and the outbox.
  static quor::Result<std::shared_ptr<IdentityService>> Create(const std::shared_ptr<quor::DocDBHandler>& db,
                                                               IdentityOptions options);

  // ---- set-up by the host ----
  // Makes sure the first service administrator exists. The password is set
  // only when the account is created, so a password changed later survives a
  // restart; an empty password is refused.
  quor::Err SeedAdministrator(const std::string& username, const std::string& email, const std::string& password);
  // Whether `password` is the one `username` has now (false for no such
  // account): the host's first screen says whether a password it was given
  // still signs in. Neither counted as an attempt nor logged.
  quor::Result<bool> PasswordStands(const std::string& username, const std::string& password);
  // The platform's networks, so that a network scope knows its root.
  void SetNetworks(const std::vector<quor::Network>& networks);
  // Gives an account its network scopes ("view" or "manage" per network);
  // the roots are filled in from the networks.
  quor::Err SetNetworkScopes(const std::string& account_id, const std::vector<quor::NetworkScope>& scopes);
  const std::string& outbox_dir() const { return outbox_.dir(); }
  // How many password hashes run at once.
  size_t hash_slots() const { return gate_.slots(); }

  void SetCallOrigin(const quor::CallOrigin& origin) override;

  // ---- login flows ----
  quor::Result<quor::AuthFlowInitAnswer> AuthFlowInit(const quor::AuthFlowInitRequest& req) override;
  quor::Result<quor::FlowChallengeAnswer> AuthFlowGetChallenge(const quor::FlowChallengeRequest& req) override;
  quor::Result<quor::FlowVerifyAnswer> AuthFlowVerify(const quor::FlowVerifyRequest& req) override;
  quor::Result<quor::FlowMfaSetupAnswer> AuthFlowMfaSetupInitiate(const quor::FlowMfaSetupRequest& req) override;
  quor::Result<quor::FlowStepAnswer> AuthFlowMfaSetupConfirm(const quor::FlowMfaCodeRequest& req) override;
  quor::Result<quor::FlowStepAnswer> AuthFlowMfaVerify(const quor::FlowMfaCodeRequest& req) override;
  quor::Result<quor::FlowStepAnswer> AuthFlowResume(const std::string& access_token) override;
  quor::Result<quor::AuthFlowInspectResult> AuthFlowInspect(const std::string& flow_token) override;

  // ---- tokens ----
  quor::Result<quor::TokenVerifyAnswer> TokenVerify(const std::string& access_token) override;
  quor::Result<quor::TokenSet> TokenRefresh(const quor::TokenRefreshRequest& req) override;
  quor::Err Logout(const std::string& account_id, const std::string& device_id) override;

  // ---- password ----
  quor::Result<quor::PasswordFlowInitAnswer> AccountPasswordFlowInit(const quor::AccountKey& key) override;
  quor::Result<quor::CodeSendAnswer> AccountPasswordFlowSendCode(const std::string& flow_token,
                                                                 const quor::PasswordVerifyMethod& method) override;
  quor::Err AccountPasswordFlowVerify(const quor::PasswordFlowVerifyRequest& req) override;
  quor::Err AccountPasswordFlowComplete(const std::string& flow_token, const std::string& new_password) override;
  quor::Err AccountPasswordSet(const std::string& account_id, const std::string& new_password,
                               bool allow_overwrite) override;

  // ---- codes and credentials ----
  quor::Result<quor::CodeSendAnswer> AccountEmailCodeSend(const std::string& email, bool send_only_when_exists) override;
  quor::Result<quor::CodeSendAnswer> AccountPhoneCodeSend(const std::string& country_code, const std::string& number,
                                                          bool send_only_when_exists) override;
  quor::Err AccountEmailUpdate(const quor::EmailUpdateRequest& req) override;
  quor::Err AccountPhoneUpdate(const quor::PhoneUpdateRequest& req) override;
  quor::Err AccountWeChatUpdate(const quor::WeChatUpdateRequest& req) override;
  quor::Err AccountAppleUpdate(const std::string& account_id, const std::string& id_token) override;
  quor::Err AccountGoogleUpdate(const std::string& account_id, const std::string& id_token) override;
  quor::Result<quor::TotpBindAnswer> TotpBind(const std::string& account_id) override;
  quor::Err TotpBindConfirm(const std::string& account_id, const std::string& code) override;
  quor::Err TotpUnbind(const std::string& account_id) override;
  quor::Err AccountEnableMFA(const std::string& account_id) override;
  quor::Err AccountDisableMFA(const std::string& account_id) override;
  quor::Result<quor::PasskeyChallenge> AccountPasskeyBindChallengeGet(const std::string& domain,
                                                                      const std::string& account_id) override;
  quor::Err AccountPasskeyBind(const quor::PasskeyBindRequest& req) override;
  quor::Err AccountPasskeyUnbind(const std::string& account_id, const std::string& passkey_id) override;

  // ---- accounts ----
  quor::Result<quor::Account> AccountGet(const quor::AccountKey& key) override;
  quor::Result<quor::AccountListAnswer> AccountList(const quor::AccountFilter& filter, const quor::AccountSort& sort,
                                                    const quor::Page& page) override;
  quor::Result<std::string> AccountCreate(const quor::AccountCreateRequest& req) override;
  quor::Err AccountDelete(const std::string& account_id) override;
  quor::Err AccountRename(const std::string& account_id, const std::string& new_username) override;
  quor::Err AccountJoinGroup(const std::string& group_name, const std::vector<std::string>& account_ids) override;
  quor::Err AccountLeaveGroup(const std::string& group_name, const std::vector<std::string>& account_ids) override;

  // ---- groups and accesses ----
  quor::Result<std::string> GroupCreate(const quor::GroupCreateRequest& req) override;
  quor::Result<bool> GroupExists(const std::string& group_name) override;
  quor::Result<std::optional<quor::Group>> GroupGet(const std::string& group_name) override;
  quor::Result<std::vector<quor::Group>> GroupList(const quor::GroupFilter& filter, const quor::GroupSort& sort,
                                                   const quor::Page& page) override;
  quor::Err GroupMetadataUpdate(const std::string& group_name, const std::string& metadata) override;
  quor::Err AccessCreate(const quor::Access& access) override;
  quor::Err AccessGrantToGroup(const std::string& group_name, const std::vector<std::string>& accesses) override;
  quor::Result<std::vector<quor::Access>> AccessList() override;
  quor::Result<std::vector<quor::Access>> GroupAccessList(const std::string& group_name) override;
  quor::Result<std::map<std::string, std::vector<quor::Access>>> AccountAccessList(
      const std::string& account_id) override;

  // ---- service facts ----
  quor::Result<std::vector<quor::CredentialMethod>> LoginMethods() override;
  quor::CountryCodes SupportedCountryCodesGet() override;
  bool RenameEnabled() override;
  void AppleRedirect(const quor::HttpRequest& req, quor::HttpResponse& resp) override;

 private:
  enum class FlowKind { kLogin, kReset };
  struct Flow {
    FlowKind kind = FlowKind::kLogin;
    std::string id;  // a hash of the flow token; names the flow's codes
    quor::CredentialMethod method;
    quor::FlowPhase phase = quor::FlowPhaseCredential;
    quor::LoginFlowState state = quor::LoginFlowVerifyRequired;
    std::string account_id;  // empty while the identity names no account
    std::string username, email;
    quor::Phone phone;
    quor::DeviceInfo device;
    bool has_device = false;
    std::string device_id;
    quor::Duration access_lifetime{0}, refresh_lifetime{0};
    bool create = false;
    int64_t expires = 0;
    int attempts_left = 0;
    std::string code_address;   // where the pending code of this step went
    std::string setup_method;   // second factor being enrolled
    std::string setup_target;   // its address, or the sealed TOTP secret
    std::string resume_session; // a resumed flow continues this session
    bool verified = false;      // password reset: the account has proved itself
    std::string source;         // client address that opened the flow
    std::string identity;       // the identity it was opened for, e.g. "u:alice"
    uint64_t seq = 0;           // opening order
    // Whether the flow has got past its credential: such a flow is never
    // pushed out for a newer one.
    bool Proven() const { return kind == FlowKind::kLogin ? phase != quor::FlowPhaseCredential : verified; }
    // The back-off key of the account, or of the identity while it names none.
    std::string AccountKey() const { return account_id.empty() ? "i:" + identity : "a:" + account_id; }
  };

  IdentityService(IdentityOptions options, std::unique_ptr<Store> store, std::string master_key, Outbox outbox);

  int64_t Now() const;
  quor::Time NowTime() const;
  // Flow lookup by token under mu_; ends an expired flow.
  quor::Result<Flow*> FindFlow(const std::string& flow_token, FlowKind kind);
  // Opens the flow, making room for it first; fails when no room can be made.
  quor::Result<std::string> NewFlow(Flow flow);
  bool EvictOldestUnproven(const std::function<bool(const Flow&)>& among);
  // The back-off in force for the next proof of `flow`; failures feed it.
  quor::Err Throttled(const Flow& flow);
  void CountFailure(const Flow& flow);
  std::string SourceKey(const Flow& flow) const;
  // Password hashing through the gate; busy: "shared.system.unavailable".
  quor::Result<bool> VerifyPassword(const std::string& hash, const std::string& password);
  quor::Result<std::string> HashPassword(const std::string& password);
  quor::Err StoreFailed(const quor::Err& e) const;
  // Ends the account's sign-ins except `keep_session` ("" ends all).
  quor::Err EndSessions(const std::string& account_id, const std::string& keep_session);
  void EndFlow(const std::string& flow_id);
  void PurgeFlows(int64_t now);
  quor::Err FailAttempt(Flow* flow, quor::Err err);
  quor::Err CodeError(CodeCheck check, Flow* flow);

  quor::Account ToAccount(const StoredAccount& a) const;
  std::vector<quor::MfaMethodInfo> FactorsOf(const StoredAccount& a) const;
  std::vector<quor::MfaType> SetupMethodsOf(const StoredAccount& a) const;
  // After the credential (or a completed set-up) of a login flow: the next
  // MFA state, or tokens.
  quor::Result<quor::FlowStepAnswer> Advance(Flow* flow, const StoredAccount& account, bool mfa_done);
  quor::Result<quor::TokenSet> IssueTokens(Flow* flow, const StoredAccount& account);
  quor::TokenSet SignPair(const StoredAccount& a, const std::string& sid, const std::string& device_id,
                          const std::string& refresh_id, int64_t access_exp, int64_t refresh_exp,
                          const std::string& user_claims) const;
  quor::Result<TokenClaims> CheckAccess(const std::string& token, bool allow_expired);
  // Issues a code and writes it to the outbox, or, with `deliver` false,
  // issues it and sends nothing: an unknown address is answered like a known one.
  quor::Result<quor::CodeSendAnswer> SendCode(const std::string& purpose, const std::string& channel,
                                              const std::string& address, const std::string& subject,
                                              bool deliver = true);
  quor::Result<StoredAccount> Mutable(const std::string& account_id);
  quor::Err SetMfaEnabled(const std::string& account_id, bool enabled);
  quor::Err SetGroupMembership(const std::string& group_name, const std::vector<std::string>& account_ids,
                               bool member);
  std::optional<int64_t> MatchTotp(const StoredAccount& a, const std::string& code);
  std::string QrImage(const std::string& uri) const;
  void Log(quor::LogLevel level, const std::string& text) const;

  IdentityOptions opts_;
  std::string master_;
  TokenSigner signer_;
  std::string seal_key_;
  PasswordHasher hasher_;
  HashGate gate_;
  CodeBook codes_;
  Outbox outbox_;

  // Token checks and the other reads share it; sign-ins and changes hold it
  // alone. Writers go first, so a stream of token checks cannot starve them.
  torvane::util::WriterPreferringRWLock mu_;
  std::unique_ptr<Store> store_;
  std::map<std::string, Flow> flows_;  // by flow id
  uint64_t flow_seq_ = 0;
  Backoff backoff_;         // by account
  Backoff source_backoff_;  // by client address
  SendWindow sends_;
  std::map<std::string, quor::Network> networks_;
};

}  // namespace host::identity
