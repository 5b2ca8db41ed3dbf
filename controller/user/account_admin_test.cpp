// Account administration where the identity service's calls are the point:
// the clean-up of a creation whose group join fails, and what a failed
// listing still answers. The behaviour over a working service is tested
// against the host's identity service (host/identity/account_admin_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/errormng/errormng.hpp"
#include "controller/user/account_admin.hpp"
#include "controller/user/errors.hpp"
#include "errors/error.hpp"
#include "tests/kit/identity_fake.hpp"

namespace torvane::user {
namespace {

using ::testing::_;
using ::testing::InSequence;
using ::testing::Return;
using ::testing::StrictMock;
using testkit::MockInstance;

// Gives each test a service administrator as caller and an AccountAdmin over a mocked identity
// service. The mock is strict, so a call that a test does not expect fails it.
class AccountAdminCalls : public ::testing::Test {
 protected:
  AccountAdminCalls() {
    auto a = std::make_shared<quor::Account>();
    a->ID = "admin-1";
    a->ServiceAdmin = true;
    admin = newAccountPermissionFor(a, "");
  }
  std::shared_ptr<StrictMock<MockInstance>> iam = std::make_shared<StrictMock<MockInstance>>();
  // Built from `iam`, which must therefore stay declared above it, as members are initialised in
  // the order of their declaration.
  AccountAdmin accounts{NewUserManager(iam)};
  AccountPermission admin;
};

// The first case lets the clean-up succeed and expects the join's own error; in the second the
// deletion fails too, and the code changes to the internal one with the deletion's text in the
// reason.
TEST_F(AccountAdminCalls, AFailedViewerJoinDeletesTheNewAccount) {
  struct Case {
    quor::Err deleteErr;
    std::string code, reason;
  } cases[] = {
      {nullptr, "shared.resource.not_found", "group is gone"},
      {quor::MakeError("store is down"), "shared.system.internal",
       "join role group failed and rollback failed: store is down"},
  };
  for (const auto& c : cases) {
    // The calls must come in this order: create, join, delete.
    InSequence seq;
    // The request has no e-mail because the call below passes an empty one. That also skips the
    // lookup of an address holder, which the strict mock would report.
    EXPECT_CALL(*iam, AccountCreate(quor::AccountCreateRequest{
                          .Username = "vic", .Password = "pw-123456", .SkipEmailVerification = true, .Enabled = true}))
        .WillOnce(Return(quor::Result<std::string>(std::string("new-1"))));
    EXPECT_CALL(*iam, AccountJoinGroup("viewer", std::vector<std::string>{"new-1"}))
        .WillOnce(Return(errormng::NewError("shared.resource.not_found", {errormng::WithReason("group is gone")})));
    // A null error stands for a deletion that worked.
    EXPECT_CALL(*iam, AccountDelete("new-1")).WillOnce(Return(c.deleteErr));
    auto r = accounts.CreateAccount(&admin, "vic", "pw-123456", "", "viewer");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errors::CodeOf(r.error()), c.code);
    EXPECT_NE(r.error().Text().find(c.reason), std::string::npos) << r.error().Text();
    ::testing::Mock::VerifyAndClearExpectations(iam.get());
  }
}

TEST_F(AccountAdminCalls, AFailedListingStillAnswersTheCorrectedPage) {
  EXPECT_CALL(*iam, AccountList(quor::AccountFilter{}, quor::AccountSort{}, _))
      .WillOnce(Return(quor::Result<quor::AccountListAnswer>(quor::MakeIamError(quor::IamErrc::kServiceUnavailable))));
  ManagedPage page;
  // Page 0 is corrected to 1 and page size -5 to 20, the values checked below.
  quor::Err e = accounts.ListAccounts(&admin, {}, ManagedFilter{0, -5, "", {}, ""}, &page);
  // Compared by the identity service's error code, which must survive the conversion in toUserErr.
  EXPECT_TRUE(IsSentinel(e, ErrIamServiceUnavailable)) << e.Text();
  EXPECT_EQ(page.Page, 1);
  EXPECT_EQ(page.PageSize, 20);
  EXPECT_TRUE(page.Rows.empty());
  EXPECT_EQ(page.Total, 0);
}

TEST_F(AccountAdminCalls, ChecksComeBeforeAnyCall) {
  // StrictMock: none of these may reach the identity service.
  AccountPermission plain = newAccountPermissionFor(std::make_shared<quor::Account>(), "");
  // A default account is no service administrator, so the permission check refuses it before the
  // role or e-mail is looked at.
  EXPECT_EQ(errors::CodeOf(accounts.CreateAccount(&plain, "u", "pw-123456", "", "").error()),
            "shared.auth.permission_denied");
  // The caller may manage users here, so it is the role that is refused.
  EXPECT_EQ(errors::CodeOf(accounts.CreateAccount(&admin, "u", "pw-123456", "", "networkAdmin").error()),
            "shared.request.param_invalid");
  EXPECT_EQ(errors::CodeOf(accounts.ViewerGroupForRoots({}).error()), "shared.request.param_invalid");
  EXPECT_EQ(errors::CodeOf(accounts.ViewerGroupMembers("viewers").error()), "shared.request.param_invalid");
  // An empty error converts to false, so these two lines expect success without a call for an
  // empty list.
  EXPECT_FALSE(accounts.AccountLeaveGroup("viewer", {}));
  EXPECT_FALSE(accounts.RemoveViewerGroupMembers(&admin, "viewer", {}));
}

}  // namespace
}  // namespace torvane::user
