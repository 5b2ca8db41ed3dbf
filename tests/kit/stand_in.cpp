/*
 * Builds a platform with an identity service on it for tests, and offers helpers that create
 * accounts, sign in and read back what was recorded. The constructor makes the temporary folder,
 * then the platform, then the identity service, since each step uses the ones before it. The
 * folder and the platform outlast a reopening of the identity service, which is how edits made
 * directly in the store are picked up. Set-up failures abort the process, while a failed sign-in
 * only yields empty tokens.
 */
#include "tests/kit/stand_in.hpp"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "host/identity/attach.hpp"

namespace torvane::testkit {
namespace {

// Set-up that cannot fail short of a broken machine: stop at once, loudly.
[[noreturn]] void Broken(const std::string& what) {
  std::fprintf(stderr, "test kit: %s\n", what.c_str());
  std::abort();
}

}  // namespace

StandIn::StandIn(host::Seed seed, IdentityTweak tweak) : tweak_(std::move(tweak)) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "standin-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl itself, so dir_ can take the final name only after this
  // call.
  if (::mkdtemp(tmpl.data()) == nullptr) Broken("no temporary folder");
  dir_ = tmpl;
  if (seed.services.empty()) seed.services = {{"torvane", {}, true}};
  host::PlatformOptions options;
  options.record_calls = true;
  options.log_sink = std::make_shared<host::LogSink>();
  options.log_sink->SetEcho(false);
  auto made = host::StandInPlatform::Create(std::move(seed), std::move(options));
  if (!made.ok()) Broken(made.error().Text());
  platform = *made;
  platform->SetLoggers({log, log, log, log});
  ReopenIdentity();
  platform->ClearCalls();  // the tests' calls only
}

void StandIn::ReopenIdentity() {
  // Lets go of the old service before another is attached to the same platform and folder; a
  // caller that kept its own pointer still holds the old one.
  iam.reset();
  host::identity::IdentityOptions io;
  io.data_dir = dir_;  // the key file stays, so tokens signed before still verify
  io.password_cost = host::identity::PasswordCost::Minimum();
  // Runs after the kit's own settings, so a tweak can override them, and runs again at each
  // reopening.
  if (tweak_) tweak_(io);
  auto attached = host::identity::AttachIdentity(*platform, io);
  if (!attached.ok()) Broken(attached.error().Text());
  iam = *attached;
}

std::string StandIn::AddAccount(const std::string& username, const std::string& password, const std::string& email,
                                const std::vector<quor::NetworkScope>& scopes) {
  auto id = iam->AccountCreate(
      {.Username = username, .Password = password, .Email = email, .SkipEmailVerification = true, .Enabled = true});
  if (!id.ok()) Broken("account " + username + ": " + id.error().Text());
  if (quor::Err e = iam->SetNetworkScopes(*id, scopes)) Broken("scopes of " + username + ": " + e.Text());
  return *id;
}

void StandIn::OweSecondFactor(const std::string& access_token) {
  auto signedIn = iam->TokenVerify(access_token);
  if (!signedIn.ok()) Broken("no sign-in to mark: " + signedIn.error().Text());
  auto db = platform->InitDocDB("iam");
  if (!db.ok()) Broken(db.error().Text());
  auto sessions = (*db)->FindOrCreateCollection("sessions", {});
  if (!sessions.ok()) Broken(sessions.error().Text());
  // The verified token supplies the device id by which its session records are found; no match
  // aborts, as the test would otherwise go on with nothing marked.
  auto docs = (*sessions)->FindRecords(quor::DocEq("device_id", signedIn->DeviceID));
  if (!docs.ok() || docs->empty()) Broken("the sign-in's session is not in the store");
  for (quor::Document d : *docs) {
    d["mfa_pending"] = true;
    // The loop changes a copy, so each record is written back under its own id.
    auto put = (*sessions)->ReplaceOrAddRecord(quor::DocEq("id", d["id"].get<std::string>()), d);
    if (!put.ok()) Broken(put.error().Text());
  }
  ReopenIdentity();
}

quor::TokenSet SignIn(quor::Instance& iam, const std::string& username, const std::string& password,
                      const std::string& claims) {
  auto init = iam.AuthFlowInit({.Method = quor::CredentialUsernamePassword, .Username = username});
  if (!init.ok()) return {};
  auto done = iam.AuthFlowVerify({.FlowToken = init->FlowToken, .Password = password});
  // A verify step can succeed without handing out tokens; that also counts as a failed sign-in
  // here.
  if (!done.ok() || !done->Step.Tokens) return {};
  if (claims.empty()) return *done->Step.Tokens;
  auto refreshed = iam.TokenRefresh({.UserClaims = claims, .Tokens = *done->Step.Tokens});
  return refreshed.ok() ? *refreshed : quor::TokenSet{};
}

StandIn::~StandIn() {
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing out of the
  // destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::vector<SentCode> SentCodes(const host::identity::IdentityService& iam) { return SentCodes(iam.outbox_dir()); }

std::vector<std::string> CallLines(const host::StandInPlatform& platform) {
  std::vector<std::string> out;
  for (const auto& call : platform.Calls()) {
    std::string line = call.op;
    // The dash keeps an empty argument visible in its place: arguments "a", "" and "b" give "a -
    // b" after the operation.
    for (const auto& arg : call.args) line += " " + (arg.empty() ? std::string("-") : arg);
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace torvane::testkit
