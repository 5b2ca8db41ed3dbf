/*
 * Signs accounts in and keeps the accounts, groups and accesses behind them. A login is a Flow in
 * memory: AuthFlowInit opens it, AuthFlowGetChallenge sends a code where one is used,
 * AuthFlowVerify proves the credential, and Advance asks for a second factor or issues tokens.
 * Password resets share the flow table under their own kind. Lasting records are copied out of
 * store_, changed and Put back. Flows, networks and the store are guarded by mu_; slow password
 * hashing runs without that lock, so state is looked up again after it.
 */
#include "host/identity/service.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <shared_mutex>

#include "errors/error.hpp"
#include "host/identity/crypto.hpp"
#include "host/identity/qr.hpp"
#include "host/identity/totp.hpp"
#include "utils/cores.hpp"
#include "utils/format.hpp"

namespace host::identity {

using nlohmann::json;
using quor::Err;
using quor::Result;
using torvane::util::Sprintf;

namespace {

// ---- errors ------------------------------------------------------------------

const torvane::errors::Instance& Factory() {
  // Registered once, on first use; the static pointer keeps the instance alive for the reference
  // that is returned.
  static const std::shared_ptr<torvane::errors::Instance> f = *torvane::errors::Register("iam");
  return *f;
}

// An empty reason is left out instead of being attached as blank text. The meta pairs carry
// details a program can read, such as the name of the bad field.
Err Fail(const std::string& code, const std::string& reason = {},
         const std::vector<std::pair<std::string, std::string>>& meta = {}) {
  std::vector<torvane::errors::Option> opts;
  if (!reason.empty()) opts.push_back(torvane::errors::WithReason(reason));
  for (const auto& [k, v] : meta) opts.push_back(torvane::errors::WithMeta(k, v));
  return Err(Factory().New(code, opts));
}

constexpr const char* kParamInvalid = "shared.request.param_invalid";
constexpr const char* kNotFound = "shared.resource.not_found";
constexpr const char* kNotAvailable = "shared.auth.method_not_available";
constexpr const char* kFlowInvalid = "shared.auth.flow_invalid";
constexpr const char* kFlowExpired = "shared.auth.flow_expired";
constexpr const char* kFlowStep = "shared.auth.flow_step_invalid";
constexpr const char* kCredential = "shared.auth.credential_invalid";
constexpr const char* kAttempts = "shared.auth.attempts_exceeded";
constexpr const char* kCodeInvalid = "shared.auth.code_invalid";
constexpr const char* kCodeExpired = "shared.auth.code_expired";
constexpr const char* kCodeUsed = "shared.auth.code_used";
constexpr const char* kCodeTries = "shared.auth.code_attempts_exceeded";
constexpr const char* kAccessInvalid = "shared.auth.access_token_invalid";
constexpr const char* kAccessExpired = "shared.auth.access_token_expired";
constexpr const char* kRefreshInvalid = "shared.auth.refresh_token_invalid";
constexpr const char* kRefreshExpired = "shared.auth.refresh_token_expired";
constexpr const char* kAlreadyExists = "shared.account.already_exists";
constexpr const char* kUnavailable = "shared.system.unavailable";
constexpr const char* kInternal = "shared.system.internal";

Err AccountNotFound() { return Fail("shared.account.not_found", "account does not exist"); }
Err Param(const std::string& field, const std::string& reason) { return Fail(kParamInvalid, reason, {{"field", field}}); }
Err NotAvailable(const std::string& what) { return Fail(kNotAvailable, what + " is not available on this host"); }

// The calls of this thread are made for this origin (see SetCallOrigin).
thread_local quor::CallOrigin t_origin;

// ---- validation -------------------------------------------------------------

constexpr size_t kMaxName = 128;
constexpr size_t kMaxEmail = 254;
constexpr size_t kMaxClaims = 4096;
constexpr size_t kMaxMetadata = 64 * 1024;
constexpr size_t kMaxDevices = 20;
constexpr int64_t kDefaultAccess = 2 * 3600;
constexpr int64_t kDefaultRefresh = 7 * 24 * 3600;
// 10 * 366 * 86400 = 316224000 seconds. Seconds() caps requested lifetimes here, which keeps sums
// such as now + lifetime far from overflowing.
constexpr int64_t kMaxLifetime = 10LL * 366 * 24 * 3600;

// The parameter is unsigned char so that bytes from 0x80 up, as in UTF-8 text, compare as large
// values. As a signed char they would be negative and count as control characters.
bool HasControl(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// Checks the form only: one '@' that is neither first nor last, no control characters and none of
// the listed separators. Three bytes is the shortest form, one on each side of the '@'. Callers
// lower-case the address first.
bool ValidEmail(const std::string& e) {
  if (e.size() < 3 || e.size() > kMaxEmail || HasControl(e)) return false;
  size_t at = e.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == e.size() || e.find('@', at + 1) != std::string::npos)
    return false;
  return e.find_first_of(" \"<>(),;:\\[]") == std::string::npos;
}

// Also the rule for group and access names. The limit counts bytes, so a name in a multi-byte
// script reaches it with fewer than 128 characters.
bool ValidUsername(const std::string& u) { return !u.empty() && u.size() <= kMaxName && !HasControl(u); }

bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "+86", "86" -> "+86"; empty when it is no country code.
std::string NormalCountryCode(const std::string& cc) {
  // One leading plus is taken off, so "++86" leaves "+86", which is not all digits and is refused.
  // An empty input fails AllDigits and comes back empty too.
  std::string d = !cc.empty() && cc[0] == '+' ? cc.substr(1) : cc;
  if (!AllDigits(d) || d.size() > 4) return {};
  return "+" + d;
}

bool ValidNumber(const std::string& n) { return AllDigits(n) && n.size() >= 4 && n.size() <= 20; }

const std::vector<std::string>& CountryCodeList() {
  static const std::vector<std::string> codes = {"+1", "+33", "+44", "+49", "+61", "+65", "+81", "+82", "+86", "+852", "+853", "+886"};
  return codes;
}

// The list holds codes with their plus, so a bare "86" is not found; run NormalCountryCode first.
bool SupportedCountryCode(const std::string& cc) {
  const auto& l = CountryCodeList();
  return std::find(l.begin(), l.end(), cc) != l.end();
}

// Normalises and checks a phone; an error names the bad field.
Err CheckPhone(quor::Phone* p) {
  std::string cc = NormalCountryCode(p->CountryCode);
  if (cc.empty() || !SupportedCountryCode(cc)) return Param("country_code", "this country code is not supported");
  if (!ValidNumber(p->Number)) return Param("number", "a phone number has 4 to 20 digits");
  // Written back only after both checks pass, so an error leaves the caller's phone as it was.
  p->CountryCode = cc;
  return nullptr;
}

Err CheckPassword(const std::string& pw) {
  if (pw.empty()) return Param("password", "the password must not be empty");
  if (pw.size() > kMaxPasswordBytes) return Param("password", "the password is too long");
  return nullptr;
}

// One text form for a phone number, used as the address of codes and messages. A code is looked up
// by this exact text, so sending and checking must both build it here. The space matters as well:
// AuthFlowMfaSetupConfirm splits the text at it to get the two parts back.
std::string PhoneAddress(const std::string& cc, const std::string& number) { return cc + " " + number; }

// Keeps the first character and everything from the '@' on. The three stars are fixed, so they do
// not tell how long the hidden part is.
std::string MaskEmail(const std::string& e) {
  size_t at = e.find('@');
  if (at == std::string::npos || at == 0) return "***";
  return e.substr(0, 1) + "***" + e.substr(at);
}

// Shows the last four digits: "12345678" becomes "***5678".
std::string MaskNumber(const std::string& n) { return n.size() > 4 ? "***" + n.substr(n.size() - 4) : n; }

// Zero and negative durations mean that none was given and take the fallback. The cast cuts
// fractions off, so a duration below one second counts as zero as well.
int64_t Seconds(quor::Duration d, int64_t fallback) {
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s <= 0) return fallback;
  return std::min(s, kMaxLifetime);
}

// Flows are stored under the hash of their token, so the table does not hold the token itself. The
// same id is built into the purpose of the codes sent for the flow.
std::string FlowId(const std::string& token) { return HexEncode(Sha256(token)); }
std::string NewId() { return torvane::errors::NewTraceID(); }

// How many hashes fit into `memory`: at least one, at most one per core.
size_t HashSlots(size_t memory, size_t per_hash) {
  // With 256 MiB of memory and 64 MiB per hash there are 4 slots on a machine with 8 cores. With
  // 32 MiB the division gives 0 and the clamp raises it to 1. A cost of zero would divide by zero,
  // so it takes one slot per core instead.
  const size_t cores = torvane::util::UsableCores();
  return std::clamp<size_t>(per_hash ? memory / per_hash : cores, 1, cores);
}

// "Bearer <token>" is taken as the token.
std::string StripScheme(const std::string& t) {
  // The length must exceed 7, so the bare prefix is returned unchanged and later fails as a token.
  // Two spellings of the scheme are recognised; another casing stays part of the token.
  if (t.size() > 7 && (t.compare(0, 7, "Bearer ") == 0 || t.compare(0, 7, "bearer ") == 0)) return t.substr(7);
  return t;
}

bool IsPasswordMethod(const std::string& m) {
  return m == quor::CredentialUsernamePassword || m == quor::CredentialEmailPassword ||
         m == quor::CredentialPhonePassword;
}
bool IsCodeMethod(const std::string& m) { return m == quor::CredentialEmailCode || m == quor::CredentialPhoneCode; }
bool IsProviderMethod(const std::string& m) {
  return m == quor::CredentialWeChat || m == quor::CredentialApple || m == quor::CredentialGoogle ||
         m == quor::CredentialPasskey;
}

// Meant for methods that passed IsProviderMethod: whatever is not one of the first three is called
// a passkey.
std::string ProviderName(const std::string& m) {
  if (m == quor::CredentialWeChat) return "WeChat sign-in";
  if (m == quor::CredentialApple) return "Sign in with Apple";
  if (m == quor::CredentialGoogle) return "Google sign-in";
  return "Passkey sign-in";
}

// The keys are the stored format and must match those DeviceFromJson reads; a key renamed on one
// side reads back as empty or zero.
json DeviceToJson(const quor::DeviceInfo& d) {
  return {{"category", d.Category}, {"type", d.Type},      {"os", d.OS},         {"language", d.Language},
          {"name", d.Name},         {"model", d.Model},    {"serial", d.SerialNumber}, {"version", d.Version},
          {"push_token", d.PushToken}, {"metadata", d.Metadata}};
}

quor::DeviceInfo DeviceFromJson(const json& j) {
  quor::DeviceInfo d;
  // A field that is missing or has another type becomes empty or zero, so a partial record still
  // loads. The contains test must come first, because indexing a const json with an absent key is
  // undefined.
  auto s = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
  auto i = [&](const char* k) { return j.contains(k) && j[k].is_number_integer() ? j[k].get<int64_t>() : int64_t{0}; };
  d.Category = i("category");
  d.Type = i("type");
  d.OS = s("os");
  d.Language = i("language");
  d.Name = s("name");
  d.Model = s("model");
  d.SerialNumber = s("serial");
  d.Version = s("version");
  d.PushToken = s("push_token");
  d.Metadata = s("metadata");
  return d;
}

// Stored as a pair of seconds and nanoseconds. TimeFromJson takes exactly two integers and turns
// anything else into the default time.
json TimeToJson(const quor::Time& t) { return json::array({t.sec, t.nsec}); }
quor::Time TimeFromJson(const json& j) {
  if (!j.is_array() || j.size() != 2 || !j[0].is_number_integer() || !j[1].is_number_integer()) return quor::Time{};
  return quor::Time::Unix(j[0].get<int64_t>(), j[1].get<int64_t>());
}

json WindowToJson(const quor::TimeControl& w) {
  json ranges = json::array();
  for (const auto& r : w.TimeRanges) ranges.push_back({{"start", TimeToJson(r.Start)}, {"end", TimeToJson(r.End)}});
  return {{"ranges", ranges},         {"frequency", w.Frequency},     {"repeat_end", TimeToJson(w.RepeatEndTime)},
          {"interval", w.RepeatInterval}, {"indexes", w.RepeatIndexes}, {"use_location", w.UseLocation}};
}

// Reads what WindowToJson writes and skips each part that is missing or of the wrong type, leaving
// that field at its default. A value that is no object gives a default window.
quor::TimeControl WindowFromJson(const json& j) {
  quor::TimeControl w;
  if (!j.is_object()) return w;
  if (j.contains("ranges") && j["ranges"].is_array())
    for (const auto& r : j["ranges"])
      if (r.is_object())
        w.TimeRanges.push_back({TimeFromJson(r.value("start", json())), TimeFromJson(r.value("end", json()))});
  if (j.contains("frequency") && j["frequency"].is_number_integer()) w.Frequency = j["frequency"].get<int64_t>();
  if (j.contains("repeat_end")) w.RepeatEndTime = TimeFromJson(j["repeat_end"]);
  if (j.contains("interval") && j["interval"].is_number_integer()) w.RepeatInterval = j["interval"].get<int64_t>();
  if (j.contains("indexes") && j["indexes"].is_array())
    for (const auto& v : j["indexes"])
      if (v.is_number_integer()) w.RepeatIndexes.push_back(v.get<int64_t>());
  if (j.contains("use_location") && j["use_location"].is_boolean()) w.UseLocation = j["use_location"].get<bool>();
  return w;
}

quor::Access ToAccess(const StoredAccess& a) { return {a.name, a.scope, a.operation, WindowFromJson(a.window)}; }

template <class T>
std::vector<T> PageOf(std::vector<T> all, const quor::Page& page) {
  // A negative offset counts as zero, an offset at or past the end gives an empty page, and a
  // limit of zero or less means no limit. With 10 items, offset 8 and limit 5, two items remain, 5
  // is not below 2, and the page ends at the end of the list. Comparing the limit with the
  // remainder avoids adding two large numbers.
  int64_t off = std::max<int64_t>(page.Offset, 0);
  if (off >= static_cast<int64_t>(all.size())) return {};
  auto first = all.begin() + off;
  auto last = page.Limit > 0 && page.Limit < static_cast<int64_t>(all.end() - first) ? first + page.Limit : all.end();
  return std::vector<T>(std::make_move_iterator(first), std::make_move_iterator(last));
}

}  // namespace

// ---- construction and host set-up ----------------------------------------------

Result<std::shared_ptr<IdentityService>> IdentityService::Create(const std::shared_ptr<quor::DocDBHandler>& db,
                                                                 IdentityOptions options) {
  auto store = Store::Open(db);
  if (!store) return store.error();
  // The data directory is prepared here only when no signing key was given, since the master key
  // may then have to live there.
  if (options.signing_key.empty()) {
    std::error_code ec;
    // create_directories answers true only when it made a directory, so the owner-only mode is set
    // on a new one and an existing directory keeps its mode. Its error is examined on the next
    // line.
    if (std::filesystem::create_directories(options.data_dir, ec)) ::chmod(options.data_dir.c_str(), 0700);
    if (ec) return torvane::util::Errorf("identity: cannot create the data directory %q: %s", options.data_dir, ec.message());
  }
  auto key = LoadOrCreateMasterKey(options.signing_key, options.data_dir);
  if (!key) return key.error();
  std::string dir = options.outbox_dir.empty() ? options.data_dir + "/outbox" : options.outbox_dir;
  auto outbox = Outbox::Open(dir);
  if (!outbox) return outbox.error();
  // Wiped after the master key has been obtained and before the options move into the service, so
  // opts_ does not carry the key along.
  Wipe(options.signing_key);
  return std::shared_ptr<IdentityService>(
      new IdentityService(std::move(options), std::move(*store), std::move(*key), std::move(*outbox)));
}

// One master key yields three keys through different labels, so token signing, secret sealing and
// code hashing do not share one. Changing a label changes its key: tokens signed or secrets sealed
// before would no longer be accepted. Members are initialised in the order the class declares
// them, so opts_ and master_ must stay declared ahead of the members that read them.
IdentityService::IdentityService(IdentityOptions options, std::unique_ptr<Store> store, std::string master_key,
                                 Outbox outbox)
    : opts_(std::move(options)),
      master_(std::move(master_key)),
      signer_(DeriveKey(master_, "token signing")),
      seal_key_(DeriveKey(master_, "secret sealing")),
      hasher_(opts_.password_cost),
      gate_(HashLimits{HashSlots(opts_.hash_memory, opts_.password_cost.mem), opts_.hash_queue}),
      codes_(DeriveKey(master_, "code hashing"), opts_.codes),
      outbox_(std::move(outbox)),
      store_(std::move(store)),
      backoff_(opts_.backoff),
      source_backoff_(opts_.source_backoff),
      sends_(opts_.sends) {}

// The origin belongs to the thread and stays until it is set again. It must therefore be set on
// the thread that runs the call, before the call; otherwise limits and session checks use the
// previous caller's origin.
void IdentityService::SetCallOrigin(const quor::CallOrigin& origin) { t_origin = origin; }

Err IdentityService::StoreFailed(const Err& e) const {
  // Said once here, where it happens; the caller gets the same text.
  Log(quor::LogLevel::kError, e.Text());
  return Fail(kInternal, e.Text());
}

// The three outcomes differ: true and false are answers about the password, while an error means
// that the gate was full and nothing was checked. Callers return that error without counting a
// failed attempt. An empty hash runs the dummy check and leaves ok false. Call it without mu_,
// because the gate may make the caller wait.
Result<bool> IdentityService::VerifyPassword(const std::string& hash, const std::string& password) {
  bool ok = false;
  bool ran = gate_.Run([&] {
    if (hash.empty()) hasher_.VerifyDummy(password);
    else ok = hasher_.Verify(hash, password);
  });
  if (!ran) return Fail(kUnavailable, "too many passwords are being checked; try again shortly");
  return ok;
}

Result<std::string> IdentityService::HashPassword(const std::string& password) {
  // A placeholder that the work in the gate replaces. When the gate refuses, ran is false and the
  // placeholder is not used.
  Result<std::string> hash = std::string();
  bool ran = gate_.Run([&] { hash = hasher_.Hash(password); });
  if (!ran) return Fail(kUnavailable, "too many passwords are being checked; try again shortly");
  if (!hash) return Fail(kInternal, hash.error().Text());
  return hash;
}

// Times in the service come through here, so opts_.clock can replace the system clock for flows,
// codes and tokens alike.
quor::Time IdentityService::NowTime() const { return opts_.clock ? opts_.clock() : quor::Time::Now(); }
int64_t IdentityService::Now() const { return NowTime().sec; }

void IdentityService::Log(quor::LogLevel level, const std::string& text) const {
  if (opts_.log) opts_.log->Write(level, text);
}

// Makes sure the named account exists as an enabled service administrator. An existing account
// gets its rights back but keeps its password, so calling this again with another password does
// not change it. A missing account needs a password and is created.
Err IdentityService::SeedAdministrator(const std::string& username, const std::string& email,
                                       const std::string& password) {
  if (!ValidUsername(username)) return torvane::util::Errorf("identity: the administrator needs a valid user name");
  std::string mail = AsciiLower(email);
  if (!mail.empty() && !ValidEmail(mail)) return torvane::util::Errorf("identity: the administrator's e-mail address is not valid");
  {
    std::lock_guard lock(mu_);
    if (const auto* a = store_->AccountByUsername(username)) {
      // A password given now is for creating the account only.
      Log(quor::LogLevel::kInfo, Sprintf("identity: the administrator %q exists; its stored password stands", username));
      // With nothing to change, the write is skipped.
      if (a->service_admin && a->enabled) return nullptr;
      StoredAccount copy = *a;
      copy.service_admin = true;
      copy.enabled = true;
      if (Err e = store_->Put(copy)) return e;
      return nullptr;
    }
  }
  if (password.empty())
    return torvane::util::Errorf(
        "identity: no password for the administrator %q, who does not exist yet: set TORVANE_ADMIN_PASSWORD or "
        "admin.password in the seed file",
        username);
  auto hash = hasher_.Hash(password);
  if (!hash) return hash.error();
  std::lock_guard lock(mu_);
  // The lock was released while hashing, so the account may have been created meanwhile. That
  // counts as success.
  if (store_->AccountByUsername(username)) return nullptr;
  StoredAccount a;
  a.id = NewId();
  a.username = username;
  // An address that another account already uses is left out and the administrator is created
  // without one, rather than failing the set-up.
  if (!mail.empty() && !store_->AccountByEmail(mail)) a.email = mail;
  a.password_hash = *hash;
  a.service_admin = true;
  a.created_ms = NowTime().ToUnixMilli();
  if (Err e = store_->Put(a)) return e;
  Log(quor::LogLevel::kInfo, Sprintf("identity: created the service administrator %q", username));
  return nullptr;
}

Result<bool> IdentityService::PasswordStands(const std::string& username, const std::string& password) {
  // The hash is copied while the lock is held, because the slow check below runs without it and
  // the store's record may change in that time.
  std::string hash;
  {
    std::lock_guard lock(mu_);
    if (const auto* a = store_->AccountByUsername(username)) hash = a->password_hash;
  }
  if (hash.empty() || password.empty()) return false;
  return VerifyPassword(hash, password);
}

// Replaces the whole set; of two networks with the same ID the later one stays. SetNetworkScopes
// resolves against this map, so the networks must be set first. Scopes already stored in accounts
// are not recomputed.
void IdentityService::SetNetworks(const std::vector<quor::Network>& networks) {
  std::lock_guard lock(mu_);
  networks_.clear();
  for (const auto& n : networks) networks_[n.ID] = n;
}

// Replaces the account's scopes as a whole. The new list is built in a copy, so an unknown network
// returns before Put and leaves the stored scopes as they were.
Err IdentityService::SetNetworkScopes(const std::string& account_id, const std::vector<quor::NetworkScope>& scopes) {
  std::lock_guard lock(mu_);
  const auto* a = store_->Account(account_id);
  if (!a) return AccountNotFound();
  StoredAccount copy = *a;
  copy.networks.clear();
  for (const auto& s : scopes) {
    auto it = networks_.find(s.NetworkID);
    if (it == networks_.end()) return Fail(kNotFound, Sprintf("network %q does not exist", s.NetworkID));
    // The root is the top of the parent chain; the chain is bounded by the network count.
    std::string root = s.NetworkID;
    // If c has parent b and b has parent a, a scope on c gets root a. A parent that is not in the
    // map ends the walk and its ID is taken as the root. The bound ends the loop even if the
    // parents form a circle.
    for (size_t i = 0; i <= networks_.size(); ++i) {
      auto n = networks_.find(root);
      if (n == networks_.end() || n->second.ParentID.empty()) break;
      root = n->second.ParentID;
    }
    copy.networks.push_back({s.NetworkID, root, s.Operations, s.WithSubnetworks});
  }
  if (Err e = store_->Put(copy)) return StoreFailed(e);
  return nullptr;
}

// ---- records ------------------------------------------------------------------------

quor::Account IdentityService::ToAccount(const StoredAccount& a) const {
  // What leaves the service about credentials is whether they exist: Password and Totp are flags,
  // and neither the hash nor the sealed secret is copied.
  quor::Account out;
  out.ID = a.id;
  out.Username = a.username;
  out.UsernameModified = a.username_modified;
  out.Metadata = a.metadata;
  out.Password = !a.password_hash.empty();
  out.Phone_ = {a.phone_cc, a.phone_number};
  out.Email = a.email;
  out.Totp = !a.totp_sealed.empty();
  out.MfaEnabled = a.mfa_enabled;
  out.ServiceAdmin = a.service_admin;
  out.Groups = a.groups;
  for (const auto& n : a.networks) out.ManagedNetworks.push_back({n.network_id, n.root_id, n.operations, n.with_subnetworks});
  for (const auto& d : a.devices)
    out.Devices.push_back({d.id, DeviceFromJson(d.info), quor::Time::UnixMilli(d.last_seen_ms)});
  out.CreatedAt = quor::Time::UnixMilli(a.created_ms);
  return out;
}

// Lists the second factors the account can answer now, with addresses masked because this is shown
// before the second factor is proven. An empty list makes Advance offer enrolment instead.
std::vector<quor::MfaMethodInfo> IdentityService::FactorsOf(const StoredAccount& a) const {
  std::vector<quor::MfaMethodInfo> out;
  if (!a.totp_sealed.empty()) out.push_back({quor::MfaTypeTotp, "", ""});
  if (!a.email.empty()) out.push_back({quor::MfaTypeEmail, MaskEmail(a.email), ""});
  if (!a.phone_number.empty()) out.push_back({quor::MfaTypeSms, MaskNumber(a.phone_number), a.phone_cc});
  return out;
}

std::vector<quor::MfaType> IdentityService::SetupMethodsOf(const StoredAccount&) const {
  return {quor::MfaTypeTotp, quor::MfaTypeEmail, quor::MfaTypeSms};
}

// Hands out a copy of the stored account. Changes to it have no effect until it is Put, so
// returning early drops them. The caller must hold mu_ from here until the Put, or a change made
// in between would be overwritten.
Result<StoredAccount> IdentityService::Mutable(const std::string& account_id) {
  if (account_id.empty()) return Param("account_id", "an account is required");
  const auto* a = store_->Account(account_id);
  if (!a) return AccountNotFound();
  return *a;
}

// ---- flows ---------------------------------------------------------------------------

void IdentityService::PurgeFlows(int64_t now) {
  // A flow counts as expired from the second it names, the same limit FindFlow uses. Erasing
  // returns the next iterator, which keeps the loop valid.
  for (auto it = flows_.begin(); it != flows_.end();)
    it = it->second.expires <= now ? flows_.erase(it) : std::next(it);
}

// Removes the flow with the lowest seq among those that match and are not Proven(). The order is
// that of opening, not of expiry, since a flow's expiry is renewed when it moves to its second
// factor. False means there was nothing it may remove.
bool IdentityService::EvictOldestUnproven(const std::function<bool(const Flow&)>& among) {
  auto oldest = flows_.end();
  for (auto it = flows_.begin(); it != flows_.end(); ++it)
    if (!it->second.Proven() && among(it->second) && (oldest == flows_.end() || it->second.seq < oldest->second.seq))
      oldest = it;
  if (oldest == flows_.end()) return false;
  flows_.erase(oldest);
  return true;
}

// A flood from one client address or against one identity pushes out its own
// older flows, never another's; only a full table takes the oldest of all.
Result<std::string> IdentityService::NewFlow(Flow flow) {
  // May erase other flows, so a Flow pointer obtained earlier must not be used after this call.
  // Expired flows go first so that they do not count against the limits.
  auto busy = [] { return Fail(kUnavailable, "too many sign-ins are in progress; try again later"); };
  PurgeFlows(Now());
  flow.source = t_origin.client_address;
  // True when there is room for one more flow of the same sort, making room if needed. At a limit
  // of 5 with 5 matching flows, the oldest unproven one among those 5 goes; if all 5 are proven,
  // the new flow is refused.
  auto bound = [&](size_t limit, auto same) -> bool {
    size_t n = 0;
    for (const auto& [id, f] : flows_) n += same(f) ? 1 : 0;
    return n < limit || EvictOldestUnproven(same);
  };
  if (!flow.source.empty() &&
      !bound(opts_.flows_per_source, [&](const Flow& f) { return f.source == flow.source; }))
    return busy();
  if (!flow.identity.empty() &&
      !bound(opts_.flows_per_identity, [&](const Flow& f) { return f.kind == flow.kind && f.identity == flow.identity; }))
    return busy();
  if (flows_.size() >= opts_.max_flows && !EvictOldestUnproven([](const Flow&) { return true; })) return busy();
  // The token goes to the client and its hash becomes the key. The lifetime and the attempts start
  // here, whatever the caller had put into the flow.
  std::string token = RandomHandle();
  flow.id = FlowId(token);
  flow.seq = ++flow_seq_;
  flow.expires = Now() + opts_.flow_lifetime;
  flow.attempts_left = opts_.flow_attempts;
  flows_[flow.id] = std::move(flow);
  return token;
}

// Failures are charged to the address of the present call, so a flow continued from elsewhere
// counts against whoever answers it. The flow's opening address is the fallback. An empty key
// means that no address is known, and then only the account is throttled.
std::string IdentityService::SourceKey(const Flow& flow) const {
  const std::string& addr = t_origin.client_address.empty() ? flow.source : t_origin.client_address;
  return addr.empty() ? std::string() : "s:" + addr;
}

// The longer of two waits decides: 3 seconds for the account and 10 for the source make 10.
// Callers ask this before they look at the password or code, so an answer given during the wait is
// not examined and costs no attempt.
Err IdentityService::Throttled(const Flow& flow) {
  int64_t now = Now();
  int64_t wait = backoff_.Wait(flow.AccountKey(), now);
  if (std::string source = SourceKey(flow); !source.empty())
    wait = std::max(wait, source_backoff_.Wait(source, now));
  if (wait <= 0) return nullptr;
  return Fail(kAttempts, Sprintf("too many failed attempts; try again in %d seconds", wait));
}

// Counts under the same two keys Throttled reads; the two methods must keep using the same keys.
void IdentityService::CountFailure(const Flow& flow) {
  int64_t now = Now();
  backoff_.Fail(flow.AccountKey(), now);
  if (std::string source = SourceKey(flow); !source.empty()) source_backoff_.Fail(source, now);
}

// Destroys the flow, so pointers and references to it are dead afterwards. Callers take what they
// still need from it first.
void IdentityService::EndFlow(const std::string& flow_id) { flows_.erase(flow_id); }

// Needs mu_ held exclusively, because an expired flow is erased here. The pointer holds until that
// flow is erased, and after mu_ has been released the flow must be looked up again. A token of the
// other kind is answered exactly like an unknown one.
Result<IdentityService::Flow*> IdentityService::FindFlow(const std::string& flow_token, FlowKind kind) {
  if (flow_token.empty() || flow_token.size() > 256) return Fail(kFlowInvalid, "the flow token is not valid");
  auto it = flows_.find(FlowId(flow_token));
  if (it == flows_.end() || it->second.kind != kind)
    return Fail(kFlowInvalid, "no open flow has this token; it ended or never existed");
  // The expired answer is given while the entry is still in the table. Once it has been removed
  // here or by PurgeFlows, the same token reads as unknown.
  if (Now() >= it->second.expires) {
    flows_.erase(it);
    return Fail(kFlowExpired, "the flow has expired; start again");
  }
  return &it->second;
}

// Counts one failure for the throttle and one against the flow. When attempts_left goes from 1 to
// 0 the flow ends and the attempts error replaces err. The flow may thus be gone on return, so
// callers return the result at once and do not touch the flow again.
Err IdentityService::FailAttempt(Flow* flow, Err err) {
  CountFailure(*flow);
  if (--flow->attempts_left <= 0) {
    EndFlow(flow->id);
    return Fail(kAttempts, "too many failed attempts; start again");
  }
  return err;
}

// A wrong code and a missing one cost the flow an attempt; an expired, used or exhausted one does
// not, since the remedy is to ask for a new code. A null flow is for codes checked outside any
// flow, where nothing is counted here.
Err IdentityService::CodeError(CodeCheck check, Flow* flow) {
  switch (check) {
    case CodeCheck::kOk: return nullptr;
    case CodeCheck::kExpired: return Fail(kCodeExpired, "the code has expired; ask for a new one");
    case CodeCheck::kUsed: return Fail(kCodeUsed, "the code was already used; ask for a new one");
    case CodeCheck::kExhausted: return Fail(kCodeTries, "too many wrong codes; ask for a new one");
    case CodeCheck::kNone:
      return flow ? FailAttempt(flow, Fail(kCodeInvalid, "no code was sent for this step; ask for one first"))
                  : Fail(kCodeInvalid, "no code was sent to this address; ask for one first");
    case CodeCheck::kWrong: break;
  }
  Err wrong = Fail(kCodeInvalid, "the code is wrong");
  return flow ? FailAttempt(flow, wrong) : wrong;
}

// Two limits apply in turn: the number of sends per client address, then the cooldown of the code
// itself. A cooldown is a normal answer with a waiting time, not an error.
Result<quor::CodeSendAnswer> IdentityService::SendCode(const std::string& purpose, const std::string& channel,
                                                        const std::string& address, const std::string& subject,
                                                        bool deliver) {
  quor::CodeSendAnswer out;
  // One client may have only so many codes sent, to whatever addresses.
  if (const std::string& source = t_origin.client_address; !source.empty()) {
    if (int64_t wait = sends_.Take(source, Now()); wait > 0) {
      out.Result = quor::CodeSendResultCooldownRequired;
      out.NextAllowed = std::chrono::seconds(wait);
      return out;
    }
  }
  // Issued even when the message will not be delivered, so that an unknown address meets the same
  // cooldown as a known one.
  auto issued = codes_.Issue(purpose, address, Now());
  if (!issued) return Fail(kUnavailable, issued.error().Text());
  out.NextAllowed = std::chrono::seconds(issued->next_allowed);
  if (issued->cooldown) {
    out.Result = quor::CodeSendResultCooldownRequired;
    return out;
  }
  // The undelivered case ends with the same result as a delivered one, and the code is wiped since
  // nobody is to receive it.
  if (!deliver) {
    Wipe(issued->code);
    out.Result = quor::CodeSendResultSentOrIgnored;
    return out;
  }
  // The minutes come from a whole division: a lifetime of 600 seconds reads as 10, and 90 seconds
  // would read as 1.
  std::string body = "Your Torvane code is " + issued->code + ".\nIt is valid for " +
                     std::to_string(codes_.policy().lifetime / 60) + " minutes. If you did not ask for it, ignore this message.\n";
  Wipe(issued->code);
  // The body holds the code in clear, so it is wiped as soon as it is written, before the outcome
  // is looked at. The log line names the file and not the code.
  auto path = outbox_.Write(channel, address, subject, body);
  Wipe(body);
  if (!path) return Fail(kInternal, path.error().Text());
  Log(quor::LogLevel::kInfo, Sprintf("identity: %s code written to %s", channel, *path));
  out.Result = quor::CodeSendResultSentOrIgnored;
  return out;
}

// Gives the matching time step, or nothing for a wrong code, an account without an authenticator
// or a secret that cannot be opened. The last used step goes into the match; the caller must store
// the returned step, or the same code would match again.
std::optional<int64_t> IdentityService::MatchTotp(const StoredAccount& a, const std::string& code) {
  if (a.totp_sealed.empty()) return std::nullopt;
  auto secret = Open(seal_key_, a.totp_sealed);
  if (!secret) return std::nullopt;
  auto step = TotpMatch(*secret, code, Now(), a.totp_last_step);
  Wipe(*secret);
  return step;
}

// Opens a login flow whether or not the account exists. Input is validated without the lock, which
// is taken for the lookup and the new flow.
Result<quor::AuthFlowInitAnswer> IdentityService::AuthFlowInit(const quor::AuthFlowInitRequest& req) {
  // Tested before the unknown methods, so a provider this host knows but cannot serve is told
  // apart from a misspelt method.
  if (IsProviderMethod(req.Method)) return NotAvailable(ProviderName(req.Method));
  if (!IsPasswordMethod(req.Method) && !IsCodeMethod(req.Method))
    return Param("method", Sprintf("unknown login method %q", req.Method));
  Flow f;
  f.method = req.Method;
  if (req.Method == quor::CredentialUsernamePassword) {
    if (!ValidUsername(req.Username)) return Param("username", "a user name is required");
    f.username = req.Username;
    // The prefixes u:, e: and p: keep the kinds of identity apart in the limit of flows per
    // identity, even where a user name reads like an address.
    f.identity = "u:" + req.Username;
  } else if (req.Method == quor::CredentialEmailPassword || req.Method == quor::CredentialEmailCode) {
    std::string mail = AsciiLower(req.Email);
    if (!ValidEmail(mail)) return Param("email", "a valid e-mail address is required");
    f.email = mail;
    f.identity = "e:" + mail;
  } else {
    if (!req.Phone_ || req.Phone_->Number.empty()) return Param("number", "a phone number is required");
    f.phone = *req.Phone_;
    if (Err e = CheckPhone(&f.phone)) return e;
    f.identity = "p:" + PhoneAddress(f.phone.CountryCode, f.phone.Number);
  }
  if (req.DeviceID.size() > kMaxName || HasControl(req.DeviceID)) return Param("device_id", "the device id is not valid");
  f.device = req.Device;
  f.has_device = true;
  // A client that sends no id gets a new one, so its next sign-in without an id counts as another
  // device.
  f.device_id = req.DeviceID.empty() ? NewId() : req.DeviceID;
  f.access_lifetime = std::chrono::seconds(Seconds(req.AccessLifetime, kDefaultAccess));
  f.refresh_lifetime = std::chrono::seconds(Seconds(req.RefreshLifetime, kDefaultRefresh));
  // Creating an account needs an address proven by a code, so the wish is dropped for password
  // methods.
  f.create = req.CreateIfNotExist && IsCodeMethod(req.Method);
  f.phase = quor::FlowPhaseCredential;
  f.state = IsCodeMethod(req.Method) ? quor::LoginFlowChallengeRequired : quor::LoginFlowVerifyRequired;

  std::lock_guard lock(mu_);
  const StoredAccount* a = !f.username.empty() ? store_->AccountByUsername(f.username)
                           : !f.email.empty()  ? store_->AccountByEmail(f.email)
                                               : store_->AccountByPhone(f.phone.CountryCode, f.phone.Number);
  // Without an enabled account the flow still opens with an empty account_id, and the answer has
  // the same form. The later steps turn the empty id into a plain failure, or into a sign-up if
  // create is set.
  if (a && a->enabled) f.account_id = a->id;
  quor::AuthFlowInitAnswer out;
  // Read before f is moved into NewFlow.
  out.State = f.state;
  auto token = NewFlow(std::move(f));
  if (!token) return token.error();
  out.FlowToken = std::move(*token);
  return out;
}

Result<quor::FlowChallengeAnswer> IdentityService::AuthFlowGetChallenge(const quor::FlowChallengeRequest& req) {
  std::lock_guard lock(mu_);
  auto f = FindFlow(req.FlowToken, FlowKind::kLogin);
  if (!f) return f.error();
  Flow* flow = *f;
  quor::FlowChallengeAnswer out;
  std::string channel, address, purpose;
  bool deliver = true;
  // Two steps can send something: the credential step of a code method and the check of an
  // existing second factor. Any other state is answered as forbidden, which is a result and not an
  // error.
  if (flow->phase == quor::FlowPhaseCredential) {
    if (!IsCodeMethod(flow->method)) {
      out.Result = quor::CodeSendResultForbidden;  // a password step has nothing to send
      return out;
    }
    const StoredAccount* a = flow->account_id.empty() ? nullptr : store_->Account(flow->account_id);
    // An unknown address is answered like a known one, so that the answer does not tell who has an account.
    deliver = a != nullptr || flow->create;
    // The flow's id is part of the purpose, so a code sent for this login is of no use in another
    // flow, and one for the first step is of no use for the second factor.
    purpose = "login:" + flow->id;
    if (flow->method == quor::CredentialEmailCode) {
      channel = "email";
      address = flow->email;
    } else {
      channel = "sms";
      address = PhoneAddress(flow->phone.CountryCode, flow->phone.Number);
    }
  } else if (flow->state == quor::LoginFlowMFAVerify) {
    const StoredAccount* a = store_->Account(flow->account_id);
    if (!a) return AccountNotFound();
    purpose = "mfa:" + flow->id;
    // The chosen method must be one the account has. The address comes from the stored account and
    // not from the request, so the caller cannot direct the code elsewhere.
    if (req.MfaMethod == quor::MfaTypeEmail && !a->email.empty()) {
      channel = "email";
      address = a->email;
    } else if (req.MfaMethod == quor::MfaTypeSms && !a->phone_number.empty()) {
      channel = "sms";
      address = PhoneAddress(a->phone_cc, a->phone_number);
    } else if (req.MfaMethod == quor::MfaTypeTotp && !a->totp_sealed.empty()) {
      out.Result = quor::CodeSendResultSentOrIgnored;  // the code is in the authenticator
      return out;
    } else {
      out.Result = quor::CodeSendResultForbidden;
      return out;
    }
  } else {
    out.Result = quor::CodeSendResultForbidden;
    return out;
  }
  // Kept even when a cooldown holds the sending back, so that a code sent before can still be
  // checked. There is one such address per flow: asking by SMS after e-mail means that the SMS
  // code is the one looked for.
  flow->code_address = address;
  // An unknown address gets a code that goes nowhere: its wrong answers read as a known one's.
  auto sent = SendCode(purpose, channel, address, "Your Torvane sign-in code", deliver);
  if (!sent) return sent.error();
  out.Result = sent->Result;
  out.NextAllowed = sent->NextAllowed;
  return out;
}

// Opens the session, records the device and signs the token pair. The caller holds mu_ and has
// finished every step of the sign-in. The flow is left open here; Advance ends it once this has
// succeeded.
Result<quor::TokenSet> IdentityService::IssueTokens(Flow* flow, const StoredAccount& account) {
  int64_t now = Now();
  // Sessions whose refresh token has expired are of no use to anyone.
  if (Err e = store_->DeleteSessions([&](const StoredSession& s) { return s.refresh_expires <= now; }))
    return StoreFailed(e);
  // A resumed sign-in is replaced by the one its completed second factor opens.
  if (!flow->resume_session.empty() && store_->Session(flow->resume_session))
    if (Err e = store_->DeleteSession(flow->resume_session)) return StoreFailed(e);

  StoredSession s;
  s.id = NewId();
  s.account_id = account.id;
  s.device_id = flow->device_id;
  // The refresh token carries this value and the session keeps its hash alone. TokenRefresh
  // compares the two to tell the current refresh token from a spent one.
  std::string refresh_id = RandomHandle();
  s.refresh_id_hash = HexEncode(Sha256(refresh_id));
  s.created = now;
  s.refresh_expires = now + std::chrono::duration_cast<std::chrono::seconds>(flow->refresh_lifetime).count();
  int64_t access_exp = now + std::chrono::duration_cast<std::chrono::seconds>(flow->access_lifetime).count();
  // The session is stored before the account's device list. If the second write fails, the caller
  // gets an error and no tokens for that session.
  if (Err e = store_->Put(s)) return StoreFailed(e);

  StoredAccount copy = account;
  // A known device keeps its stored description and its place in the list; just its last use is
  // updated.
  auto dev = std::find_if(copy.devices.begin(), copy.devices.end(), [&](const StoredDevice& d) { return d.id == s.device_id; });
  if (dev == copy.devices.end()) {
    copy.devices.push_back({s.device_id, flow->has_device ? DeviceToJson(flow->device) : json::object(), 0});
    // push_back may move the elements, so the iterator is taken anew.
    dev = copy.devices.end() - 1;
  }
  // Set before the erase below, which makes dev invalid.
  dev->last_seen_ms = NowTime().ToUnixMilli();
  // A new device is appended, so at 21 entries the first in the list goes and the new one stays.
  // The order is that of adding, not of last use.
  if (copy.devices.size() > kMaxDevices) copy.devices.erase(copy.devices.begin());
  if (Err e = store_->Put(copy)) return StoreFailed(e);
  Log(quor::LogLevel::kInfo, Sprintf("identity: %q signed in", account.username));
  return SignPair(copy, s.id, s.device_id, refresh_id, access_exp, s.refresh_expires, "");
}

// One set of claims serves both tokens; type, id and expiry are replaced between the two
// signatures. The refresh token's id must be the value whose hash the session holds, while the
// access token's id is random and not stored.
quor::TokenSet IdentityService::SignPair(const StoredAccount& a, const std::string& sid, const std::string& device_id,
                                         const std::string& refresh_id, int64_t access_exp, int64_t refresh_exp,
                                         const std::string& user_claims) const {
  TokenClaims c;
  c.subject = a.id;
  c.username = a.username;
  c.device_id = device_id;
  c.session_id = sid;
  c.issued_at = Now();
  c.user_claims = user_claims;
  c.type = kAccessType;
  c.token_id = RandomHandle();
  c.expires_at = access_exp;
  quor::TokenSet out;
  out.AccessToken = signer_.Sign(c);
  c.type = kRefreshType;
  c.token_id = refresh_id;
  c.expires_at = refresh_exp;
  out.RefreshToken = signer_.Sign(c);
  return out;
}

// The one way from a proven step to the next or to tokens. mfa_done says that the second factor
// was proven or enrolled in this very call. The caller must pass the account as last stored,
// because IssueTokens writes a copy of it back.
Result<quor::FlowStepAnswer> IdentityService::Advance(Flow* flow, const StoredAccount& account, bool mfa_done) {
  quor::FlowStepAnswer out;
  out.Account_ = std::make_shared<const quor::Account>(ToAccount(account));
  flow->account_id = account.id;
  if (account.mfa_enabled && !mfa_done) {
    auto factors = FactorsOf(account);
    flow->phase = quor::FlowPhaseMFA;
    // The second step gets its own attempts and lifetime, so failures at the password do not
    // shorten it. The code address is cleared because it belonged to the credential step.
    flow->attempts_left = opts_.flow_attempts;
    flow->expires = Now() + opts_.flow_lifetime;
    flow->code_address.clear();
    if (!factors.empty()) {
      // Enrolling a new factor here would skip the one the account has, so none is offered.
      flow->state = quor::LoginFlowMFAVerify;
      out.MfaMethods = factors;
    } else {
      // Second-factor sign-in is on but the account has no factor, so one must be enrolled before
      // any token is given.
      flow->state = quor::LoginFlowMFASetup;
      out.SetupMethods = SetupMethodsOf(account);
    }
    out.State = flow->state;
    return out;
  }
  auto tokens = IssueTokens(flow, account);
  if (!tokens) return tokens.error();
  // The account's failures are forgiven after the whole sign-in, not after the password alone.
  // Those of the source stay, since one good account says nothing about its other tries. The key
  // must be read before EndFlow destroys the flow.
  backoff_.Clear(flow->AccountKey());
  EndFlow(flow->id);
  out.State = quor::LoginFlowAuthenticated;
  out.Tokens = *tokens;
  return out;
}

// Proves the first credential, by password or by code, and passes the account to Advance. The lock
// is a unique_lock because the password branch lets go of it during the slow check.
Result<quor::FlowVerifyAnswer> IdentityService::AuthFlowVerify(const quor::FlowVerifyRequest& req) {
  std::unique_lock lock(mu_);
  auto f = FindFlow(req.FlowToken, FlowKind::kLogin);
  if (!f) return f.error();
  Flow* flow = *f;
  if (flow->phase != quor::FlowPhaseCredential)
    return Fail(kFlowStep, "this flow is past its credential step; answer its second factor");
  // Comes before both branches, so a password and a code are held back alike.
  if (Err e = Throttled(*flow)) return e;
  quor::FlowVerifyAnswer out;
  if (IsPasswordMethod(flow->method)) {
    // An empty or overlong password costs an attempt but no hashing.
    if (req.Password.empty() || req.Password.size() > kMaxPasswordBytes)
      return FailAttempt(flow, Fail(kCredential, "the account or password is wrong"));
    const StoredAccount* a = flow->account_id.empty() ? nullptr : store_->Account(flow->account_id);
    // Without an account the hash is empty, which makes VerifyPassword run the dummy check. The
    // copy also serves below to see whether the password changed meanwhile.
    std::string hash = a ? a->password_hash : std::string();
    // Taken now because the flow may be erased by another call while the lock is open; after that
    // the pointer must not be used.
    std::string id = flow->id;
    // The hash is compared without the lock: it is slow on purpose.
    lock.unlock();
    auto ok = VerifyPassword(hash, req.Password);
    lock.lock();
    // The check did not run, so no attempt is counted and the flow stays open for another try.
    if (!ok) return ok.error();
    // Flow and account are looked up afresh, since both may have changed or gone during the check.
    auto it = flows_.find(id);
    if (it == flows_.end()) return Fail(kFlowInvalid, "no open flow has this token; it ended or never existed");
    flow = &it->second;
    a = flow->account_id.empty() ? nullptr : store_->Account(flow->account_id);
    // A hash that differs from the copy means the password was changed during the check, so the
    // result speaks for an old password and does not count. The three cases give one answer.
    if (!*ok || !a || a->password_hash != hash) {
      Log(quor::LogLevel::kInfo, "identity: a password sign-in failed");
      return FailAttempt(flow, Fail(kCredential, "the account or password is wrong"));
    }
    auto step = Advance(flow, *a, false);
    if (!step) return step.error();
    out.Step = std::move(*step);
    // Without tokens a second factor is still to come, and the client continues with the same
    // token.
    if (!out.Step.Tokens) out.Step.FlowToken = req.FlowToken;
    return out;
  }
  // A code method.
  if (req.Code.empty() || req.Code.size() > 16) return FailAttempt(flow, Fail(kCodeInvalid, "the code is wrong"));
  // An empty address means that no code was asked for in this step, so there is nothing to
  // compare. Purpose and address must be the same texts AuthFlowGetChallenge used.
  auto check = flow->code_address.empty() ? CodeCheck::kNone
                                          : codes_.Check("login:" + flow->id, flow->code_address, req.Code, Now());
  if (check != CodeCheck::kOk) return CodeError(check, flow);
  const StoredAccount* a = flow->account_id.empty() ? nullptr : store_->Account(flow->account_id);
  if (!a) {
    // Reached when the undelivered code of an unknown address was matched; the answer is the one a
    // wrong code gets.
    if (!flow->create) return FailAttempt(flow, Fail(kCodeInvalid, "the code is wrong"));
    // Sign-up by code: the account is named after the address it proved.
    a = flow->email.empty() ? store_->AccountByPhone(flow->phone.CountryCode, flow->phone.Number)
                            : store_->AccountByEmail(flow->email);
    if (!a) {
      StoredAccount n;
      n.id = NewId();
      std::string base = flow->email.empty() ? flow->phone.CountryCode + flow->phone.Number : flow->email;
      n.username = base;
      // The address may already be somebody's user name. If it is taken, "-2" is tried, then "-3"
      // and so on until a name is free.
      for (int i = 2; store_->AccountByUsername(n.username); ++i) n.username = base + "-" + std::to_string(i);
      n.email = flow->email;
      if (flow->email.empty()) {
        n.phone_cc = flow->phone.CountryCode;
        n.phone_number = flow->phone.Number;
      }
      n.created_ms = NowTime().ToUnixMilli();
      if (Err e = store_->Put(n)) return StoreFailed(e);
      // Points at the stored record, since n ends with this block and Advance still needs the
      // account below.
      a = store_->Account(n.id);
      out.AccountCreated = true;
      Log(quor::LogLevel::kInfo, Sprintf("identity: created the account %q by sign-up", n.username));
    }
  }
  auto step = Advance(flow, *a, false);
  if (!step) return step.error();
  out.Step = std::move(*step);
  if (!out.Step.Tokens) out.Step.FlowToken = req.FlowToken;
  return out;
}

// Starts enrolling a factor inside a login whose account has none yet. The candidate is held in
// the flow, and the account is not changed until AuthFlowMfaSetupConfirm sees a right code.
// Calling it again replaces the candidate.
Result<quor::FlowMfaSetupAnswer> IdentityService::AuthFlowMfaSetupInitiate(const quor::FlowMfaSetupRequest& req) {
  std::lock_guard lock(mu_);
  auto f = FindFlow(req.FlowToken, FlowKind::kLogin);
  if (!f) return f.error();
  Flow* flow = *f;
  if (flow->state != quor::LoginFlowMFASetup) return Fail(kFlowStep, "this flow is not enrolling a second factor");
  const StoredAccount* a = store_->Account(flow->account_id);
  if (!a) return AccountNotFound();
  quor::FlowMfaSetupAnswer out;
  if (req.Method == quor::MfaTypeTotp) {
    std::string secret = RandomBytes(kTotpSecretBytes);
    out.Issuer = opts_.issuer;
    // The secret is handed out in two forms, text to type in and a picture to scan, and in this
    // answer only.
    out.Secret = Base32Encode(secret);
    out.Img = QrImage(OtpauthUri(opts_.issuer, a->username, secret));
    flow->setup_method = quor::MfaTypeTotp;
    // Sealed with the same key as stored secrets, so that confirming can copy the value into the
    // account as it is.
    flow->setup_target = Seal(seal_key_, secret);
    Wipe(secret);
    return out;
  }
  std::string channel, address;
  if (req.Method == quor::MfaTypeEmail) {
    // An empty address in the request stands for the one the account already has.
    std::string mail = AsciiLower(req.Email.empty() ? a->email : req.Email);
    if (!ValidEmail(mail)) return Param("email", "a valid e-mail address is required");
    // The account's own address passes. One that belongs to somebody else is refused before a code
    // is sent.
    if (const auto* other = store_->AccountByEmail(mail); other && other->id != a->id)
      return Fail(kAlreadyExists, "this e-mail address belongs to another account", {{"field", "email"}});
    channel = "email";
    address = mail;
  } else if (req.Method == quor::MfaTypeSms) {
    quor::Phone p = req.Phone_.value_or(quor::Phone{a->phone_cc, a->phone_number});
    if (Err e = CheckPhone(&p)) return e;
    if (const auto* other = store_->AccountByPhone(p.CountryCode, p.Number); other && other->id != a->id)
      return Fail(kAlreadyExists, "this phone number belongs to another account", {{"field", "number"}});
    channel = "sms";
    address = PhoneAddress(p.CountryCode, p.Number);
  } else {
    return Param("method", Sprintf("unknown second factor %q", req.Method));
  }
  auto sent = SendCode("setup:" + flow->id, channel, address, "Your Torvane verification code");
  if (!sent) return sent.error();
  // Set after SendCode returned without an error, so a failed sending leaves an earlier candidate
  // in place. A cooldown also gets here, and a code sent earlier to the same address can then
  // confirm.
  flow->setup_method = req.Method;
  flow->setup_target = address;
  out.Result = sent->Result;
  out.NextAllowed = sent->NextAllowed;
  return out;
}

// Stores the enrolled factor once its code is right, then finishes the sign-in without asking for
// the factor a second time. An empty setup_method means that no enrolment was begun.
Result<quor::FlowStepAnswer> IdentityService::AuthFlowMfaSetupConfirm(const quor::FlowMfaCodeRequest& req) {
  std::lock_guard lock(mu_);
  auto f = FindFlow(req.FlowToken, FlowKind::kLogin);
  if (!f) return f.error();
  Flow* flow = *f;
  if (flow->state != quor::LoginFlowMFASetup || flow->setup_method.empty())
    return Fail(kFlowStep, "no second factor is being enrolled in this flow; start the enrolment first");
  if (Err e = Throttled(*flow)) return e;
  auto acc = Mutable(flow->account_id);
  if (!acc) return acc.error();
  StoredAccount a = *acc;
  if (req.Code.empty() || req.Code.size() > 16) return FailAttempt(flow, Fail(kCodeInvalid, "the code is wrong"));
  if (flow->setup_method == quor::MfaTypeTotp) {
    auto secret = Open(seal_key_, flow->setup_target);
    if (!secret) return Fail(kInternal, "the enrolment secret cannot be read");
    // A new secret has no used step yet, so -1 lets any step in the accepted window match.
    auto step = TotpMatch(*secret, req.Code, Now(), -1);
    Wipe(*secret);
    if (!step) return FailAttempt(flow, Fail(kCodeInvalid, "the code is wrong"));
    a.totp_sealed = flow->setup_target;
    // Remembering the step keeps the enrolment code from being used once more for the next
    // sign-in.
    a.totp_last_step = *step;
  } else {
    auto check = codes_.Check("setup:" + flow->id, flow->setup_target, req.Code, Now());
    if (check != CodeCheck::kOk) return CodeError(check, flow);
    if (flow->setup_method == quor::MfaTypeEmail) {
      a.email = flow->setup_target;
    } else {
      // Undoes PhoneAddress: "+86 1234" splits into "+86" and "1234". A country code holds no
      // space, so the first one is the border.
      size_t sp = flow->setup_target.find(' ');
      a.phone_cc = flow->setup_target.substr(0, sp);
      a.phone_number = flow->setup_target.substr(sp + 1);
    }
  }
  // The factor is stored before tokens are issued, so it stays enrolled even if issuing them
  // fails.
  if (Err e = store_->Put(a)) return StoreFailed(e);
  auto out = Advance(flow, a, true);
  if (!out) return out.error();
  return out;
}

// The request does not say which factor the code belongs to. It is tried as an authenticator code
// first and then against the last code sent, and a failure is counted once for both.
Result<quor::FlowStepAnswer> IdentityService::AuthFlowMfaVerify(const quor::FlowMfaCodeRequest& req) {
  std::lock_guard lock(mu_);
  auto f = FindFlow(req.FlowToken, FlowKind::kLogin);
  if (!f) return f.error();
  Flow* flow = *f;
  if (flow->state != quor::LoginFlowMFAVerify) return Fail(kFlowStep, "this flow is not waiting for a second factor");
  if (Err e = Throttled(*flow)) return e;
  auto acc = Mutable(flow->account_id);
  if (!acc) return acc.error();
  StoredAccount a = *acc;
  if (req.Code.empty() || req.Code.size() > 16) return FailAttempt(flow, Fail(kCodeInvalid, "the code is wrong"));
  if (auto step = MatchTotp(a, req.Code)) {
    a.totp_last_step = *step;
    // Stored before Advance, so the step is spent even if no tokens come of it. The updated
    // account must also be the one passed on, because IssueTokens writes it again and an older
    // copy would bring the old step back.
    if (Err e = store_->Put(a)) return StoreFailed(e);
    return Advance(flow, a, true);
  }
  if (!flow->code_address.empty()) {
    auto check = codes_.Check("mfa:" + flow->id, flow->code_address, req.Code, Now());
    if (check == CodeCheck::kOk) return Advance(flow, a, true);
    // A wrong or missing sent code is not yet final, since it may be an authenticator code used
    // before; the test below finds that out. The other results speak of the sent code itself and
    // are returned as they are.
    if (check != CodeCheck::kWrong && check != CodeCheck::kNone) return CodeError(check, flow);
  }
  if (!a.totp_sealed.empty()) {
    // A right code of a step already used is told apart from a wrong one.
    StoredAccount fresh = a;
    // With -1 no step counts as used, so a match here means a right code whose step was already
    // spent. The changed copy is not stored, and the attempt still counts as failed.
    fresh.totp_last_step = -1;
    if (MatchTotp(fresh, req.Code))
      return FailAttempt(flow, Fail(kCodeUsed, "this code was already used; wait for the next one"));
  }
  return FailAttempt(flow, Fail(kCodeInvalid, "the code is wrong"));
}

// Continues a sign-in that was left before its second factor, from its access token alone. A new
// flow starts at the second factor, and the old session stands until IssueTokens replaces it.
Result<quor::FlowStepAnswer> IdentityService::AuthFlowResume(const std::string& access_token) {
  std::lock_guard lock(mu_);
  auto claims = CheckAccess(access_token, false);
  if (!claims) return claims.error();
  const StoredSession* s = store_->Session(claims->session_id);
  // Only a sign-in whose second factor is still open has a flow to continue;
  // anything else would turn a bare access token into a fresh pair.
  if (!s->mfa_pending)
    return Fail(kFlowStep, "this sign-in has no open second-factor step; there is nothing to resume");
  const StoredAccount* a = store_->Account(claims->subject);
  Flow f;
  // CheckAccess found the session and an enabled account under the lock held here, so s and a are
  // not null.
  f.method = quor::CredentialUsernamePassword;
  f.account_id = a->id;
  f.username = a->username;
  f.identity = "u:" + a->username;
  f.device_id = s->device_id;
  // The new access token lasts as long as the old one was meant to: issued at 1000 and expiring at
  // 8200 gives 7200 seconds. The floor is 60.
  f.access_lifetime = std::chrono::seconds(std::max<int64_t>(claims->expires_at - claims->issued_at, 60));
  // What is left of the old session is carried over, so resuming does not lengthen the sign-in.
  // With three days left, the new refresh token gets three days.
  f.refresh_lifetime = std::chrono::seconds(std::max<int64_t>(s->refresh_expires - Now(), 60));
  f.resume_session = s->id;
  auto token = NewFlow(std::move(f));
  if (!token) return token.error();
  Flow* flow = &flows_[FlowId(*token)];
  // The copy makes Advance take its second-factor branch even if the stored account has the
  // setting off. It is not saved, and the answer below is rebuilt from the stored account so that
  // it shows the real setting.
  StoredAccount account = *a;
  // The credential was proven when the session began; the second factor is what stays open.
  account.mfa_enabled = true;
  auto step = Advance(flow, account, false);
  if (!step) return step.error();
  step->FlowToken = *token;
  step->Account_ = std::make_shared<const quor::Account>(ToAccount(*a));
  return step;
}

// Reports on a flow of either kind without changing its attempts or expiry. The lock is exclusive
// all the same, because FindFlow erases an expired flow.
Result<quor::AuthFlowInspectResult> IdentityService::AuthFlowInspect(const std::string& flow_token) {
  std::lock_guard lock(mu_);
  auto f = FindFlow(flow_token, FlowKind::kLogin);
  if (!f) {
    auto r = FindFlow(flow_token, FlowKind::kReset);
    if (!r) return f.error();
    f = r;
  }
  const Flow& flow = **f;
  quor::AuthFlowInspectResult out;
  out.Phase = flow.phase;
  out.State = flow.state;
  out.Method = flow.method;
  out.ExpireAt = quor::Time::Unix(flow.expires);
  out.AttemptsRemaining = flow.attempts_left;
  out.AccountID = flow.account_id;
  out.Username = flow.username;
  out.Email = flow.email;
  out.Phone_ = flow.phone;
  if (flow.has_device) out.Device = flow.device;
  out.DeviceID = flow.device_id;
  // The stored account's present user name replaces the one noted when the flow opened, which may
  // be empty or out of date. The factors are listed only in the step that asks for one.
  if (const StoredAccount* a = flow.account_id.empty() ? nullptr : store_->Account(flow.account_id)) {
    out.Username = a->username;
    if (flow.state == quor::LoginFlowMFAVerify) out.AvailableMfaMethods = FactorsOf(*a);
  }
  return out;
}

// ---- tokens -------------------------------------------------------------------------

Result<TokenClaims> IdentityService::CheckAccess(const std::string& token, bool allow_expired) {
  // A good signature is not enough: the session and the account must still stand, so a logout or a
  // disabled account stops a token before it expires. Success means that both records exist, and
  // callers rely on that without a test as long as they hold mu_.
  TokenClaims c;
  switch (signer_.Verify(StripScheme(token), Now(), &c)) {
    case TokenFault::kNone: break;
    case TokenFault::kMalformed: return Fail(kAccessInvalid, "the token is malformed");
    case TokenFault::kSignature: return Fail(kAccessInvalid, "the token's signature is not valid");
    case TokenFault::kExpired:
      // Expiry alone may be passed over, for TokenRefresh. The checks below still apply to an
      // expired token.
      if (!allow_expired) return Fail(kAccessExpired, "the token has expired; refresh it or sign in again");
      break;
  }
  // Both kinds of token are signed with one key, so the type is what stops a refresh token from
  // being used as an access token.
  if (c.type != kAccessType) return Fail(kAccessInvalid, "this is not an access token");
  const StoredSession* s = store_->Session(c.session_id);
  if (!s || s->revoked || s->account_id != c.subject) return Fail(kAccessInvalid, "the token's sign-in has ended");
  const StoredAccount* a = store_->Account(c.subject);
  if (!a || !a->enabled) return Fail(kAccessInvalid, "the token's account no longer exists");
  return c;
}

Result<quor::TokenVerifyAnswer> IdentityService::TokenVerify(const std::string& access_token) {
  // Nothing is changed, so a shared lock is enough and checks can run side by side.
  std::shared_lock lock(mu_);
  auto c = CheckAccess(access_token, false);
  if (!c) return c.error();
  const StoredAccount* a = store_->Account(c->subject);
  quor::TokenVerifyAnswer out;
  // A session with a pending second factor passes this check; the caller learns of it from
  // MfaNeeded and must act on it.
  out.MfaNeeded = store_->Session(c->session_id)->mfa_pending;
  out.AccountID = a->id;
  out.Username = a->username;
  out.DeviceID = c->device_id;
  out.UserClaims = c->user_claims;
  return out;
}

// Takes both tokens of a pair and gives a new pair for the same session. The refresh id changes
// each time, so a refresh token works once.
Result<quor::TokenSet> IdentityService::TokenRefresh(const quor::TokenRefreshRequest& req) {
  if (req.UserClaims.size() > kMaxClaims) return Param("user_claims", "the claims are too long");
  std::lock_guard lock(mu_);
  TokenClaims r;
  switch (signer_.Verify(StripScheme(req.Tokens.RefreshToken), Now(), &r)) {
    case TokenFault::kNone: break;
    case TokenFault::kMalformed: return Fail(kRefreshInvalid, "the refresh token is malformed");
    case TokenFault::kSignature: return Fail(kRefreshInvalid, "the refresh token's signature is not valid");
    case TokenFault::kExpired: return Fail(kRefreshExpired, "the refresh token has expired; sign in again");
  }
  if (r.type != kRefreshType) return Fail(kRefreshInvalid, "this is not a refresh token");
  // The access token may have expired (that is what a refresh is for), but it must be ours and of the same session.
  auto a = CheckAccess(req.Tokens.AccessToken, true);
  if (!a) return a.error();
  // Two valid tokens of different sign-ins must not be combined, even if they belong to one
  // account.
  if (a->session_id != r.session_id || a->subject != r.subject)
    return Fail(kRefreshInvalid, "the two tokens do not belong to one sign-in");
  const StoredSession* s = store_->Session(r.session_id);
  if (!ConstantTimeEqual(s->refresh_id_hash, HexEncode(Sha256(r.token_id)))) {
    // A spent refresh token that comes back was copied: the sign-in it belongs to ends.
    if (Err e = store_->DeleteSession(r.session_id)) return StoreFailed(e);
    Log(quor::LogLevel::kWarn, Sprintf("identity: a used refresh token of %q came back; that sign-in has ended",
                                       r.username));
    return Fail(kRefreshInvalid, "this refresh token was already used; the sign-in has ended");
  }
  const StoredAccount* acc = store_->Account(r.subject);
  // Storing the new hash is what spends the old refresh token. It is stored before the new pair is
  // signed; if the write fails, the old token stays good.
  StoredSession copy = *s;
  std::string refresh_id = RandomHandle();
  copy.refresh_id_hash = HexEncode(Sha256(refresh_id));
  if (Err e = store_->Put(copy)) return StoreFailed(e);
  // The access token gets a new lifetime while the session's end stays where it was, so refreshing
  // does not extend the sign-in. The user claims are those of this request; claims of the earlier
  // token are not carried over.
  return SignPair(*acc, copy.id, copy.device_id, refresh_id, Now() + Seconds(req.AccessLifetime, kDefaultAccess),
                  copy.refresh_expires, req.UserClaims);
}

// An empty device id ends the account's sign-ins on all devices. CheckAccess looks the session up,
// so access tokens already handed out stop working as well.
Err IdentityService::Logout(const std::string& account_id, const std::string& device_id) {
  std::lock_guard lock(mu_);
  if (!store_->Account(account_id)) return AccountNotFound();
  if (Err e = store_->DeleteSessions([&](const StoredSession& s) {
        return s.account_id == account_id && (device_id.empty() || s.device_id == device_id);
      }))
    return StoreFailed(e);
  return nullptr;
}

// An empty keep_session matches no session, so all of the account's sign-ins end. The caller must
// hold mu_ exclusively.
Err IdentityService::EndSessions(const std::string& account_id, const std::string& keep_session) {
  if (Err e = store_->DeleteSessions(
          [&](const StoredSession& s) { return s.account_id == account_id && s.id != keep_session; }))
    return StoreFailed(e);
  return nullptr;
}

// ---- password -----------------------------------------------------------------------

Result<quor::PasswordFlowInitAnswer> IdentityService::AccountPasswordFlowInit(const quor::AccountKey& key) {
  std::lock_guard lock(mu_);
  const StoredAccount* a = nullptr;
  std::string identity;
  // The first key that is filled in decides, in the order id, user name, e-mail, phone. If it
  // finds nothing, the others are not tried.
  if (!key.AccountID.empty()) {
    a = store_->Account(key.AccountID);
    identity = "a:" + key.AccountID;
  } else if (!key.Username.empty()) {
    a = store_->AccountByUsername(key.Username);
    identity = "u:" + key.Username;
  } else if (!key.Email.empty()) {
    a = store_->AccountByEmail(key.Email);
    // Lower-cased so that different spellings of one address count as one identity in the limit of
    // flows.
    identity = "e:" + AsciiLower(key.Email);
  } else if (!key.Phone_.Number.empty()) {
    a = store_->AccountByPhone(NormalCountryCode(key.Phone_.CountryCode), key.Phone_.Number);
    identity = "p:" + PhoneAddress(NormalCountryCode(key.Phone_.CountryCode), key.Phone_.Number);
  } else {
    return Param("username", "name the account by user name, e-mail address or phone");
  }
  if (a && !a->enabled) a = nullptr;
  // An unknown account is answered as a known one without recovery means:
  // a flow that no step can complete.
  quor::PasswordFlowInitAnswer out;
  // The methods offered are those the account can really answer, with addresses masked because
  // nothing has been proven yet.
  if (a && !a->password_hash.empty()) out.Methods.push_back({quor::PasswordVerifyOldPassword, "", ""});
  if (a && !a->email.empty()) out.Methods.push_back({quor::PasswordVerifyEmail, MaskEmail(a->email), ""});
  if (a && !a->phone_number.empty())
    out.Methods.push_back({quor::PasswordVerifySms, MaskNumber(a->phone_number), a->phone_cc});
  out.State = out.Methods.empty() ? quor::PasswordFlowInitNoRecovery : quor::PasswordFlowInitMethodRequired;
  Flow f;
  f.kind = FlowKind::kReset;
  if (a) {
    f.account_id = a->id;
    f.username = a->username;
  }
  // Set for unknown accounts too, so that repeated tries on one name are held to the same limit of
  // flows.
  f.identity = identity;
  f.phase = quor::FlowPhaseUnspecified;
  f.state = 0;
  auto token = NewFlow(std::move(f));
  if (!token) return token.error();
  out.FlowToken = std::move(*token);
  return out;
}

// Sends the reset code to an address stored with the account, chosen by method. An account without
// that address and an unknown account get the same forbidden result.
Result<quor::CodeSendAnswer> IdentityService::AccountPasswordFlowSendCode(const std::string& flow_token,
                                                                          const quor::PasswordVerifyMethod& method) {
  std::lock_guard lock(mu_);
  auto f = FindFlow(flow_token, FlowKind::kReset);
  if (!f) return f.error();
  Flow* flow = *f;
  const StoredAccount* a = flow->account_id.empty() ? nullptr : store_->Account(flow->account_id);
  std::string channel, address;
  if (method == quor::PasswordVerifyEmail && a && !a->email.empty()) {
    channel = "email";
    address = a->email;
  } else if (method == quor::PasswordVerifySms && a && !a->phone_number.empty()) {
    channel = "sms";
    address = PhoneAddress(a->phone_cc, a->phone_number);
  } else if (method == quor::PasswordVerifyEmail || method == quor::PasswordVerifySms ||
             method == quor::PasswordVerifyOldPassword) {
    quor::CodeSendAnswer out;
    out.Result = quor::CodeSendResultForbidden;  // nothing to send by this method for this account
    return out;
  } else {
    return Param("method", Sprintf("unknown verification method %q", method));
  }
  auto sent = SendCode("reset:" + flow->id, channel, address, "Your Torvane password reset code");
  if (!sent) return sent.error();
  // A cooldown leaves the address as it was. If a code was sent before, its address is still noted
  // and that code can be checked; if none was, AccountPasswordFlowVerify reports that none was
  // sent.
  if (sent->Result == quor::CodeSendResultSentOrIgnored) flow->code_address = address;
  return sent;
}

// Proves the right to reset, by the old password or by a code, and marks the flow as verified.
// Nothing else changes here; AccountPasswordFlowComplete does the rest. If both are given, the old
// password alone decides.
Err IdentityService::AccountPasswordFlowVerify(const quor::PasswordFlowVerifyRequest& req) {
  std::unique_lock lock(mu_);
  auto f = FindFlow(req.FlowToken, FlowKind::kReset);
  if (!f) return f.error();
  Flow* flow = *f;
  if (req.OldPassword.empty() && req.Code.empty()) return Param("code", "give the code or the old password");
  if (Err e = Throttled(*flow)) return e;
  if (!req.OldPassword.empty()) {
    if (req.OldPassword.size() > kMaxPasswordBytes) return FailAttempt(flow, Fail(kCredential, "the old password is wrong"));
    const StoredAccount* a = flow->account_id.empty() ? nullptr : store_->Account(flow->account_id);
    // No account or no password: the same time is spent and the same answer given.
    std::string hash = a ? a->password_hash : std::string(), id = flow->id;
    // The copies of the hash and the flow id outlive the unlocked time; the flow and account
    // pointers do not and are looked up again below.
    lock.unlock();
    auto ok = VerifyPassword(hash, req.OldPassword);
    lock.lock();
    if (!ok) return ok.error();
    auto it = flows_.find(id);
    if (it == flows_.end()) return Fail(kFlowInvalid, "no open flow has this token; it ended or never existed");
    a = it->second.account_id.empty() ? nullptr : store_->Account(it->second.account_id);
    // As at sign-in, a hash that changed during the check makes the result void, and it is
    // answered like a wrong password.
    if (!*ok || !a || a->password_hash != hash)
      return FailAttempt(&it->second, Fail(kCredential, "the old password is wrong"));
    it->second.verified = true;
    backoff_.Clear(it->second.AccountKey());
    return nullptr;
  }
  if (req.Code.size() > 16) return FailAttempt(flow, Fail(kCodeInvalid, "the code is wrong"));
  auto check = flow->code_address.empty() ? CodeCheck::kNone
                                          : codes_.Check("reset:" + flow->id, flow->code_address, req.Code, Now());
  if (check != CodeCheck::kOk) return CodeError(check, flow);
  // The flag is the one thing AccountPasswordFlowComplete asks for, so it must be set after the
  // code has passed and not before.
  flow->verified = true;
  backoff_.Clear(flow->AccountKey());
  return nullptr;
}

// Puts the new password in place in three phases: copy what is needed under the lock, do the two
// slow hash runs without it, then lock again and store after fresh checks.
Err IdentityService::AccountPasswordFlowComplete(const std::string& flow_token, const std::string& new_password) {
  if (Err e = CheckPassword(new_password)) return e;
  std::unique_lock lock(mu_);
  auto f = FindFlow(flow_token, FlowKind::kReset);
  if (!f) return f.error();
  if (!(*f)->verified) return Fail(kFlowStep, "prove the account first, by a code or the old password");
  const StoredAccount* a = store_->Account((*f)->account_id);
  if (!a) return AccountNotFound();
  std::string old = a->password_hash, id = (*f)->id, account_id = a->id;
  lock.unlock();
  Result<bool> reused = false;
  // An account without a password has nothing to compare with, so reused keeps its starting value
  // of false.
  if (!old.empty()) reused = VerifyPassword(old, new_password);
  Result<std::string> hash = std::string();
  // The new hash is made only if the comparison ran and found a different password; otherwise it
  // would be thrown away.
  if (reused && !*reused) hash = HashPassword(new_password);
  lock.lock();
  // The order matters: reused must hold a value before it is read, and the placeholder in hash
  // must not be taken for a result when hashing was skipped.
  if (!reused) return reused.error();
  if (*reused) return Fail("shared.auth.password_reused", "new password cannot be the same as old password");
  if (!hash) return hash.error();
  // Two calls can work on one flow at the same time. The first to get the lock back ends the flow,
  // and the second stops here, so a flow sets a password once.
  if (!flows_.count(id)) return Fail(kFlowInvalid, "no open flow has this token; it ended or never existed");
  auto acc = Mutable(account_id);
  if (!acc) return acc.error();
  acc->password_hash = *hash;
  if (Err e = store_->Put(*acc)) return StoreFailed(e);
  // Ended after the Put, so a failed write leaves the verified flow open for another try.
  EndFlow(id);
  // Whoever knew the old password is signed out everywhere.
  if (Err e = EndSessions(account_id, "")) return e;
  Log(quor::LogLevel::kInfo, Sprintf("identity: the password of %q was reset; its sign-ins have ended", acc->username));
  return nullptr;
}

// Sets a password by account id, without a flow. allow_overwrite decides only whether the new
// password is compared with the stored one; the stored one is replaced in both cases.
Err IdentityService::AccountPasswordSet(const std::string& account_id, const std::string& new_password,
                                        bool allow_overwrite) {
  if (Err e = CheckPassword(new_password)) return e;
  std::string old;
  {
    std::lock_guard lock(mu_);
    auto acc = Mutable(account_id);
    if (!acc) return acc.error();
    old = acc->password_hash;
  }
  // The comparison takes a gate slot and a slow hash run, so it works on the copy made above while
  // mu_ is free.
  if (!allow_overwrite && !old.empty()) {
    auto reused = VerifyPassword(old, new_password);
    if (!reused) return reused.error();
    if (*reused) return Fail("shared.auth.password_reused", "new password cannot be the same as old password");
  }
  auto hash = HashPassword(new_password);
  if (!hash) return hash.error();
  std::lock_guard lock(mu_);
  // Read again because the record may have changed during hashing. Writing back the first copy
  // would undo such a change.
  auto acc = Mutable(account_id);
  if (!acc) return acc.error();
  acc->password_hash = *hash;
  if (Err e = store_->Put(*acc)) return StoreFailed(e);
  // Every other sign-in of the account ends; the caller's own, when its token names one of this account, stays.
  std::string keep;
  // The caller's token goes through the full check, so an expired token or one of another account
  // keeps nothing, and then all sign-ins of the account end.
  if (!t_origin.access_token.empty())
    if (auto caller = CheckAccess(t_origin.access_token, false); caller && caller->subject == account_id)
      keep = caller->session_id;
  return EndSessions(account_id, keep);
}

// ---- codes and credentials ---------------------------------------------------------------

Result<quor::CodeSendAnswer> IdentityService::AccountEmailCodeSend(const std::string& email,
                                                                   bool send_only_when_exists) {
  std::string mail = AsciiLower(email);
  if (!ValidEmail(mail)) return Param("email", "a valid e-mail address is required");
  std::lock_guard lock(mu_);
  // With send_only_when_exists an unknown address gets the usual answer and no message.
  bool deliver = !send_only_when_exists || store_->AccountByEmail(mail);
  // The purpose names no flow, so the code can be checked wherever "email" and this address are
  // used: in AccountEmailUpdate and AccountCreate.
  return SendCode("email", "email", mail, "Your Torvane verification code", deliver);
}

// The phone is normalised first, so "86" and "+86" lead to one address and one cooldown.
// AccountPhoneUpdate and AccountCreate check such a code under the purpose "phone".
Result<quor::CodeSendAnswer> IdentityService::AccountPhoneCodeSend(const std::string& country_code,
                                                                   const std::string& number,
                                                                   bool send_only_when_exists) {
  quor::Phone p{country_code, number};
  if (Err e = CheckPhone(&p)) return e;
  std::lock_guard lock(mu_);
  bool deliver = !send_only_when_exists || store_->AccountByPhone(p.CountryCode, p.Number);
  return SendCode("phone", "sms", PhoneAddress(p.CountryCode, p.Number), "Your Torvane verification code", deliver);
}

// Binds, changes or clears the e-mail address. The address is lower-cased before it is compared,
// checked against the code or stored, to match the form the code was sent under.
Err IdentityService::AccountEmailUpdate(const quor::EmailUpdateRequest& req) {
  std::lock_guard lock(mu_);
  auto acc = Mutable(req.AccountID);
  if (!acc) return acc.error();
  std::string mail = AsciiLower(req.Email);
  // Only a trusted unbind (skip_validation) may clear the address; a bind without one would unbind unchecked.
  if (mail.empty() && !req.SkipValidation) return Param("email", "an e-mail address is required");
  if (!mail.empty()) {
    if (!ValidEmail(mail)) return Param("email", "a valid e-mail address is required");
    if (const auto* other = store_->AccountByEmail(mail); other && other->id != acc->id)
      return Fail(kAlreadyExists, "this e-mail address belongs to another account", {{"field", "email"}});
    if (!req.SkipValidation) {
      if (req.EmailCode.empty() || req.EmailCode.size() > 16) return Fail(kCodeInvalid, "the code is wrong");
      // Checked last, so a request refused for its form or for a taken address leaves the code
      // untouched. The null flow means that a wrong code is not counted by FailAttempt.
      if (Err e = CodeError(codes_.Check("email", mail, req.EmailCode, Now()), nullptr)) return e;
    }
  }
  acc->email = mail;
  if (Err e = store_->Put(*acc)) return StoreFailed(e);
  return nullptr;
}

// Follows the same order as the e-mail update: form, owner, code, store. A missing phone is
// treated like an empty number, which clears the binding if SkipValidation is set.
Err IdentityService::AccountPhoneUpdate(const quor::PhoneUpdateRequest& req) {
  std::lock_guard lock(mu_);
  auto acc = Mutable(req.AccountID);
  if (!acc) return acc.error();
  quor::Phone p = req.Phone_.value_or(quor::Phone{});
  if (p.Number.empty() && !req.SkipValidation) return Param("number", "a phone number is required");
  if (!p.Number.empty()) {
    if (Err e = CheckPhone(&p)) return e;
    if (const auto* other = store_->AccountByPhone(p.CountryCode, p.Number); other && other->id != acc->id)
      return Fail(kAlreadyExists, "this phone number belongs to another account", {{"field", "number"}});
    if (!req.SkipValidation) {
      if (req.PhoneCode.empty() || req.PhoneCode.size() > 16) return Fail(kCodeInvalid, "the code is wrong");
      auto check = codes_.Check("phone", PhoneAddress(p.CountryCode, p.Number), req.PhoneCode, Now());
      if (Err e = CodeError(check, nullptr)) return e;
    }
  } else {
    // Drops a country code that came without a number, so that clearing empties both fields.
    p = quor::Phone{};
  }
  acc->phone_cc = p.CountryCode;
  acc->phone_number = p.Number;
  if (Err e = store_->Put(*acc)) return StoreFailed(e);
  return nullptr;
}

// Unbinding a provider this host never binds succeeds; binding one cannot.
Err IdentityService::AccountWeChatUpdate(const quor::WeChatUpdateRequest& req) {
  if (!req.AppID.empty() || !req.Code.empty()) return NotAvailable("WeChat sign-in");
  std::lock_guard lock(mu_);
  auto acc = Mutable(req.AccountID);
  // Err() is the empty error. The account is looked up even though nothing changes, so an unknown
  // one is still reported.
  return acc ? Err() : acc.error();
}

Err IdentityService::AccountAppleUpdate(const std::string& account_id, const std::string& id_token) {
  if (!id_token.empty()) return NotAvailable("Sign in with Apple");
  std::lock_guard lock(mu_);
  auto acc = Mutable(account_id);
  return acc ? Err() : acc.error();
}

Err IdentityService::AccountGoogleUpdate(const std::string& account_id, const std::string& id_token) {
  if (!id_token.empty()) return NotAvailable("Google sign-in");
  std::lock_guard lock(mu_);
  auto acc = Mutable(account_id);
  return acc ? Err() : acc.error();
}

// Begins enrolling an authenticator for an account outside a login. The secret appears in clear in
// this answer alone; a second call makes a new secret, and codes of the earlier one no longer
// confirm.
Result<quor::TotpBindAnswer> IdentityService::TotpBind(const std::string& account_id) {
  std::lock_guard lock(mu_);
  auto acc = Mutable(account_id);
  if (!acc) return acc.error();
  std::string secret = RandomBytes(kTotpSecretBytes);
  quor::TotpBindAnswer out;
  out.Issuer = opts_.issuer;
  out.Secret = Base32Encode(secret);
  out.Img = QrImage(OtpauthUri(opts_.issuer, acc->username, secret));
  // Kept apart from totp_sealed, so an authenticator already in use goes on working until the new
  // one is confirmed.
  acc->totp_pending_sealed = Seal(seal_key_, secret);
  acc->totp_pending_expires = Now() + opts_.totp_enrol_lifetime;
  Wipe(secret);
  if (Err e = store_->Put(*acc)) return StoreFailed(e);
  return out;
}

// Turns the pending secret into the active one when its code is right. A wrong code leaves the
// enrolment pending, so the caller can try again until it expires.
Err IdentityService::TotpBindConfirm(const std::string& account_id, const std::string& code) {
  std::lock_guard lock(mu_);
  auto acc = Mutable(account_id);
  if (!acc) return acc.error();
  if (acc->totp_pending_sealed.empty()) return Fail(kFlowStep, "no authenticator is being enrolled; start the enrolment first");
  // The expired secret is also removed from the store, so a later call reports that no enrolment
  // is running.
  if (Now() >= acc->totp_pending_expires) {
    acc->totp_pending_sealed.clear();
    if (Err e = store_->Put(*acc)) return StoreFailed(e);
    return Fail(kFlowExpired, "the enrolment has expired; start it again");
  }
  if (code.size() != kTotpDigits) return Fail(kCodeInvalid, "the code is wrong");
  auto secret = Open(seal_key_, acc->totp_pending_sealed);
  if (!secret) return Fail(kInternal, "the enrolment secret cannot be read");
  // -1 because the pending secret has no used step. The matched step is stored below, which spends
  // this code for the next sign-in.
  auto step = TotpMatch(*secret, code, Now(), -1);
  Wipe(*secret);
  if (!step) return Fail(kCodeInvalid, "the code is wrong");
  acc->totp_sealed = acc->totp_pending_sealed;
  acc->totp_last_step = *step;
  acc->totp_pending_sealed.clear();
  acc->totp_pending_expires = 0;
  if (Err e = store_->Put(*acc)) return StoreFailed(e);
  Log(quor::LogLevel::kInfo, Sprintf("identity: %q bound an authenticator", acc->username));
  return nullptr;
}

// Removes the active and the pending secret together, so that a half-done enrolment cannot be
// confirmed afterwards. mfa_enabled stays as it is: if it is on and no e-mail address or phone is
// left, the next sign-in leads to enrolment.
Err IdentityService::TotpUnbind(const std::string& account_id) {
  std::lock_guard lock(mu_);
  auto acc = Mutable(account_id);
  if (!acc) return acc.error();
  acc->totp_sealed.clear();
  acc->totp_last_step = -1;
  acc->totp_pending_sealed.clear();
  if (Err e = store_->Put(*acc)) return StoreFailed(e);
  return nullptr;
}

Err IdentityService::AccountEnableMFA(const std::string& account_id) { return SetMfaEnabled(account_id, true); }

Err IdentityService::AccountDisableMFA(const std::string& account_id) { return SetMfaEnabled(account_id, false); }

// Takes effect at the next sign-in, when Advance reads the flag; sessions already open go on.
// Turning it on does not need an enrolled factor, since Advance then offers the enrolment.
Err IdentityService::SetMfaEnabled(const std::string& account_id, bool enabled) {
  std::lock_guard lock(mu_);
  auto acc = Mutable(account_id);
  if (!acc) return acc.error();
  acc->mfa_enabled = enabled;
  if (Err e = store_->Put(*acc)) return StoreFailed(e);
  return nullptr;
}

// Passkey calls are refused without looking at their arguments, so even an unknown account gets
// this answer.
Result<quor::PasskeyChallenge> IdentityService::AccountPasskeyBindChallengeGet(const std::string&,
                                                                               const std::string&) {
  return NotAvailable("Passkey sign-in");
}

Err IdentityService::AccountPasskeyBind(const quor::PasskeyBindRequest&) {
  return NotAvailable("Passkey sign-in");
}

Err IdentityService::AccountPasskeyUnbind(const std::string&, const std::string&) {
  return NotAvailable("Passkey sign-in");
}

// ---- accounts -----------------------------------------------------------------------------

Result<quor::Account> IdentityService::AccountGet(const quor::AccountKey& key) {
  std::shared_lock lock(mu_);
  const StoredAccount* a = nullptr;
  // The first filled key decides, and one that finds nothing is not followed by the next.
  if (!key.AccountID.empty()) a = store_->Account(key.AccountID);
  else if (!key.Username.empty()) a = store_->AccountByUsername(key.Username);
  else if (!key.Email.empty()) a = store_->AccountByEmail(key.Email);
  else if (!key.Phone_.Number.empty()) a = store_->AccountByPhone(NormalCountryCode(key.Phone_.CountryCode), key.Phone_.Number);
  else return Param("account_id", "name the account by one key");
  if (!a) return AccountNotFound();
  return ToAccount(*a);
}

Result<quor::AccountListAnswer> IdentityService::AccountList(const quor::AccountFilter& filter,
                                                             const quor::AccountSort& sort, const quor::Page& page) {
  std::shared_lock lock(mu_);
  // Pointers into the store, valid while the shared lock is held. Accounts are converted only for
  // the page returned.
  std::vector<const StoredAccount*> hits;
  for (const auto& entry : store_->accounts()) {
    const StoredAccount& a = entry.second;  // a plain reference: lambdas below capture it
    // An empty filter lets everything pass. Within a list one match is enough, but an account must
    // pass both lists.
    if (!filter.IDs.empty() && std::find(filter.IDs.begin(), filter.IDs.end(), a.id) == filter.IDs.end()) continue;
    if (!filter.Groups.empty() && std::none_of(filter.Groups.begin(), filter.Groups.end(), [&](const std::string& g) {
          return std::find(a.groups.begin(), a.groups.end(), g) != a.groups.end();
        }))
      continue;
    hits.push_back(&a);
  }
  // Accounts made in the same millisecond are ordered by id, so the order is fixed and successive
  // pages neither repeat nor skip an account while the data stays the same.
  std::stable_sort(hits.begin(), hits.end(), [&](const StoredAccount* x, const StoredAccount* y) {
    if (x->created_ms != y->created_ms) return sort.Descending ? x->created_ms > y->created_ms : x->created_ms < y->created_ms;
    return sort.Descending ? x->id > y->id : x->id < y->id;
  });
  quor::AccountListAnswer out;
  // Counted before the page is cut: 45 hits with a limit of 20 give a total of 45 and 20 accounts.
  out.Total = static_cast<int64_t>(hits.size());
  for (const auto* a : PageOf(hits, page)) out.Accounts.push_back(ToAccount(*a));
  return out;
}

// Creates an account after checking form, uniqueness and codes in that order. The password is
// hashed before the lock is taken, so a request that then fails on a taken name has already used a
// slot in the gate.
Result<std::string> IdentityService::AccountCreate(const quor::AccountCreateRequest& req) {
  if (!ValidUsername(req.Username)) return Param("username", "a user name of 1 to 128 characters is required");
  if (req.Password.size() > kMaxPasswordBytes) return Param("password", "the password is too long");
  std::string mail = AsciiLower(req.Email);
  if (!mail.empty() && !ValidEmail(mail)) return Param("email", "the e-mail address is not valid");
  quor::Phone p = req.Phone_.value_or(quor::Phone{});
  if (!p.Number.empty())
    if (Err e = CheckPhone(&p)) return e;
  std::string hash;
  // A password is optional. Without one the hash stays empty, password sign-in fails, and the
  // account can be entered by code if it has an address.
  if (!req.Password.empty()) {
    auto h = HashPassword(req.Password);
    if (!h) return h.error();
    hash = *h;
  }
  std::lock_guard lock(mu_);
  // Tested before the codes, so a taken name or address does not use them up. The lock is held
  // from here to the Put, so nobody can take the name in between.
  if (store_->AccountByUsername(req.Username))
    return Fail(kAlreadyExists, "this user name is taken", {{"field", "username"}});
  if (!mail.empty() && store_->AccountByEmail(mail))
    return Fail(kAlreadyExists, "this e-mail address belongs to another account", {{"field", "email"}});
  if (!p.Number.empty() && store_->AccountByPhone(p.CountryCode, p.Number))
    return Fail(kAlreadyExists, "this phone number belongs to another account", {{"field", "number"}});
  if (!mail.empty() && !req.SkipEmailVerification) {
    if (req.EmailCode.empty() || req.EmailCode.size() > 16) return Fail(kCodeInvalid, "the e-mail code is wrong");
    if (Err e = CodeError(codes_.Check("email", mail, req.EmailCode, Now()), nullptr)) return e;
  }
  // A phone number needs its code in every case, while the e-mail code above can be waived.
  // Purpose and address must match those AccountPhoneCodeSend used.
  if (!p.Number.empty()) {
    if (req.PhoneCode.empty() || req.PhoneCode.size() > 16) return Fail(kCodeInvalid, "the phone code is wrong");
    auto check = codes_.Check("phone", PhoneAddress(p.CountryCode, p.Number), req.PhoneCode, Now());
    if (Err e = CodeError(check, nullptr)) return e;
  }
  StoredAccount a;
  a.id = NewId();
  a.username = req.Username;
  a.password_hash = hash;
  a.email = mail;
  a.phone_cc = p.CountryCode;
  a.phone_number = p.Number;
  a.enabled = req.Enabled;
  a.created_ms = NowTime().ToUnixMilli();
  if (Err e = store_->Put(a)) return StoreFailed(e);
  return a.id;
}

// Nothing of a deleted account stays usable: its document (credentials and
// group memberships included) and its sessions go in one transaction, then
// its open flows and every code sent for them or to its addresses.
Err IdentityService::AccountDelete(const std::string& account_id) {
  std::lock_guard lock(mu_);
  const StoredAccount* a = store_->Account(account_id);
  if (!a) return AccountNotFound();
  // Collected before the deletion, since a points into the record that DeleteAccount removes.
  std::vector<std::string> addresses;
  if (!a->email.empty()) addresses.push_back(a->email);
  if (!a->phone_number.empty()) addresses.push_back(PhoneAddress(a->phone_cc, a->phone_number));
  if (Err e = store_->DeleteAccount(account_id)) return StoreFailed(e);
  // The ids are gathered first because erasing a flow inside the loop would break its iterator.
  // They are needed once more below, to find the codes of those flows.
  std::vector<std::string> flows;
  for (const auto& [id, f] : flows_)
    if (f.account_id == account_id) flows.push_back(id);
  for (const auto& id : flows) EndFlow(id);
  codes_.Forget([&](const std::string& purpose, const std::string& address) {
    if (std::find(addresses.begin(), addresses.end(), address) != addresses.end()) return true;
    // A flow's code has a purpose such as "login:" followed by the flow id, and the part after the
    // colon is compared with the ended flows. Purposes without a colon, "email" and "phone", can
    // match by address only.
    size_t colon = purpose.find(':');
    if (colon == std::string::npos) return false;
    std::string_view rest = std::string_view(purpose).substr(colon + 1);
    return std::any_of(flows.begin(), flows.end(), [&](const std::string& id) { return rest.substr(0, id.size()) == id; });
  });
  return nullptr;
}

// Changes the user name and nothing else. Tokens name the account by its id, so open sign-ins
// survive, and TokenVerify reports the new name.
Err IdentityService::AccountRename(const std::string& account_id, const std::string& new_username) {
  if (!opts_.rename_enabled) return Fail("shared.request.feature_disabled", "renaming is not enabled on this host");
  if (!ValidUsername(new_username)) return Param("username", "a user name of 1 to 128 characters is required");
  std::lock_guard lock(mu_);
  auto acc = Mutable(account_id);
  if (!acc) return acc.error();
  // The same name again succeeds without a write and does not set username_modified. Without this
  // test the next one would find the account itself and call the name taken.
  if (acc->username == new_username) return nullptr;
  if (store_->AccountByUsername(new_username))
    return Fail(kAlreadyExists, "this user name is taken", {{"field", "username"}});
  acc->username = new_username;
  acc->username_modified = true;
  if (Err e = store_->Put(*acc)) return StoreFailed(e);
  return nullptr;
}

Err IdentityService::AccountJoinGroup(const std::string& group_name, const std::vector<std::string>& account_ids) {
  return SetGroupMembership(group_name, account_ids, true);
}

Err IdentityService::AccountLeaveGroup(const std::string& group_name, const std::vector<std::string>& account_ids) {
  return SetGroupMembership(group_name, account_ids, false);
}

// Every account is checked before any is changed, so a bad identifier changes nothing.
Err IdentityService::SetGroupMembership(const std::string& group_name, const std::vector<std::string>& account_ids,
                                        bool member) {
  std::lock_guard lock(mu_);
  if (!store_->Group(group_name)) return Fail(kNotFound, Sprintf("group %q does not exist", group_name));
  for (const auto& id : account_ids)
    if (!store_->Account(id)) return AccountNotFound();
  // Each account is saved by its own Put, so a store failure part of the way leaves the accounts
  // before it changed. Repeating the call is harmless, because finished accounts are skipped.
  for (const auto& id : account_ids) {
    StoredAccount a = *store_->Account(id);
    auto it = std::find(a.groups.begin(), a.groups.end(), group_name);
    // True when the account is already as wanted: in the group when joining, or out of it when
    // leaving. An id listed twice is therefore changed once, and erase below always has a valid
    // iterator.
    if ((it != a.groups.end()) == member) continue;
    if (member) a.groups.push_back(group_name);
    else a.groups.erase(it);
    if (Err e = store_->Put(a)) return StoreFailed(e);
  }
  return nullptr;
}

// ---- groups and accesses ---------------------------------------------------------------------

Result<std::string> IdentityService::GroupCreate(const quor::GroupCreateRequest& req) {
  if (!ValidUsername(req.GroupName)) return Param("group_name", "a group name of 1 to 128 characters is required");
  if (req.DisplayName.size() > kMaxName || req.Description.size() > kMaxMetadata || req.Metadata.size() > kMaxMetadata)
    return Param("metadata", "the group's texts are too long");
  std::lock_guard lock(mu_);
  // A taken name has its own error here instead of the general one used for accounts. The lock is
  // held until the Put, so two calls cannot both find the name free.
  if (store_->Group(req.GroupName)) return quor::MakeIamError(quor::IamErrc::kUserGroupNameAlreadyExists);
  // The values follow the order of StoredGroup's fields, so a field added there must be added here
  // in the same place. The empty braces are the accesses: a new group grants none.
  StoredGroup g{NewId(), req.GroupName, req.DisplayName, req.Description, req.Metadata, {}, NowTime().ToUnixMilli()};
  if (Err e = store_->Put(g)) return StoreFailed(e);
  return g.id;
}

Result<bool> IdentityService::GroupExists(const std::string& group_name) {
  std::shared_lock lock(mu_);
  return store_->Group(group_name) != nullptr;
}

namespace {
// Membership is kept in the accounts, so the count is made anew by going through all of them. It
// costs one pass per group shown, and the caller must hold mu_.
quor::Group ToGroup(const StoredGroup& g, const Store& s) {
  int64_t members = 0;
  for (const auto& [id, a] : s.accounts())
    if (std::find(a.groups.begin(), a.groups.end(), g.name) != a.groups.end()) ++members;
  return {g.id, g.name, g.metadata, members, quor::Time::UnixMilli(g.created_ms)};
}
}  // namespace

Result<std::optional<quor::Group>> IdentityService::GroupGet(const std::string& group_name) {
  std::shared_lock lock(mu_);
  const auto* g = store_->Group(group_name);
  // A missing group is an empty value here and not an error, unlike in the calls that change a
  // group or list its accesses.
  if (!g) return std::optional<quor::Group>();
  return std::optional<quor::Group>(ToGroup(*g, *store_));
}

Result<std::vector<quor::Group>> IdentityService::GroupList(const quor::GroupFilter& filter,
                                                            const quor::GroupSort& sort, const quor::Page& page) {
  std::shared_lock lock(mu_);
  // An empty list sets no condition; otherwise one match is enough. A group must pass all four
  // lists.
  auto any = [](const std::vector<std::string>& list, auto pred) {
    return list.empty() || std::any_of(list.begin(), list.end(), pred);
  };
  std::vector<const StoredGroup*> hits;
  for (const auto& entry : store_->groups()) {
    const std::string& name = entry.first;
    const StoredGroup& g = entry.second;
    if (!any(filter.Names, [&](const std::string& n) { return n == name; })) continue;
    if (!any(filter.Prefixes, [&](const std::string& p) { return name.compare(0, p.size(), p) == 0; })) continue;
    // The length is tested first because the subtraction is unsigned and would wrap around for a
    // name shorter than the suffix. For "team-dev" and "dev" the comparison starts at 8 - 3 = 5.
    if (!any(filter.Suffixes, [&](const std::string& s) {
          return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
        }))
      continue;
    // An unknown account id matches no group, so a list of unknown ids gives an empty answer and
    // no error.
    if (!any(filter.Members, [&](const std::string& id) {
          const auto* a = store_->Account(id);
          return a && std::find(a->groups.begin(), a->groups.end(), name) != a->groups.end();
        }))
      continue;
    hits.push_back(&g);
  }
  // The map is ordered by name already.
  if (sort.Descending) std::reverse(hits.begin(), hits.end());
  std::vector<quor::Group> out;
  // Converted after the page is cut, since counting the members of a group goes through all
  // accounts.
  for (const auto* g : PageOf(hits, page)) out.push_back(ToGroup(*g, *store_));
  return out;
}

Err IdentityService::GroupMetadataUpdate(const std::string& group_name, const std::string& metadata) {
  if (metadata.size() > kMaxMetadata) return Param("metadata", "the metadata is too long");
  std::lock_guard lock(mu_);
  const auto* g = store_->Group(group_name);
  if (!g) return Fail(kNotFound, Sprintf("group %q does not exist", group_name));
  // The stored group is copied whole, so its accesses and texts are kept when the copy is written
  // back.
  StoredGroup copy = *g;
  copy.metadata = metadata;
  if (Err e = store_->Put(copy)) return StoreFailed(e);
  return nullptr;
}

Err IdentityService::AccessCreate(const quor::Access& access) {
  // The name is required, while scope and operation may be empty and are limited in length only.
  if (!ValidUsername(access.Name) || access.Scope.size() > kMaxName || access.Operation.size() > kMaxName)
    return Param("name", "an access needs a name of 1 to 128 characters");
  // Bounds the size of the stored record, as the window is kept as JSON with one entry per range
  // and index.
  if (access.Window.TimeRanges.size() > 100 || access.Window.RepeatIndexes.size() > 1000) return Param("window", "the time window is too large");
  std::lock_guard lock(mu_);
  if (store_->accesses().count(access.Name)) return Fail("shared.access.name_already_exists", "access policy name already exists");
  if (Err e = store_->Put(StoredAccess{access.Name, access.Scope, access.Operation, WindowToJson(access.Window)})) return StoreFailed(e);
  return nullptr;
}

Err IdentityService::AccessGrantToGroup(const std::string& group_name, const std::vector<std::string>& accesses) {
  std::lock_guard lock(mu_);
  const auto* g = store_->Group(group_name);
  if (!g) return Fail(kNotFound, Sprintf("group %q does not exist", group_name));
  StoredGroup copy = *g;
  // A name already granted, or listed twice, is added once. An unknown name returns before the
  // Put, so the names before it are not granted either.
  for (const auto& name : accesses) {
    if (!store_->accesses().count(name)) return Fail(kNotFound, Sprintf("access %q does not exist", name));
    if (std::find(copy.accesses.begin(), copy.accesses.end(), name) == copy.accesses.end()) copy.accesses.push_back(name);
  }
  if (Err e = store_->Put(copy)) return StoreFailed(e);
  return nullptr;
}

Result<std::vector<quor::Access>> IdentityService::AccessList() {
  std::shared_lock lock(mu_);
  std::vector<quor::Access> out;
  for (const auto& [name, a] : store_->accesses()) out.push_back(ToAccess(a));
  return out;
}

Result<std::vector<quor::Access>> IdentityService::GroupAccessList(const std::string& group_name) {
  std::shared_lock lock(mu_);
  const auto* g = store_->Group(group_name);
  if (!g) return Fail(kNotFound, Sprintf("group %q does not exist", group_name));
  std::vector<quor::Access> out;
  // The group stores names only; one with no access record behind it is left out of the answer
  // instead of failing the call.
  for (const auto& name : g->accesses)
    if (auto it = store_->accesses().find(name); it != store_->accesses().end()) out.push_back(ToAccess(it->second));
  return out;
}

Result<std::map<std::string, std::vector<quor::Access>>> IdentityService::AccountAccessList(
    const std::string& account_id) {
  std::shared_lock lock(mu_);
  const auto* a = store_->Account(account_id);
  if (!a) return AccountNotFound();
  // Keyed by the group that grants them.
  std::map<std::string, std::vector<quor::Access>> out;
  // A group name left in the account without a group behind it is skipped, like an access name
  // without a record.
  for (const auto& gname : a->groups) {
    const auto* g = store_->Group(gname);
    if (!g) continue;
    // Makes the entry even for a group without accesses, so the caller sees each existing group of
    // the account. An access granted by two groups appears under both.
    auto& list = out["group:" + gname];
    for (const auto& name : g->accesses)
      if (auto it = store_->accesses().find(name); it != store_->accesses().end()) list.push_back(ToAccess(it->second));
  }
  return out;
}

// ---- service facts ---------------------------------------------------------------------------------

Result<std::vector<quor::CredentialMethod>> IdentityService::LoginMethods() {
  // The same five methods AuthFlowInit accepts; a method added to one must be added to the other.
  return std::vector<quor::CredentialMethod>{quor::CredentialUsernamePassword, quor::CredentialEmailPassword,
                                             quor::CredentialPhonePassword, quor::CredentialEmailCode,
                                             quor::CredentialPhoneCode};
}

// Gives out the very list CheckPhone tests against, so a client that offers these codes is not
// refused for one of them.
quor::CountryCodes IdentityService::SupportedCountryCodesGet() { return {"whitelist", CountryCodeList()}; }

bool IdentityService::RenameEnabled() { return opts_.rename_enabled; }

// Answers with a readable page and status 501, Not Implemented. no-store keeps the page out of
// caches.
void IdentityService::AppleRedirect(const quor::HttpRequest&, quor::HttpResponse& resp) {
  resp.status = 501;
  resp.SetHeader("Content-Type", "text/html; charset=utf-8");
  resp.SetHeader("Cache-Control", "no-store");
  resp.body =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Sign in with Apple is not available</title></head>\n"
      "<body><h1>Sign in with Apple is not available on this host</h1>\n"
      "<p>This Torvane host cannot reach Apple's sign-in service. Sign in with your user name and password, "
      "or with a code sent by e-mail or text message.</p></body></html>\n";
}

// Empty when no picture could be made; the enrolment answer then still carries the secret as text.
std::string IdentityService::QrImage(const std::string& uri) const { return QrPngDataUri(uri); }

}  // namespace host::identity
