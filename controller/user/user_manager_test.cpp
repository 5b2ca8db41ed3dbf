/*
 * Runs a UserManager against a strict mock of the identity service and checks which calls it
 * makes, what it makes of each answer and which error the caller sees. A test first sets the
 * expected calls on the shared mock, then calls the manager, then compares the result, and a call
 * with no expectation fails the test, which is how the cases without a service call are proved.
 * Larger groups of cases are tables walked by one loop, with the fold of login answers checked by
 * a common helper. The tests move from set-up through login flows, single calls and listings to
 * roles and permissions.
 */
#include "controller/user/user_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "common/errormng/errormng.hpp"
#include "errors/error.hpp"
#include "errors/status.hpp"
#include "tests/kit/identity_fake.hpp"
#include "tests/kit/memory_logger.hpp"

namespace torvane::user {
namespace {

using ::testing::_;
using ::testing::AllOf;
using ::testing::Field;
using ::testing::InSequence;
using ::testing::Return;
using ::testing::StrictMock;
using testkit::MockInstance;

using namespace std::chrono_literals;

// Lets requests state lifetimes as minute literals: D(60min) becomes the service's duration type,
// which the whole-request comparisons need.
quor::Duration D(std::chrono::minutes m) { return quor::Duration(m); }

// Matches the paging argument by offset and limit alone; PageIs(0, 2) accepts a first page of two
// rows whatever else the page holds.
auto PageIs(int64_t offset, int64_t limit) {
  return AllOf(Field(&quor::Page::Offset, offset), Field(&quor::Page::Limit, limit));
}

// An access by name, scope and operation, whatever its window.
auto AccessNamed(const std::string& name, const std::string& scope, const std::string& operation) {
  return AllOf(Field(&quor::Access::Name, name), Field(&quor::Access::Scope, scope),
               Field(&quor::Access::Operation, operation));
}

// Sets the identifier and the name and leaves the rest at its defaults, so the account has no
// groups, scopes or administrator flag. The pointee is const: a test that needs more copies it
// with *Acc(...) and changes the copy.
std::shared_ptr<const quor::Account> Acc(std::string id, std::string name) {
  auto a = std::make_shared<quor::Account>();
  a->ID = std::move(id);
  a->Username = std::move(name);
  return a;
}

// The cast gives null when the linked error is of another type, so a caller must know what kind of
// error it holds before it reads the record.
errors::ErrorPtr RecordOf(const quor::Err& e) { return std::dynamic_pointer_cast<errors::Error>(e.Link()); }

// GoogleTest builds a new fixture for each test, so expectations and manager state do not carry
// over from one test to the next. The suites below are aliases of this class and differ in name
// only.
class UserManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<StrictMock<MockInstance>> iam = std::make_shared<StrictMock<MockInstance>>();
  // Built from the mock above, and members are initialized in declaration order, so this one must
  // stay after iam.
  UserManager um{iam};
};

// ---- Set-up -------------------------------------------------------------------------

using SetupTest = UserManagerTest;

// Fixes the whole order of a first set-up: look for the group, create it, create the points in
// table order, then grant the viewer's accesses. The grant comes last, when the accesses it refers
// to have been created.
TEST_F(SetupTest, FirstInitCreatesTheGroupEveryPointAndTheViewerGrants) {
  InSequence seq;
  EXPECT_CALL(*iam, GroupExists("viewer")).WillOnce(Return(quor::Result<bool>(false)));
  // The request is compared as a whole, so the metadata must match to the character, null list
  // included.
  EXPECT_CALL(*iam, GroupCreate(quor::GroupCreateRequest{.GroupName = "viewer", .Metadata = R"({"rootIDs":null})"}))
      .WillOnce(Return(quor::Result<std::string>(std::string("g-1"))));
  // No action is given, so the mock's default answer is used; it has to mean success, as the
  // set-up is expected to reach the grant.
  for (const auto& p : AllPermissionPoints())
    EXPECT_CALL(*iam, AccessCreate(quor::Access{p.Name, p.Scope, p.Operation, permanentTimeControl()}));
  EXPECT_CALL(*iam, AccessGrantToGroup("viewer", viewerGrants()));
  auto r = InitUserManager(iam);
  EXPECT_FALSE(r.Error) << r.Error.Text();
  ASSERT_NE(r.Manager, nullptr);
  EXPECT_EQ(r.Manager->Instance(), iam);
}

// A set-up can be repeated: an existing group is not created again, and a point that already
// exists counts as done. The grant is still made, so a rerun also renews the viewer's accesses.
TEST_F(SetupTest, SecondInitSucceedsWhenEverythingExists) {
  InSequence seq;
  EXPECT_CALL(*iam, GroupExists("viewer")).WillOnce(Return(quor::Result<bool>(true)));
  // "Already exists" in each of its forms.
  const quor::Err exists[] = {
      quor::MakeIamError(quor::IamErrc::kAccessNameAlreadyExists),
      errormng::NewError("shared.access.name_already_exists"),
      errors::MakeStatusError(2, errormng::NewRecord("shared.access.name_already_exists")->Marshal()),
  };
  // Deals the three forms out in turn while the expectations are set: point 0 gets the service's
  // own error, point 1 the coded error, point 2 the status that carries the record as its message,
  // and point 3 starts again with the first.
  int i = 0;
  for (const auto& p : AllPermissionPoints())
    EXPECT_CALL(*iam, AccessCreate(AccessNamed(p.Name, p.Scope, p.Operation))).WillOnce(Return(exists[i++ % 3]));
  EXPECT_CALL(*iam, AccessGrantToGroup("viewer", viewerGrants()));
  EXPECT_FALSE(um.InitIamEnvironment());
}

// Each block expects calls only up to the failing one, so a set-up that went on would hit the
// strict mock. The blocks have their own sequences, which keeps the calls of one from being
// ordered against those of another.
TEST_F(SetupTest, FailuresStopTheSetUp) {
  {
    InSequence seq;
    // When the check itself fails the group is not assumed to be missing, so no create is tried;
    // status 14 comes back as the unavailable error.
    EXPECT_CALL(*iam, GroupExists("viewer")).WillOnce(Return(quor::Result<bool>(errors::MakeStatusError(14, "x"))));
    EXPECT_EQ(um.InitIamEnvironment(), ErrIamServiceUnavailable);
  }
  {
    InSequence seq;
    EXPECT_CALL(*iam, GroupExists("viewer")).WillOnce(Return(quor::Result<bool>(false)));
    // Unlike an existing access, an existing group name is an error here: the check has just said
    // that the group is missing, and the create's failure is returned, not skipped.
    EXPECT_CALL(*iam, GroupCreate(Field(&quor::GroupCreateRequest::GroupName, "viewer")))
        .WillOnce(Return(quor::Result<std::string>(quor::MakeIamError(quor::IamErrc::kUserGroupNameAlreadyExists))));
    EXPECT_EQ(um.InitIamEnvironment(), ErrIamUserGroupNameAlreadyExists);
  }
  {
    // The fifth point fails for another reason: the rows after it are not created.
    InSequence seq;
    EXPECT_CALL(*iam, GroupExists("viewer")).WillOnce(Return(quor::Result<bool>(true)));
    // The expectations follow the table's order: points[0] to points[3] succeed and points[4] must
    // be scan.run. Moving rows among the first five in the permission table means changing this
    // block.
    auto points = AllPermissionPoints();
    for (int k = 0; k < 4; ++k) EXPECT_CALL(*iam, AccessCreate(Field(&quor::Access::Name, points[k].Name)));
    // A bare status 6 is not one of the tolerated forms, though its text says much the same. Only
    // the error for an existing access name is skipped; this one ends the set-up as a repeated
    // request.
    EXPECT_CALL(*iam, AccessCreate(AccessNamed("scan.run", "scan", "run")))
        .WillOnce(Return(errors::MakeStatusError(6, "already there")));
    auto r = InitUserManager(iam);
    EXPECT_EQ(r.Error, ErrIamRequestRepeated);
    EXPECT_NE(r.Manager, nullptr);
  }
  EXPECT_EQ(InitUserManager(nullptr).Manager, nullptr);
  EXPECT_TRUE(InitUserManager(nullptr).Error);
}

// The grant is the one step whose failure does not fail the set-up, so the manager stays usable
// and the log line is the only trace.
TEST_F(SetupTest, AFailedGrantIsOnlyLogged) {
  auto logger = std::make_shared<testkit::MemoryLogger>();
  EXPECT_CALL(*iam, GroupExists("viewer")).Times(2).WillRepeatedly(Return(quor::Result<bool>(true)));
  // Two runs create every point once each, so 36 stands for 18 points. A new permission point
  // raises this number by two.
  EXPECT_CALL(*iam, AccessCreate(_)).Times(36);
  EXPECT_CALL(*iam, AccessGrantToGroup("viewer", _)).Times(2).WillRepeatedly(Return(errors::MakeStatusError(14, "x")));
  // The logger is handed over as a callable that returns it, not as the logger itself. The entries
  // are read before the second run below, so the count of one covers this run alone.
  EXPECT_FALSE(um.InitIamEnvironment([&] { return logger; }));
  auto lines = logger->Entries();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, quor::LogLevel::kError);
  // The line ends with the text of the mapped error; the service's own text, here x, does not
  // appear in it.
  EXPECT_EQ(lines[0].text, "Grant default accesses to role <viewer> failed: the service is currently unavailable");
  // Without a logger the failure is dropped silently.
  EXPECT_FALSE(um.InitIamEnvironment());
}

TEST_F(SetupTest, AccessHelpers) {
  EXPECT_FALSE(um.AccessGrantToGroup("viewer", {}));  // no call
  // The names come from scope and operation, not from the map's keys or the access's own name:
  // some-name with event and write becomes event.write. Three accesses under two keys give two
  // names, because event.write occurs twice and the result is a set.
  std::map<std::string, std::vector<quor::Access>> held = {
      {"ignored-key", {quor::Access{"some-name", "event", "write", {}}, quor::Access{"x", "log", "read", {}}}},
      {"other", {quor::Access{"event.write", "event", "write", {}}}},
  };
  EXPECT_CALL(*iam, AccountAccessList("a1")).WillOnce(Return(held));
  auto set = um.AccountAccessList("a1");
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(*set, (std::set<std::string>{"event.write", "log.read"}));
}

// ---- Login flows -------------------------------------------------------------------------

using FlowTest = UserManagerTest;

quor::AuthFlowInitAnswer InitAnswer(quor::LoginFlowState s, std::string token) { return {s, std::move(token)}; }

// The same object goes to the expectation and to the call, so a field that the manager changed,
// filled in or dropped would break the match. The two requests fill different fields, and the
// omitted ones must reach the service at their defaults.
TEST_F(FlowTest, InitPassesTheRequestAsItIs) {
  quor::DeviceInfo browser;
  browser.Category = quor::DeviceCategoryBrowser;
  browser.OS = "linux";
  const quor::AuthFlowInitRequest byCode{.Device = defaultDeviceInfo(),
                                         .AccessLifetime = D(60min),
                                         .RefreshLifetime = D(120min),
                                         .CreateIfNotExist = true,
                                         .Method = "phone_code",
                                         .Phone_ = phoneOf("86", ""),
                                         .Email = "e@x"};
  const quor::AuthFlowInitRequest byPassword{.Device = browser,
                                             .AccessLifetime = D(1min),
                                             .RefreshLifetime = D(2min),
                                             .Method = "phone_password",
                                             .Username = "u",
                                             .Phone_ = phoneOf("86", "138")};
  InSequence seq;
  EXPECT_CALL(*iam, AuthFlowInit(byCode)).WillOnce(Return(InitAnswer(3, "ft-1")));
  EXPECT_CALL(*iam, AuthFlowInit(byPassword))
      .WillOnce(Return(quor::Result<quor::AuthFlowInitAnswer>(errors::MakeStatusError(8, "slow down"))));

  auto ok = um.FlowInit(byCode);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->State, 3);
  EXPECT_EQ(ok->FlowToken, "ft-1");
  // A failed call gives no answer, and status 8 is turned into the manager's own error in place of
  // the service's.
  auto failed = um.FlowInit(byPassword);
  EXPECT_EQ(failed.error(), ErrIamResourceExhausted);

  // A phone goes only with a number.
  EXPECT_EQ(phoneOf("86", ""), std::nullopt);
  EXPECT_EQ(phoneOf("86", "138"), (quor::Phone{"86", "138"}));

  auto dev = defaultDeviceInfo();
  EXPECT_EQ(dev.Category, 1);
  EXPECT_EQ(dev.Type, 1);
  EXPECT_EQ(dev.OS, "unknown");
  EXPECT_EQ(dev.Language, 1);
  EXPECT_TRUE(dev.Name.empty() && dev.Model.empty() && dev.SerialNumber.empty() && dev.Version.empty() &&
              dev.PushToken.empty() && dev.Metadata.empty());
}

// One answer of the service and the result it must fold into, shared by the verify, MFA and resume
// tables. The rows are filled by position, so a field added or moved here shifts every table.
struct StepCase {
  const char* name;
  bool withAccount;
  quor::LoginFlowState state;
  // No value means that the service sent no tokens; a present set with an empty access token is a
  // different case and leads to an error.
  std::optional<quor::TokenSet> tokens;
  std::string returnedFlowToken;
  // Expected:
  std::string code;  // error code, "" for success
  // Compared only when the expected code is empty; in a failing row they are just place fillers.
  std::string access, refresh, flowToken;
  // Whether the MFA and set-up lists must show in the result. The answer carries them in every
  // row, so false means that the manager has to drop them.
  bool lists;
};

const std::vector<quor::MfaMethodInfo> kMfa = {{"totp", "", ""}, {"sms", "***1234", "86"}};
const std::vector<quor::MfaType> kSetup = {"email"};

// Fills both method lists whatever the state, so that a row can show that they are held back.
// Without an account the pointer stays null, as opposed to an account with empty fields.
quor::FlowStepAnswer Step(const StepCase& c) {
  quor::FlowStepAnswer a;
  if (c.withAccount) a.Account_ = Acc("acc-1", "alice");
  a.State = c.state;
  a.Tokens = c.tokens;
  a.FlowToken = c.returnedFlowToken;
  a.MfaMethods = kMfa;
  a.SetupMethods = kSetup;
  return a;
}

// Compares one folded result with its row. A fatal assertion leaves only this helper, which must
// return void for that, and the caller's loop goes on with the next row. The trace adds the row's
// name to a failure.
void CheckStep(const StepCase& c, const quor::Result<FlowResult>& r) {
  SCOPED_TRACE(c.name);
  if (!c.code.empty()) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errors::CodeOf(r.error()), c.code);
    // A failed result has no value to read, so the check ends with the error code.
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->State, c.state);
  EXPECT_EQ(r->AccessToken, c.access);
  EXPECT_EQ(r->RefreshToken, c.refresh);
  EXPECT_EQ(r->FlowToken, c.flowToken);
  EXPECT_EQ(r->AvailableMfaMethods, c.lists ? kMfa : std::vector<quor::MfaMethodInfo>{});
  EXPECT_EQ(r->AvailableSetupMethods, c.lists ? kSetup : std::vector<quor::MfaType>{});
}

const quor::TokenSet kPair{"acc-token", "ref-token"};

// State 0 with tokens ends the flow: the tokens come back and the flow token is cleared, even if
// the service sent one. Otherwise the flow stays open with the returned flow token or, if that is
// empty, the request's. Tokens sent with another state are ignored, and the method lists appear
// only in states 1 and 2.
TEST_F(FlowTest, VerifyFoldsEachAnswer) {
  // Traced: the row for MFA setup has state 2, a token pair and no flow token. The pair is
  // dropped, ft-req is taken from the request and both lists are reported. With state 0 and an
  // empty access token the fold fails instead, so a login is not reported without a usable token.
  const StepCase cases[] = {
      {"authenticated", true, 0, kPair, "ft-new", "", "acc-token", "ref-token", "", false},
      {"authenticated without tokens keeps the flow", true, 0, std::nullopt, "", "", "", "", "ft-req", false},
      {"authenticated with an empty access token", true, 0, quor::TokenSet{"", "r"}, "ft-new",
       "shared.system.internal", "", "", "", false},
      {"mfa verify, returned token", true, 1, std::nullopt, "ft-new", "", "", "", "ft-new", true},
      {"mfa setup falls back to the request's token", true, 2, kPair, "", "", "", "", "ft-req", true},
      {"challenge reports no lists", true, 3, std::nullopt, "", "", "", "", "ft-req", false},
      {"verify required reports no lists", true, 4, std::nullopt, "x", "", "", "", "x", false},
      {"unknown state", true, 9, kPair, "", "", "", "", "ft-req", false},
      {"no account", false, 0, kPair, "", "shared.resource.state_invalid", "", "", "", false},
  };
  for (const auto& c : cases) {
    // The leading true is the flag for a newly created account, which has to come out as
    // AccountCreated.
    quor::FlowVerifyAnswer answer{true, Step(c)};
    // Each field has its own value, so two fields swapped on the way to the service would not
    // match.
    const quor::FlowVerifyRequest req{"ft-req", "pw", "123456", "wx-app", "wx-code", "apple-id", "google-id", "data"};
    EXPECT_CALL(*iam, AuthFlowVerify(req)).WillOnce(Return(answer));
    auto r = um.FlowVerify(req);
    CheckStep(c, r);
    if (r.ok()) {
      EXPECT_EQ(r->AccountID, "acc-1");
      EXPECT_EQ(r->Username, "alice");
      EXPECT_TRUE(r->AccountCreated);
    }
  }
  EXPECT_CALL(*iam, AuthFlowVerify(_))
      .WillOnce(Return(quor::Result<quor::FlowVerifyAnswer>(errors::MakeStatusError(16, "bad password"))));
  EXPECT_EQ(um.FlowVerify({.FlowToken = "ft"}).error(), ErrIamUnauthenticated);
}

// These steps fold like the password step, with two differences: a missing account is accepted,
// and AccountCreated stays false, as a step answer has no such flag. Both methods run through the
// same table and must therefore agree.
TEST_F(FlowTest, MfaStepsAcceptAMissingAccount) {
  const StepCase cases[] = {
      {"authenticated", false, 0, kPair, "ft-new", "", "acc-token", "ref-token", "", false},
      {"still open, fallback", false, 1, std::nullopt, "", "", "", "", "ft-req", true},
      {"authenticated with an empty access token", true, 0, quor::TokenSet{}, "",
       "shared.system.internal", "", "", "", false},
  };
  for (const auto& c : cases) {
    // Step puts a null account in the first two rows, yet the fold must still give the tokens or
    // the open flow.
    EXPECT_CALL(*iam, AuthFlowMfaVerify(quor::FlowMfaCodeRequest{"ft-req", "654321"})).WillOnce(Return(Step(c)));
    auto r = um.FlowMfaVerify({"ft-req", "654321"});
    CheckStep(c, r);
    if (r.ok()) {
      EXPECT_FALSE(r->AccountCreated);
    }
    EXPECT_CALL(*iam, AuthFlowMfaSetupConfirm(quor::FlowMfaCodeRequest{"ft-req", "111111"})).WillOnce(Return(Step(c)));
    CheckStep(c, um.FlowMfaSetupConfirm({"ft-req", "111111"}));
  }
  EXPECT_CALL(*iam, AuthFlowMfaSetupConfirm(_))
      .WillOnce(Return(quor::Result<quor::FlowStepAnswer>(errors::MakeStatusError(3, "bad code"))));
  EXPECT_EQ(um.FlowMfaSetupConfirm({"ft", "1"}).error(), ErrIamInvalidParameters);
}

// A resume is given an access token and no flow token, so there is nothing to fall back on. State
// 1 with ft-new stays open under that token; state 1 with an empty one is an error, since the
// caller could not continue the flow. A missing account is an error again.
TEST_F(FlowTest, ResumeHasNoFallbackToken) {
  const StepCase cases[] = {
      {"authenticated", true, 0, kPair, "", "", "acc-token", "ref-token", "", false},
      {"open with a token", true, 1, std::nullopt, "ft-new", "", "", "", "ft-new", true},
      {"open without a token", true, 1, std::nullopt, "", "shared.system.internal", "", "", "", false},
      {"no account", false, 1, std::nullopt, "ft-new", "shared.resource.state_invalid", "", "", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_CALL(*iam, AuthFlowResume("access-1")).WillOnce(Return(Step(c)));
    auto r = um.FlowResume("access-1");
    CheckStep(c, r);
    // The same code also stands for an empty access token in the tables above, so the reason is
    // checked to tell the two apart.
    if (c.code == "shared.system.internal") {
      EXPECT_EQ(RecordOf(r.error())->Reason, "IAM requested MFA without returning a flow token");
    }
  }
}

TEST_F(FlowTest, ChallengeSetupAndInspectPassThrough) {
  quor::FlowChallengeAnswer ch{quor::CodeSendResultCodeReturned, 30s, "777", "chal"};
  EXPECT_CALL(*iam, AuthFlowGetChallenge(quor::FlowChallengeRequest{"ft", "sms", "example.org"})).WillOnce(Return(ch));
  auto c = um.FlowGetChallenge({"ft", "sms", "example.org"});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Result, 2);
  EXPECT_EQ(c->NextAllowed, quor::Duration(30s));
  EXPECT_EQ(c->Code, "777");
  EXPECT_EQ(c->Data, "chal");

  quor::FlowMfaSetupAnswer setup{"png", "Torvane", "S3CR3T", 1, 0s, ""};
  // Both requests are expected before either is sent, and the mock tells them apart by their
  // content. Only the second has a phone; the first must arrive without one.
  const quor::FlowMfaSetupRequest totp{.FlowToken = "ft", .Method = "totp", .Email = "e@x"};
  const quor::FlowMfaSetupRequest sms{.FlowToken = "ft", .Method = "sms", .Phone_ = quor::Phone{"1", "555"}};
  EXPECT_CALL(*iam, AuthFlowMfaSetupInitiate(totp)).WillOnce(Return(setup));
  EXPECT_CALL(*iam, AuthFlowMfaSetupInitiate(sms)).WillOnce(Return(setup));
  EXPECT_EQ(um.FlowMfaSetupInitiate(totp)->Secret, "S3CR3T");
  EXPECT_EQ(um.FlowMfaSetupInitiate(sms)->Issuer, "Torvane");

  EXPECT_CALL(*iam, AuthFlowInspect("ft"))
      .WillOnce(Return(quor::Result<quor::AuthFlowInspectResult>(errors::MakeStatusError(5, "gone"))));
  EXPECT_EQ(um.AuthFlowInspect("ft").error(), ErrIamRequestEntityNotFound);
}

// ---- One call each, with its fixed values ----------------------------------------------

struct CallCase {
  const char* name;
  // Sets up the one service call of the operation and makes it answer with the error passed in; an
  // empty error stands for success.
  std::function<void(StrictMock<MockInstance>&, const quor::Err&)> expect;
  // Runs the operation and reduces its outcome to the error, so that operations with and without
  // an answer fit one table.
  std::function<quor::Err(UserManager&)> call;
};

// Drops the value and keeps the error, which is empty for a success. It takes any result type, as
// the operations in the table return different ones.
template <class T>
quor::Err ErrOf(const quor::Result<T>& r) {
  return r.error();
}

// Every row runs twice: with an empty error the operation must succeed, and with status 7 it must
// return the mapped permission error. That covers both the arguments sent and the translation of
// errors.
TEST_F(UserManagerTest, EachOperationMakesItsOneCall) {
  using P = std::optional<quor::Phone>;
  // The rows also pin the values that the manager adds itself. Unbinding an email or phone is an
  // update with empty data and a true flag, and the phone is present but empty, not absent.
  // WeChat, Apple and Google have no flag: empty strings mean unbind. SetPassword passes false as
  // its last argument, and AccountGroupCreate returns the error alone, without the new identifier.
  const CallCase cases[] = {
      {"SetPassword", [](auto& m, auto e) { EXPECT_CALL(m, AccountPasswordSet("a", "new-pw", false)).WillOnce(Return(e)); },
       [](UserManager& u) { return u.SetPassword("a", "new-pw"); }},
      {"Logout", [](auto& m, auto e) { EXPECT_CALL(m, Logout("a", "dev")).WillOnce(Return(e)); },
       [](UserManager& u) { return u.Logout("a", "dev"); }},
      {"PasswordResetVerify",
       [](auto& m, auto e) { EXPECT_CALL(m, AccountPasswordFlowVerify(quor::PasswordFlowVerifyRequest{"ft", "code", "old"})).WillOnce(Return(e)); },
       [](UserManager& u) { return u.PasswordResetVerify({"ft", "code", "old"}); }},
      {"PasswordResetComplete",
       [](auto& m, auto e) { EXPECT_CALL(m, AccountPasswordFlowComplete("ft", "new")).WillOnce(Return(e)); },
       [](UserManager& u) { return u.PasswordResetComplete("ft", "new"); }},
      {"AccountEmailUpdate",
       [](auto& m, auto e) { EXPECT_CALL(m, AccountEmailUpdate(quor::EmailUpdateRequest{"a", "e@x", "c", false})).WillOnce(Return(e)); },
       [](UserManager& u) { return u.AccountEmailUpdate({"a", "e@x", "c", false}); }},
      {"AccountEmailUnbind",
       [](auto& m, auto e) { EXPECT_CALL(m, AccountEmailUpdate(quor::EmailUpdateRequest{"a", "", "", true})).WillOnce(Return(e)); },
       [](UserManager& u) { return u.AccountEmailUnbind("a"); }},
      {"AccountPhoneUpdate",
       [](auto& m, auto e) { EXPECT_CALL(m, AccountPhoneUpdate(quor::PhoneUpdateRequest{"a", P(quor::Phone{"86", "138"}), "c", false})).WillOnce(Return(e)); },
       [](UserManager& u) { return u.AccountPhoneUpdate({"a", quor::Phone{"86", "138"}, "c", false}); }},
      {"AccountPhoneUnbind",
       [](auto& m, auto e) { EXPECT_CALL(m, AccountPhoneUpdate(quor::PhoneUpdateRequest{"a", P(quor::Phone{}), "", true})).WillOnce(Return(e)); },
       [](UserManager& u) { return u.AccountPhoneUnbind("a"); }},
      {"TotpEnrollConfirm", [](auto& m, auto e) { EXPECT_CALL(m, TotpBindConfirm("a", "c")).WillOnce(Return(e)); },
       [](UserManager& u) { return u.TotpEnrollConfirm("a", "c"); }},
      {"TotpRemove", [](auto& m, auto e) { EXPECT_CALL(m, TotpUnbind("a")).WillOnce(Return(e)); },
       [](UserManager& u) { return u.TotpRemove("a"); }},
      {"MFARequirementSet on", [](auto& m, auto e) { EXPECT_CALL(m, AccountEnableMFA("a")).WillOnce(Return(e)); },
       [](UserManager& u) { return u.MFARequirementSet("a", true); }},
      {"MFARequirementSet off", [](auto& m, auto e) { EXPECT_CALL(m, AccountDisableMFA("a")).WillOnce(Return(e)); },
       [](UserManager& u) { return u.MFARequirementSet("a", false); }},
      {"AccountWeChatUpdate", [](auto& m, auto e) { EXPECT_CALL(m, AccountWeChatUpdate(quor::WeChatUpdateRequest{"a", "app", "c"})).WillOnce(Return(e)); },
       [](UserManager& u) { return u.AccountWeChatUpdate({"a", "app", "c"}); }},
      {"AccountWeChatUnbind", [](auto& m, auto e) { EXPECT_CALL(m, AccountWeChatUpdate(quor::WeChatUpdateRequest{"a", "", ""})).WillOnce(Return(e)); },
       [](UserManager& u) { return u.AccountWeChatUnbind("a"); }},
      {"AccountAppleBind", [](auto& m, auto e) { EXPECT_CALL(m, AccountAppleUpdate("a", "idt")).WillOnce(Return(e)); },
       [](UserManager& u) { return u.AccountAppleBind("a", "idt"); }},
      {"AccountAppleUnbind", [](auto& m, auto e) { EXPECT_CALL(m, AccountAppleUpdate("a", "")).WillOnce(Return(e)); },
       [](UserManager& u) { return u.AccountAppleUnbind("a"); }},
      {"AccountGoogleBind", [](auto& m, auto e) { EXPECT_CALL(m, AccountGoogleUpdate("a", "idt")).WillOnce(Return(e)); },
       [](UserManager& u) { return u.AccountGoogleBind("a", "idt"); }},
      {"AccountGoogleUnbind", [](auto& m, auto e) { EXPECT_CALL(m, AccountGoogleUpdate("a", "")).WillOnce(Return(e)); },
       [](UserManager& u) { return u.AccountGoogleUnbind("a"); }},
      {"PasskeyBind",
       [](auto& m, auto e) { EXPECT_CALL(m, AccountPasskeyBind(quor::PasskeyBindRequest{"dom", "a", "sess", "dev", "att"})).WillOnce(Return(e)); },
       [](UserManager& u) { return u.PasskeyBind({"dom", "a", "sess", "dev", "att"}); }},
      {"PasskeyUnbind", [](auto& m, auto e) { EXPECT_CALL(m, AccountPasskeyUnbind("a", "pk")).WillOnce(Return(e)); },
       [](UserManager& u) { return u.PasskeyUnbind("a", "pk"); }},
      {"AccountJoinGroup",
       [](auto& m, auto e) { EXPECT_CALL(m, AccountJoinGroup("viewer", std::vector<std::string>{"a", "b"})).WillOnce(Return(e)); },
       [](UserManager& u) { return u.AccountJoinGroup("viewer", {"a", "b"}); }},
      {"AccountRename", [](auto& m, auto e) { EXPECT_CALL(m, AccountRename("a", "bob")).WillOnce(Return(e)); },
       [](UserManager& u) { return u.AccountRename("a", "bob"); }},
      {"AccountGroupCreate",
       [](auto& m, auto e) { EXPECT_CALL(m, GroupCreate(quor::GroupCreateRequest{"g", "", "", "meta"})).WillOnce(Return(quor::Result<std::string>(e))); },
       [](UserManager& u) { return u.AccountGroupCreate("g", "meta"); }},
      {"TotpEnrollStart",
       [](auto& m, auto e) { EXPECT_CALL(m, TotpBind("a")).WillOnce(Return(quor::Result<quor::TotpBindAnswer>(e))); },
       [](UserManager& u) { return ErrOf(u.TotpEnrollStart("a")); }},
      {"PasskeyBindChallenge",
       [](auto& m, auto e) {
         // The answer is built from the error passed in, also for the success run, where the error
         // is empty; the table looks at nothing else in it.
         EXPECT_CALL(m, AccountPasskeyBindChallengeGet("dom", "a")).WillOnce(Return(quor::Result<quor::PasskeyChallenge>(e)));
       },
       [](UserManager& u) { return ErrOf(u.PasskeyBindChallenge("dom", "a")); }},
      {"EmailCodeSend",
       [](auto& m, auto e) { EXPECT_CALL(m, AccountEmailCodeSend("e@x", true)).WillOnce(Return(quor::Result<quor::CodeSendAnswer>(e))); },
       [](UserManager& u) { return ErrOf(u.EmailCodeSend("e@x", true)); }},
      {"PhoneCodeSend",
       [](auto& m, auto e) {
         EXPECT_CALL(m, AccountPhoneCodeSend("86", "138", true)).WillOnce(Return(quor::Result<quor::CodeSendAnswer>(e)));
       },
       [](UserManager& u) { return ErrOf(u.PhoneCodeSend("86", "138", true)); }},
      {"PasswordResetSendCode",
       [](auto& m, auto e) {
         EXPECT_CALL(m, AccountPasswordFlowSendCode("ft", "email")).WillOnce(Return(quor::Result<quor::CodeSendAnswer>(e)));
       },
       [](UserManager& u) { return ErrOf(u.PasswordResetSendCode("ft", "email")); }},
      {"PasswordResetInit",
       [](auto& m, auto e) {
         EXPECT_CALL(m, AccountPasswordFlowInit(quor::AccountKey{"", "u", {"86", "138"}, "e@x"}))
             .WillOnce(Return(quor::Result<quor::PasswordFlowInitAnswer>(e)));
       },
       [](UserManager& u) { return ErrOf(u.PasswordResetInit({"", "u", {"86", "138"}, "e@x"})); }},
      {"TokenVerify",
       [](auto& m, auto e) { EXPECT_CALL(m, TokenVerify("at")).WillOnce(Return(quor::Result<quor::TokenVerifyAnswer>(e))); },
       [](UserManager& u) { return ErrOf(u.TokenVerify("at")); }},
      {"TokenRefresh",
       [](auto& m, auto e) {
         EXPECT_CALL(m, TokenRefresh(quor::TokenRefreshRequest{"{}", {"at", "rt"}, D(5min)})).WillOnce(Return(quor::Result<quor::TokenSet>(e)));
       },
       [](UserManager& u) { return ErrOf(u.TokenRefresh({"{}", {"at", "rt"}, D(5min)})); }},
      {"AccountGet",
       [](auto& m, auto e) { EXPECT_CALL(m, AccountGet(quor::AccountKey{"a", "u", {"86", "138"}, "e@x"})).WillOnce(Return(quor::Result<quor::Account>(e))); },
       [](UserManager& u) { return ErrOf(u.AccountGet({"a", "u", {"86", "138"}, "e@x"})); }},
      {"AccountCreate",
       [](auto& m, auto e) {
         // P() means no phone at all, unlike the present but empty phone that the phone unbind
         // sends.
         EXPECT_CALL(m, AccountCreate(quor::AccountCreateRequest{"u", "", "pw", "e@x", "code", true, P(), "", true}))
             .WillOnce(Return(quor::Result<std::string>(e)));
       },
       [](UserManager& u) { return ErrOf(u.AccountCreate({"u", "", "pw", "e@x", "code", true, P(), "", true})); }},
      {"GroupExists",
       [](auto& m, auto e) { EXPECT_CALL(m, GroupExists("g")).WillOnce(Return(quor::Result<bool>(e))); },
       [](UserManager& u) { return ErrOf(u.GroupExists("g")); }},
      {"LoginMethods",
       [](auto& m, auto e) { EXPECT_CALL(m, LoginMethods()).WillOnce(Return(quor::Result<std::vector<std::string>>(e))); },
       [](UserManager& u) { return ErrOf(u.LoginMethods()); }},
  };
  const quor::Err denied = errors::MakeStatusError(7, "denied");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.expect(*iam, quor::Err());
    EXPECT_FALSE(c.call(um));
    // Set after the first call has used up its own expectation. GoogleMock tries newer
    // expectations first, so the second call meets this one.
    c.expect(*iam, denied);
    EXPECT_EQ(c.call(um), ErrIamOperationPermissionDenied);
    ::testing::Mock::VerifyAndClearExpectations(iam.get());
  }
}

// Covers what the table above leaves out, as it looks at errors only: the values that come back on
// success.
TEST_F(UserManagerTest, AnswersArePassedBack) {
  EXPECT_CALL(*iam, AccountEmailCodeSend("e@x", false))
      .WillOnce(Return(quor::CodeSendAnswer{quor::CodeSendResultCodeReturned, "4242", 60s}));
  // Only the code's text is returned; the kind of result and the waiting time in the service's
  // answer are left out.
  EXPECT_EQ(um.AccountEmailCodeSend("e@x", false).value(), "4242");

  quor::PasswordFlowInitAnswer init{quor::PasswordFlowInitMethodRequired, "pft", {{"email", "a***@x", ""}}};
  EXPECT_CALL(*iam, AccountPasswordFlowInit(quor::AccountKey{.Username = "u"})).WillOnce(Return(init));
  auto r = um.PasswordResetInit({.Username = "u"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->State, 1);
  EXPECT_EQ(r->FlowToken, "pft");
  EXPECT_EQ(r->Methods, init.Methods);

  // The country codes come as a plain value on both sides, with no error to map.
  EXPECT_CALL(*iam, SupportedCountryCodesGet()).WillOnce(Return(quor::CountryCodes{"allow", {"86", "1"}}));
  auto cc = um.PhoneCountryCodes();
  EXPECT_EQ(cc.Mode, "allow");
  EXPECT_EQ(cc.Codes, (std::vector<std::string>{"86", "1"}));
}

TEST_F(UserManagerTest, AccountListings) {
  EXPECT_TRUE(um.AccountListByIDs({}).value().empty());  // no call

  quor::AccountFilter byIDs;
  byIDs.IDs = {"a", "b"};
  quor::AccountListAnswer two;
  two.Accounts = {*Acc("a", "alice"), *Acc("b", "bob")};
  two.Total = 2;
  // The page size is the number of identifiers asked for: two identifiers give offset 0 and limit
  // 2, so one call can return them all.
  EXPECT_CALL(*iam, AccountList(byIDs, quor::AccountSort{}, PageIs(0, 2))).WillOnce(Return(two));
  auto listed = um.AccountListByIDs({"a", "b"});
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].Username, "bob");

  quor::AccountFilter byGroup;
  byGroup.Groups = {"viewer"};
  quor::AccountListAnswer page;
  page.Total = 41;
  // The count is read from the total and not from the rows. One row is asked for, the page comes
  // back with none, and the result is still 41.
  EXPECT_CALL(*iam, AccountList(byGroup, quor::AccountSort{}, PageIs(0, 1))).WillOnce(Return(page));
  EXPECT_EQ(um.GroupMemberCount("viewer").value(), 41);
}

// ---- Roles and permissions -----------------------------------------------------------------

using PermissionTest = UserManagerTest;

quor::Group G(std::string name) {
  quor::Group g;
  g.GroupName = std::move(name);
  return g;
}

// The account's own groups come first, in their order, then new names from the service's listing.
// A name counts if it is viewer or starts with viewer- and repeats are dropped. Here the own list
// gives viewer-b and viewer; the listing adds viewer-c, while viewer is known already and viewerx
// and ops do not qualify.
TEST_F(PermissionTest, ViewerGroupNames) {
  quor::Account a = *Acc("acc", "alice");
  a.Groups = {"viewer-b", "admin", "viewer-b", "viewer"};
  quor::GroupFilter members;
  members.Members = {"acc"};
  // The listing is filtered by member and read as a single page of at most 500 groups.
  EXPECT_CALL(*iam, GroupList(members, quor::GroupSort{}, PageIs(0, 500)))
      .WillOnce(Return(std::vector<quor::Group>{G("viewer"), G("viewer-c"), G("viewerx"), G("ops")}));
  std::vector<std::string> names;
  EXPECT_FALSE(um.viewerGroupNamesOf(&a, &names));
  EXPECT_EQ(names, (std::vector<std::string>{"viewer-b", "viewer", "viewer-c"}));

  // A failed listing gives the names found so far and the mapped error; the role is then empty.
  EXPECT_CALL(*iam, GroupList(_, _, _))
      .Times(2)
      .WillRepeatedly(Return(quor::Result<std::vector<quor::Group>>(errors::MakeStatusError(14, "down"))));
  // The vector still holds the three names of the earlier call and must end with two, so the
  // output is reset and not appended to. Of the two failing listings, this call uses one and
  // RoleOf the other.
  EXPECT_EQ(um.viewerGroupNamesOf(&a, &names), ErrIamServiceUnavailable);
  EXPECT_EQ(names, (std::vector<std::string>{"viewer-b", "viewer"}));
  EXPECT_EQ(um.RoleOf(&a), "");

  // No identifier: only the account's own list, no call.
  quor::Account anon;
  // The bare prefix with nothing after it is enough to count as a viewer group.
  anon.Groups = {"viewer-"};
  EXPECT_FALSE(um.viewerGroupNamesOf(&anon, &names));
  EXPECT_EQ(names, std::vector<std::string>{"viewer-"});
  EXPECT_EQ(um.RoleOf(&anon), "viewer");
  EXPECT_EQ(um.RoleOf(nullptr), "");
  // A null account is not an error; the name left from the call before must be gone.
  EXPECT_FALSE(um.viewerGroupNamesOf(nullptr, &names));
  EXPECT_TRUE(names.empty());
}

// An account, the root it is asked about and the permission that must result. The rows are filled
// by position, so the order of the fields matters.
struct PermCase {
  const char* name;
  bool serviceAdmin;
  std::vector<quor::NetworkScope> scopes;
  std::vector<std::string> groups;
  std::string root;
  // Expected:
  std::string rootRole;
  // False for the service administrator too, whose rights come from everyPoint and not from a role
  // that can write in the root.
  bool canWrite;
  bool everyPoint;
  // The explicit grants. Empty for the service administrator as well, because every check passes
  // there without a list.
  std::vector<std::string> points;
  std::string role;
  // Always filled, unlike role: serviceAdmin for the administrator, viewer for a member of a
  // viewer group and user for the rest.
  std::string subjectRole;
};

// The grants follow from the account's role in the root alone; held accesses are not fetched, as
// the strict mock shows. A scope counts only if its network is the root itself: n1 under r1 gives
// no role in r1. The administrator flag wins over scopes, a viewer group sets the account's role
// but grants nothing in the root, and an empty root matches no scope.
TEST_F(PermissionTest, InRootPerRole) {
  auto scope = [](std::string net, std::string root, std::string op) {
    return quor::NetworkScope{std::move(net), std::move(root), {std::move(op)}, false};
  };
  const PermCase cases[] = {
      {"service administrator", true, {scope("r1", "r1", "manage")}, {}, "r1", "serviceAdmin", false, true, {}, "",
       "serviceAdmin"},
      {"network administrator", false, {scope("r1", "r1", "manage")}, {}, "r1", "networkAdmin", true, false,
       networkAdminGrants(), "", "user"},
      {"viewer of the root", false, {scope("r1", "r1", "view")}, {}, "r1", "viewer", false, false, viewerGrants(),
       "", "user"},
      {"scope below the root", false, {scope("n1", "r1", "manage")}, {}, "r1", "", false, false, {}, "", "user"},
      {"viewer group, no scopes", false, {}, {"viewer-x"}, "r1", "", false, false, {}, "viewer", "viewer"},
      {"empty root", false, {scope("r1", "r1", "manage")}, {}, "", "", false, false, {}, "", "user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quor::Account a = *Acc("acc", "alice");
    a.ServiceAdmin = c.serviceAdmin;
    a.ManagedNetworks = c.scopes;
    a.Groups = c.groups;
    EXPECT_CALL(*iam, AccountGet(quor::AccountKey{.AccountID = "acc"})).WillOnce(Return(a));
    // For a service administrator the groups are not looked up. For the others the listing is
    // empty, so a viewer role can only come from the account's own groups.
    if (!c.serviceAdmin) EXPECT_CALL(*iam, GroupList(_, _, _)).WillOnce(Return(std::vector<quor::Group>{}));
    auto r = um.GetAccountPermissionInRoot("acc", c.root);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    const auto& p = **r;
    EXPECT_EQ(p.RootRole, c.rootRole);
    EXPECT_EQ(p.HasRoot(), !c.rootRole.empty());
    EXPECT_EQ(p.CanRootWrite(), c.canWrite);
    EXPECT_EQ(p.SuperAdminAll(), c.everyPoint);
    EXPECT_TRUE(p.RootScoped());
    EXPECT_EQ(p.RootID, c.root);
    // Both lists are sorted before they are compared, so the order in which the accesses are
    // reported is left open.
    auto got = p.Accesses();
    std::sort(got.begin(), got.end());
    auto want = c.points;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(p.Role_, c.role);
    EXPECT_EQ(p.SubjectRole, c.subjectRole);
    // A name that is no permission point passes only where every check passes, which shows that
    // the administrator's rights do not depend on the point table.
    EXPECT_EQ(p.HasAccess("not.a.point"), c.everyPoint);
    EXPECT_EQ(p.HasAccess("event.write"), c.everyPoint || c.canWrite);
    // Both grant lists contain node.read, so holding any list is enough here, whereas event.write
    // above needs the network administrator's.
    EXPECT_EQ(p.HasAccess("node.read"), c.everyPoint || !c.points.empty());
    ::testing::Mock::VerifyAndClearExpectations(iam.get());
  }
}

// Without a root, the rights come from the accesses that the service lists for the account. A
// service administrator needs neither that call nor the group listing: only the account is
// fetched.
TEST_F(PermissionTest, AccountWide) {
  quor::Account admin = *Acc("adm", "root");
  admin.ServiceAdmin = true;
  EXPECT_CALL(*iam, AccountGet(quor::AccountKey{.AccountID = "adm"})).WillOnce(Return(admin));
  auto a = um.GetAccountPermission("adm");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE((*a)->HasAccess("anything at all"));
  // An empty list does not mean no rights here; callers have to ask HasAccess.
  EXPECT_TRUE((*a)->Accesses().empty());
  EXPECT_EQ((*a)->SubjectRole, "serviceAdmin");
  EXPECT_EQ((*a)->Role_, "");
  EXPECT_FALSE((*a)->RootScoped());
  EXPECT_EQ((*a)->Account->Username, "root");

  quor::Account plain = *Acc("u1", "ursula");
  EXPECT_CALL(*iam, AccountGet(quor::AccountKey{.AccountID = "u1"})).WillOnce(Return(plain));
  EXPECT_CALL(*iam, GroupList(_, _, _)).WillOnce(Return(std::vector<quor::Group>{G("viewer")}));
  // The access is named n, but the permission must show event.write, joined from scope and
  // operation.
  std::map<std::string, std::vector<quor::Access>> held = {{"k", {quor::Access{"n", "event", "write", {}}}}};
  EXPECT_CALL(*iam, AccountAccessList("u1")).WillOnce(Return(held));
  auto u = um.GetAccountPermission("u1");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ((*u)->Role_, "viewer");
  EXPECT_EQ((*u)->SubjectRole, "viewer");
  EXPECT_EQ((*u)->Accesses(), std::vector<std::string>{"event.write"});
  EXPECT_FALSE((*u)->HasAccess("event.read"));

  // Failures of the two calls that can fail give no permission.
  EXPECT_CALL(*iam, AccountGet(quor::AccountKey{.AccountID = "gone"})).WillOnce(Return(quor::Result<quor::Account>(
      quor::MakeIamError(quor::IamErrc::kAccountNotFound))));
  auto gone = um.GetAccountPermission("gone");
  EXPECT_EQ(gone.error(), ErrIamAccountNotFound);
  EXPECT_CALL(*iam, AccountGet(quor::AccountKey{.AccountID = "u1"})).WillOnce(Return(plain));
  // This failure is tolerated and would only leave the role empty. The error that comes back is
  // therefore the one of the access list, status 13, and not status 14 from here.
  EXPECT_CALL(*iam, GroupList(_, _, _))
      .WillOnce(Return(quor::Result<std::vector<quor::Group>>(errors::MakeStatusError(14, "x"))));
  EXPECT_CALL(*iam, AccountAccessList("u1"))
      .WillOnce(Return(quor::Result<std::map<std::string, std::vector<quor::Access>>>(errors::MakeStatusError(13, "x"))));
  EXPECT_EQ(um.GetAccountPermission("u1").error(), ErrIamInternalServer);
}

// These answers are worked out from the account's scopes, with no service call, although the
// account has an identifier.
TEST_F(PermissionTest, RootNames) {
  quor::Account a = *Acc("acc", "alice");
  // Network and root are both r1, which makes this a scope on the root itself, and view makes its
  // holder a viewer there.
  a.ManagedNetworks = {quor::NetworkScope{"r1", "r1", {"view"}, false}};
  EXPECT_EQ(um.RootRoleName(&a, "r1").value(), "viewer");
  // Without a role in the root the name falls back to member, which also holds for a null account.
  EXPECT_EQ(um.RootRoleName(&a, "r2").value(), "member");
  EXPECT_EQ(um.RootRoleName(nullptr, "r1").value(), "member");
  std::vector<RootInfo> roots = {{"r2", "b", false, ""}, {"r1", "a", false, ""}};
  // The fallback name does not make a root visible: r2, where the account would be called member,
  // is left out and only r1 remains.
  EXPECT_EQ(um.VisibleRootIDs(&a, roots).value(), std::vector<std::string>{"r1"});
}

}  // namespace
}  // namespace torvane::user
