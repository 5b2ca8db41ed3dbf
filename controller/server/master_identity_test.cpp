/*
 * Checks MasterIdentity, and the free functions that choose token lifetimes and automatic sign-up,
 * against mocks of the identity service and the platform controller. The fixture's Make wires the
 * mocks, settings, log and clock into the object; a test then compares the requests the mocks
 * receive and the results or errors that come back. The mocks are strict, so a call without an
 * expectation fails the test, which is how a refused operation is shown to stop before it reaches
 * the service. Settings and clock stay in the fixture and are read through callbacks, so a test
 * may change them after Make.
 */
#include "controller/server/master_identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/errormng/errormng.hpp"
#include "controller/user/errors.hpp"
#include "controller/user/request_parts.hpp"
#include "errors/error.hpp"
#include "errors/status.hpp"
#include "tests/kit/identity_fake.hpp"
#include "tests/kit/memory_logger.hpp"
#include "utils/duration.hpp"

namespace torvane::server {
namespace {

using ::testing::_;
using ::testing::AllOf;
using ::testing::Field;
using ::testing::Return;
using ::testing::StrictMock;
using namespace std::chrono_literals;

// Encodes to the URL alphabet of base64 without padding. Bytes are shifted into acc and leave it
// six bits at a time: "Ma" is 16 bits, giving T and W with four bits left over, which become E, so
// the result is "TWE".
std::string B64URL(const std::string& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    // Old bits may fall off the top of acc without harm, since at most 12 low bits are still
    // waiting to be written.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) out += a[(acc >> (bits -= 6)) & 63];
  }
  // The leftover two or four bits are padded with zeros on the right to fill a last character.
  if (bits) out += a[(acc << (6 - bits)) & 63];
  return out;
}

// The first and last parts are the same for every payload, so the outcome of a test can depend
// only on the middle part.
std::string Jwt(const std::string& payload) { return "eyJhbGciOiJIUzI1NiJ9." + B64URL(payload) + ".c2ln"; }

quor::Account Acc(std::string id, std::string name) {
  quor::Account a;
  a.ID = std::move(id);
  a.Username = std::move(name);
  return a;
}

// Reads the reason from the errors::Error linked to the error. The "<no record>" text keeps a
// missing record apart from a record with an empty reason, which EmailCodeOccupancy expects.
std::string ReasonOf(const quor::Err& e) {
  auto r = std::dynamic_pointer_cast<errors::Error>(e.Link());
  return r ? r->Reason : "<no record>";
}

class MasterIdentityTest : public ::testing::Test {
 protected:
  // In days these are 90 and 365 for the app, 1 and 30 for the web. All four differ, so a mix-up
  // of device or token kind shows in the comparison.
  MasterIdentityTest() {
    settings.AppAccessMinutes = 129600;
    settings.AppRefreshMinutes = 525600;
    settings.WebAccessMinutes = 1440;
    settings.WebRefreshMinutes = 43200;
  }

  // The callbacks capture the fixture, so the returned object sees later changes to settings,
  // logger and now, and must not outlive the fixture.
  MasterIdentity Make() {
    MasterIdentityDeps d;
    d.Iam = iam;
    d.Quorc = quorc;
    d.Settings = [this] { return settings; };
    d.Logger = [this] { return logger; };
    d.Clock = [this] { return now; };
    return MasterIdentity(std::move(d));
  }

  std::shared_ptr<StrictMock<testkit::MockInstance>> iam = std::make_shared<StrictMock<testkit::MockInstance>>();
  std::shared_ptr<StrictMock<testkit::MockQuorController>> quorc =
      std::make_shared<StrictMock<testkit::MockQuorController>>();
  std::shared_ptr<testkit::MemoryLogger> logger = std::make_shared<testkit::MemoryLogger>();
  IdentitySettings settings;
  // Time stands still unless a test moves it, so expiry can be tested without waiting.
  std::chrono::steady_clock::time_point now{std::chrono::hours(5)};
};

// Categories 2, 3 and 7 get the app lifetimes; the others tried here, including the unlisted 99
// and a device left at its default, get the web ones.
TEST_F(MasterIdentityTest, LifetimesByDeviceCategory) {
  const quor::Duration app(129600min), appRefresh(525600min), web(1440min), webRefresh(43200min);
  EXPECT_EQ(app, quor::Duration(std::chrono::hours(24 * 90)));
  struct Case {
    std::optional<int64_t> category;
    bool app;
  };
  const Case cases[] = {{std::nullopt, false}, {0, false}, {1, false}, {2, true},  {3, true},
                        {4, false},            {5, false}, {6, false}, {7, true},  {99, false}};
  for (const auto& c : cases) {
    // A request without a device sends the default one.
    quor::DeviceInfo dev = user::defaultDeviceInfo();
    // Without a category the default device keeps its own, which is how the nullopt case tests the
    // default.
    if (c.category) dev.Category = *c.category;
    auto d = tokenDurations(settings, dev);
    EXPECT_EQ(d.Access, c.app ? app : web) << c.category.value_or(-1);
    EXPECT_EQ(d.Refresh, c.app ? appRefresh : webRefresh) << c.category.value_or(-1);
  }
  // A minute count too large for the duration type is held at the maximum instead of overflowing,
  // while a negative count is converted as it is.
  EXPECT_EQ(util::MinutesToDuration(INT64_MAX), quor::Duration::max());
  EXPECT_EQ(util::MinutesToDuration(-5), quor::Duration(-5min));
}

// The setting alone is not enough: the three password methods stay refused when it is on. Other
// methods follow the setting, and so does an empty method name.
TEST_F(MasterIdentityTest, AutoSignUpOnlyWhenConfiguredAndNeverForPasswords) {
  const char* passwords[] = {"username_password", "email_password", "phone_password"};
  const char* others[] = {"phone_code", "email_code", "wechat", "apple", "google", "passkey", ""};
  for (bool on : {false, true}) {
    settings.AutoSignup = on;
    for (const char* m : passwords) EXPECT_FALSE(allowAutoCreate(settings, m)) << m;
    for (const char* m : others) EXPECT_EQ(allowAutoCreate(settings, m), on) << m;
  }
}

TEST_F(MasterIdentityTest, FlowInitPassesLifetimesAndSignUp) {
  settings.AutoSignup = true;
  auto mi = Make();
  quor::DeviceInfo phone;
  // The phone category selects the app lifetimes, so the request must carry 129600 and 525600
  // minutes.
  phone.Category = quor::DeviceCategoryPhone;
  phone.Type = 3;
  phone.OS = "ios";
  phone.Language = 2;
  EXPECT_CALL(*iam, AuthFlowInit(quor::AuthFlowInitRequest{phone, "", quor::Duration(129600min), quor::Duration(525600min), true, "wechat", "", std::optional<quor::Phone>(), ""}))
      .WillOnce(Return(quor::AuthFlowInitAnswer{0, "ft-1"}));
  EXPECT_EQ(mi.FlowInit({.Device = phone, .Method = "wechat"})->FlowToken, "ft-1");

  // Sign-up is still on in the settings, yet the request must carry false because the method uses
  // a password. The default device brings the web lifetimes, 1440 and 43200 minutes.
  EXPECT_CALL(*iam, AuthFlowInit(quor::AuthFlowInitRequest{user::defaultDeviceInfo(), "", quor::Duration(1440min), quor::Duration(43200min), false, "username_password", "alice", std::optional<quor::Phone>(), ""}))
      .WillOnce(Return(quor::AuthFlowInitAnswer{3, "ft-2"}));
  auto r = mi.FlowInit({.Device = user::defaultDeviceInfo(), .Method = "username_password", .Username = "alice"});
  EXPECT_EQ(r->State, 3);
}

TEST_F(MasterIdentityTest, RefreshKeepsTheClaimAndUsesTheAppLifetime) {
  auto mi = Make();
  struct Bad {
    std::string token;
    std::string reason;
  };
  // No TokenRefresh is expected yet, so each of these has to fail before the service is called. A
  // token needs exactly three parts, a middle part that decodes to JSON, and a user_claims member
  // that is a string; a number, null, an object or no member at all is refused.
  const Bad bad[] = {
      {"two.parts", "invalid JWT format"},
      {"a.b.c.d", "invalid JWT format"},
      {Jwt(R"({"user_claims":5})"), "invalid access token format"},
      {Jwt(R"({"sub":"x"})"), "invalid access token format"},
      {Jwt(R"({"user_claims":null})"), "invalid access token format"},
      {Jwt(R"({"user_claims":{"root_id":"r"}})"), "invalid access token format"},
      {"h.!!!.s", "base64 decode failed: illegal base64 data at input byte 0"},
      {Jwt("not json"), "json unmarshal failed: invalid JSON"},
  };
  for (const auto& b : bad) {
    auto r = mi.TokenRefresh(b.token, "refresh");
    ASSERT_FALSE(r.ok()) << b.token;
    EXPECT_EQ(errors::CodeOf(r.error()), "shared.auth.access_token_invalid");
    // The code is the same for all bad tokens; only the reason tells which step rejected the
    // token.
    EXPECT_EQ(ReasonOf(r.error()), b.reason) << b.token;
  }
  // A browser pair is refreshed with the app access lifetime too; an empty claim goes ahead.
  settings.AppAccessMinutes = 77;
  auto empty = Jwt(R"({"user_claims":""})");
  EXPECT_CALL(*iam, TokenRefresh(quor::TokenRefreshRequest{"", quor::TokenSet{empty, "rt"}, quor::Duration(77min)}))
      .WillOnce(Return(quor::TokenSet{"a2", "r2"}));
  EXPECT_EQ(mi.TokenRefresh(empty, "rt").value(), (quor::TokenSet{"a2", "r2"}));

  // The claim is JSON text inside a JSON string, so the service must receive it with the escapes
  // removed. The exp value is not judged here: the token goes to the service, whose status 16
  // comes back as ErrIamUnauthenticated.
  auto claimed = Jwt(R"({"user_claims":"{\"root_id\":\"r1\"}","exp":1})");
  EXPECT_CALL(*iam, TokenRefresh(quor::TokenRefreshRequest{R"({"root_id":"r1"})", quor::TokenSet{claimed, "rt"}, quor::Duration(77min)}))
      .WillOnce(Return(quor::Result<quor::TokenSet>(errors::MakeStatusError(16, "expired"))));
  EXPECT_EQ(mi.TokenRefresh(claimed, "rt").error(), user::ErrIamUnauthenticated);

  // SwitchActiveRoot sends the caller's claim instead of one read from the token, so "at", which
  // TokenRefresh would refuse for its format, is accepted here.
  EXPECT_CALL(*iam, TokenRefresh(quor::TokenRefreshRequest{R"({"root_id":"r9"})", quor::TokenSet{"at", "rt"}, quor::Duration(77min)}))
      .WillOnce(Return(quor::TokenSet{"a3", "r3"}));
  EXPECT_EQ(mi.SwitchActiveRoot("at", "rt", R"({"root_id":"r9"})")->AccessToken, "a3");
}

TEST_F(MasterIdentityTest, RenameGate) {
  auto mi = Make();
  // Renaming needs both the setting and the service's consent. With the setting off the answer is
  // no without a call, which the strict mock enforces.
  settings.Rename = false;
  EXPECT_FALSE(mi.RenameEnabled());  // the service is not asked
  auto off = mi.UserRename("a", "bob");
  EXPECT_EQ(errors::CodeOf(off), "shared.request.feature_disabled");
  EXPECT_EQ(ReasonOf(off), "user rename is not enabled");

  settings.Rename = true;
  // One answer is for RenameEnabled and one for UserRename, which asks the service again on its
  // own. AccountRename has no expectation yet, so a refused rename must not reach it.
  EXPECT_CALL(*iam, RenameEnabled()).WillOnce(Return(false)).WillOnce(Return(false));
  EXPECT_FALSE(mi.RenameEnabled());
  EXPECT_EQ(errors::CodeOf(mi.UserRename("a", "bob")), "shared.request.feature_disabled");

  EXPECT_CALL(*iam, RenameEnabled()).WillOnce(Return(true));
  EXPECT_CALL(*iam, AccountRename("a", "bob"));
  // A false error value means success; the mock's default return stands for a rename that worked.
  EXPECT_FALSE(mi.UserRename("a", "bob"));
  settings.AutoSignup = true;
  EXPECT_TRUE(mi.AutoSignupEnabled());
}

// With checkOccupied the address must be free or the caller's own; without it, a signed-in caller
// needs an address that is bound. Each case makes one look-up and then either sends the code or
// returns an error.
TEST_F(MasterIdentityTest, EmailCodeOccupancy) {
  auto mi = Make();
  // An unknown account can arrive as the kAccountNotFound sentinel or as a status 2 record. Both
  // forms appear in the table because they must lead to the same outcome.
  enum Lookup { kMine, kOther, kMissingSentinel, kMissingRecord, kDown };
  struct Case {
    const char* name;
    Lookup lookup;
    std::string caller;
    bool checkOccupied;
    std::string code;  // "" sends the code; else the error code, or "down" for the look-up error
    bool onlyIfBound = false;  // the code is sent only when the address is bound
  };
  const Case cases[] = {
      {"own address", kMine, "me", true, ""},
      {"another account's", kOther, "me", true, "torvane.account.email_already_used"},
      {"any account's without a caller", kMine, "", true, "torvane.account.email_already_used"},
      {"unknown address", kMissingSentinel, "me", true, ""},
      {"unknown address, coded", kMissingRecord, "", true, ""},
      {"look-up fails", kDown, "me", true, "down"},
      {"not bound, signed in", kMissingSentinel, "me", false, "torvane.account.email_not_bound"},
      {"not bound, coded, signed in", kMissingRecord, "me", false, "torvane.account.email_not_bound"},
      // Without a caller nothing tells an unknown address from a bound one.
      {"not bound, no caller", kMissingSentinel, "", false, "", true},
      {"not bound, coded, no caller", kMissingRecord, "", false, "", true},
      {"look-up fails, still sent", kDown, "", false, ""},
      {"bound", kOther, "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quor::Result<quor::Account> found = Acc("me", "alice");
    if (c.lookup == kOther) found = Acc("you", "bob");
    if (c.lookup == kMissingSentinel) found = quor::MakeIamError(quor::IamErrc::kAccountNotFound);
    if (c.lookup == kMissingRecord) found = errors::MakeStatusError(2, "account does not exist");
    if (c.lookup == kDown) found = errors::MakeStatusError(14, "down");
    // The look-up is made by e-mail address alone and is expected once in each case, even when
    // occupancy is not checked.
    EXPECT_CALL(*iam, AccountGet(quor::AccountKey{"", "", {"", ""}, "e@x"})).WillOnce(Return(found));
    // Cases that expect an error set no expectation for sending, so a code sent in spite of the
    // refusal fails the test.
    if (c.code.empty())
      EXPECT_CALL(*iam, AccountEmailCodeSend("e@x", c.onlyIfBound))
          .WillOnce(Return(quor::CodeSendAnswer{quor::CodeSendResultSentOrIgnored, "", 60s}));
    auto r = mi.AccountEmailSend("e@x", c.caller, c.checkOccupied);
    if (c.code.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->NextAllowed, quor::Duration(60s));
    } else if (c.code == "down") {
      EXPECT_EQ(r.error(), user::ErrIamServiceUnavailable);
    } else {
      EXPECT_EQ(errors::CodeOf(r.error()), c.code);
      EXPECT_EQ(ReasonOf(r.error()), "");
    }
    ::testing::Mock::VerifyAndClearExpectations(iam.get());
  }
}

quor::Network Net(std::string id, std::string name, bool def = false) {
  quor::Network n;
  n.ID = std::move(id);
  n.Name = std::move(name);
  n.IsDefault = def;
  return n;
}

TEST_F(MasterIdentityTest, RootsAndTheActiveRoot) {
  auto mi = Make();
  // The default network is neither first nor first by name, so the order expected from
  // VisibleRoots cannot come from the input order.
  std::vector<quor::Network> nets = {Net("r-b", "beta"), Net("r-z", "zeta", true), Net("r-a", "Alpha"),
                                     Net("r-x", "hidden")};
  EXPECT_CALL(*quorc, GetNetworks()).WillRepeatedly(Return(nets));
  quor::Account a = Acc("acc", "alice");
  // The account does not manage r-x, which makes that root known but not visible. The "manage"
  // permission on r-a leads to the networkAdmin role, "view" to viewer.
  a.ManagedNetworks = {{"r-b", "r-b", {"view"}, false}, {"r-z", "r-z", {"view"}, false},
                       {"r-a", "r-a", {"manage"}, false}};
  EXPECT_CALL(*iam, AccountGet(quor::AccountKey{"acc", "", {"", ""}, ""})).WillRepeatedly(Return(a));

  auto all = mi.RootList();
  ASSERT_EQ(all.size(), 4u);
  // RootList keeps the controller's order and leaves the role empty, since no account is involved.
  EXPECT_EQ(all[1], (user::RootInfo{"r-z", "zeta", true, ""}));

  auto vis = mi.VisibleRoots("acc");
  ASSERT_TRUE(vis.ok());
  ASSERT_EQ(vis->size(), 3u);
  // The default root comes first, then Alpha ahead of beta although the controller lists beta
  // earlier.
  EXPECT_EQ((*vis)[0].ID, "r-z");
  EXPECT_EQ((*vis)[1], (user::RootInfo{"r-a", "Alpha", false, "networkAdmin"}));
  EXPECT_EQ((*vis)[2].ID, "r-b");

  struct Case {
    std::string claims;
    std::string root, role;
  };
  // A root named in the claims is used only if the account can see it. Otherwise the first visible
  // root, r-z, is chosen; claims that are empty or do not parse count as naming none and cause no
  // error.
  const Case cases[] = {
      {R"({"root_id":"r-b"})", "r-b", "viewer"},   // visible though not first
      {R"({"root_id":"r-x"})", "r-z", "viewer"},   // not visible: the first one
      {R"({"root_id":"gone"})", "r-z", "viewer"},  // unknown
      {"not json", "r-z", "viewer"},
      {"", "r-z", "viewer"},
  };
  for (const auto& c : cases) {
    auto r = mi.ActiveRoot("acc", c.claims);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->RootID, c.root) << c.claims;
    EXPECT_EQ(r->Role, c.role) << c.claims;
  }
  EXPECT_EQ(mi.RootRole("acc", "r-a").value(), "networkAdmin");
}

TEST_F(MasterIdentityTest, NoRootsAndLookupFailures) {
  auto mi = Make();
  // A failing network list counts as having no roots: the call succeeds with an empty root and
  // role, and nothing is logged.
  EXPECT_CALL(*quorc, GetNetworks())
      .WillOnce(Return(quor::Result<std::vector<quor::Network>>(quor::MakeError("platform down"))));
  EXPECT_CALL(*iam, AccountGet(quor::AccountKey{"acc", "", {"", ""}, ""})).WillOnce(Return(Acc("acc", "alice")));
  auto none = mi.ActiveRoot("acc", R"({"root_id":"r1"})");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->RootID, "");
  EXPECT_EQ(none->Role, "");
  EXPECT_TRUE(logger->Entries().empty());

  // An account look-up that fails is returned as an error, unlike the network list. GetNetworks
  // has used up its one expected call, so the failure must come before the networks are asked for
  // again.
  EXPECT_CALL(*iam, AccountGet(quor::AccountKey{"gone", "", {"", ""}, ""}))
      .WillOnce(Return(quor::Result<quor::Account>(errors::MakeStatusError(2, "account does not exist"))));
  auto err = mi.ActiveRoot("gone", "");
  EXPECT_EQ(errors::CodeOf(err.error()), "shared.account.not_found");

  // Only the identity service is set; without a controller the root list is empty and WriteAudit
  // returns quietly.
  MasterIdentityDeps d;
  d.Iam = iam;
  MasterIdentity bare(std::move(d));
  EXPECT_TRUE(bare.RootList().empty());
  bare.WriteAudit("", AuditOK(AuditOpSignIn, "a", "user", "torvane.account", ""));  // no controller: nothing
}

TEST_F(MasterIdentityTest, InspectAppleAndFacts) {
  auto mi = Make();
  EXPECT_EQ(mi.AuthFlowInspect(""), std::nullopt);  // no call
  // A failed inspection gives the same empty result as an empty token, so callers cannot tell the
  // two apart.
  EXPECT_CALL(*iam, AuthFlowInspect("ft-x"))
      .WillOnce(Return(quor::Result<quor::AuthFlowInspectResult>(errors::MakeStatusError(5, "gone"))));
  EXPECT_EQ(mi.AuthFlowInspect("ft-x"), std::nullopt);
  quor::AuthFlowInspectResult ins;
  ins.Username = "alice";
  ins.Phone_ = {"86", "13800001234"};
  EXPECT_CALL(*iam, AuthFlowInspect("ft-y")).WillOnce(Return(ins));
  EXPECT_EQ(mi.AuthFlowInspect("ft-y")->Username, "alice");

  // The mock writes to the response it is handed, so status 302 in resp shows that the handler
  // passes the caller's own object through.
  EXPECT_CALL(*iam, AppleRedirect(Field(&quor::HttpRequest::body, "id_token=x"), _))
      .WillOnce([](const quor::HttpRequest&, quor::HttpResponse& resp) { resp.status = 302; });
  auto h = mi.AppleRedirect();
  ASSERT_TRUE(h);
  quor::HttpRequest req;
  req.method = "POST";
  req.body = "id_token=x";
  quor::HttpResponse resp;
  h(req, resp);
  EXPECT_EQ(resp.status, 302);

}

TEST_F(MasterIdentityTest, StashUsesTheInjectedClock) {
  auto mi = Make();
  mi.CreateFlowTokenAudit("pft", "alice", "viewer", "dev");
  EXPECT_EQ(mi.PeekFlowTokenAudit("pft")->Subject, "alice");
  // After 3600 seconds the entry has expired, although it was never taken; the Peek before had
  // left it in place.
  now += 3600s;
  EXPECT_EQ(mi.TakeFlowTokenAudit("pft"), std::nullopt);
  mi.CreateFlowTokenAudit("pft", "alice", "viewer", "dev");
  // Take hands the entry out once and removes it, so the second call finds nothing.
  EXPECT_EQ(mi.TakeFlowTokenAudit("pft"), (FlowTokenAudit{"alice", "viewer", "dev"}));
  EXPECT_EQ(mi.TakeFlowTokenAudit("pft"), std::nullopt);
}

}  // namespace
}  // namespace torvane::server
