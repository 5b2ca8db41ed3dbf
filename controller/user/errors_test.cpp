/*
 * Pins down how identity-service failures are folded before they leave the identity side.
 * Sentinels, status errors, coded records and plain errors go into `toUserErr`, and each test
 * checks which sentinel or record comes out, by condition code, by equality or by the record's
 * Code and Reason. Later tests ask the two predicates about the same forms and check what
 * `Normalize` makes of a bare sentinel. The cases also fix the order of the checks inside
 * `toUserErr`, so moving one of them there should make a test fail here.
 */
#include "controller/user/errors.hpp"

#include <gtest/gtest.h>

#include "common/errormng/errormng.hpp"
#include "errors/error.hpp"
#include "errors/status.hpp"
#include "utils/format.hpp"

namespace torvane::user {
namespace {

using errors::MakeStatusError;

// The round-trip test covers just what is listed here, so a sentinel added to the header needs a
// row by hand.
const quor::Err* const kAllSentinels[] = {
    &ErrIamRequestCancel,           &ErrIamRequestTimeout,           &ErrIamRequestEntityNotFound,
    &ErrIamRequestRepeated,         &ErrIamOperationPermissionDenied, &ErrIamResourceExhausted,
    &ErrIamOperationRejected,       &ErrIamOperationAborted,          &ErrIamOperationUnimplemented,
    &ErrIamServiceUnavailable,      &ErrIamRequestDataLoss,           &ErrIamUnauthenticated,
    &ErrIamInternalServer,          &ErrIamInvalidParameters,         &ErrIamAccountNotFound,
    &ErrIamAccountNotFoundPleaseBindEmail, &ErrIamAccessNameAlreadyExists, &ErrIamUserGroupNameAlreadyExists,
};

// Casts only the link that `Link()` hands back and searches no further. The result is null when
// that link is of another type, which the ASSERT_NE checks rule out before fields are read.
errors::ErrorPtr RecordOf(const quor::Err& e) { return std::dynamic_pointer_cast<errors::Error>(e.Link()); }

TEST(Sentinels, TextsAndMatching) {
  // Texts are compared letter for letter, so any rewording of a sentinel fails here.
  EXPECT_EQ(ErrIamRequestEntityNotFound.Text(), "some requested entity was not find");
  EXPECT_EQ(ErrIamUnauthenticated.Text(),
            "the request does not have valid authentication credentials for the operation.");
  EXPECT_EQ(ErrIamAccountNotFoundPleaseBindEmail.Text(), "Account not found, please bind email first");
  EXPECT_EQ(ErrIamUserGroupNameAlreadyExists.Text(), "user group already exists");
  // Wrapping matches, equal text alone does not.
  EXPECT_TRUE(IsSentinel(util::Errorf("lookup: %w", ErrIamAccountNotFound), ErrIamAccountNotFound));
  EXPECT_FALSE(IsSentinel(quor::MakeError("account does not exist"), ErrIamAccountNotFound));
  // The service's own copy of a condition matches ours.
  EXPECT_TRUE(IsSentinel(quor::MakeIamError(quor::IamErrc::kOperationRejected), ErrIamOperationRejected));
  // Both values carry an identity condition; only the codes differ, and that is enough to keep
  // them apart.
  EXPECT_FALSE(IsSentinel(ErrIamOperationRejected, ErrIamOperationAborted));
}

TEST(ToUserErr, EverySentinelComesBackAsItself) {
  // An empty `Err` means no failure and must stay empty, so a caller may pass its result through
  // without testing it first.
  EXPECT_FALSE(toUserErr(quor::Err()));
  for (const quor::Err* s : kAllSentinels) {
    auto once = toUserErr(*s);
    EXPECT_TRUE(IsSentinel(once, *s)) << s->Text();
    // Folding a second time changes nothing, so an error that crosses two converting layers comes
    // out the same as after one.
    EXPECT_EQ(toUserErr(once), once) << s->Text();
  }
}

TEST(ToUserErr, IdentitySentinelsAreUnwrappedToTheBareValue) {
  // The "get: " prefix is dropped. Other wrapped sentinels keep their wrapper, as the rejected
  // operation in PasswordReusePhrase shows.
  EXPECT_EQ(toUserErr(util::Errorf("get: %w", ErrIamAccountNotFound)), ErrIamAccountNotFound);
  // The wrapped value is built on the spot and not taken from the header, so the header's sentinel
  // has to be found by condition code.
  EXPECT_EQ(toUserErr(util::Errorf("group: %w", quor::MakeIamError(quor::IamErrc::kUserGroupNameAlreadyExists))),
            ErrIamUserGroupNameAlreadyExists);
  EXPECT_EQ(toUserErr(quor::MakeIamError(quor::IamErrc::kAccountNotFoundPleaseBindEmail)),
            ErrIamAccountNotFoundPleaseBindEmail);
}

TEST(ToUserErr, StatusCodes) {
  struct Case {
    int code;
    const quor::Err* sentinel;  // null: rebuilt as a record
  };
  // Codes 1 to 16 each have a sentinel except 2 and 11, gRPC's UNKNOWN and OUT_OF_RANGE. 17 lies
  // past the last gRPC code and shows that unknown numbers take the same path as those two.
  const Case cases[] = {
      {1, &ErrIamRequestCancel},          {3, &ErrIamInvalidParameters},   {4, &ErrIamRequestTimeout},
      {5, &ErrIamRequestEntityNotFound},  {6, &ErrIamRequestRepeated},     {7, &ErrIamOperationPermissionDenied},
      {8, &ErrIamResourceExhausted},      {9, &ErrIamOperationRejected},   {10, &ErrIamOperationAborted},
      {12, &ErrIamOperationUnimplemented}, {13, &ErrIamInternalServer},    {14, &ErrIamServiceUnavailable},
      {15, &ErrIamRequestDataLoss},       {16, &ErrIamUnauthenticated},    {2, nullptr},
      {11, nullptr},                      {17, nullptr},
  };
  for (const auto& c : cases) {
    auto out = toUserErr(MakeStatusError(c.code, "boom"));
    if (c.sentinel) {
      EXPECT_EQ(out, *c.sentinel) << c.code;
    } else {
      auto rec = RecordOf(out);
      // ASSERT ends the test here, because the next lines would dereference a null record.
      ASSERT_NE(rec, nullptr) << c.code;
      EXPECT_EQ(rec->Code, "shared.system.internal") << c.code;
      // The status message survives as the Reason, the only trace of the cause once the code has
      // become the general internal one.
      EXPECT_EQ(rec->Reason, "boom") << c.code;
    }
  }
  // Code 0 carries no failure to map: the error is left as it is.
  auto zero = MakeStatusError(0, "ok?");
  EXPECT_EQ(toUserErr(zero), zero);
}

TEST(ToUserErr, AccountNotFoundForms) {
  // The status table wins before the message is read.
  auto notFound5 = toUserErr(MakeStatusError(5, "account does not exist"));
  EXPECT_EQ(notFound5, ErrIamRequestEntityNotFound);
  // The bare sentinel does not carry the status message, so the predicate has nothing left that
  // speaks of an account.
  EXPECT_FALSE(IsAccountNotFound(notFound5));

  // Code 2 has no sentinel, so here the message is read and its phrase picks the code.
  auto unknown = toUserErr(MakeStatusError(2, "account does not exist"));
  ASSERT_NE(RecordOf(unknown), nullptr);
  EXPECT_EQ(RecordOf(unknown)->Code, "shared.account.not_found");
  EXPECT_EQ(RecordOf(unknown)->Reason, "account does not exist");
  EXPECT_TRUE(IsAccountNotFound(unknown));

  // A record marshalled into a status message is parsed back into a record. It was created without
  // a reason, so the one found below was filled in on the way.
  auto json = errormng::NewRecord("shared.account.not_found")->Marshal();
  auto fromJson = toUserErr(MakeStatusError(2, json));
  ASSERT_NE(RecordOf(fromJson), nullptr);
  EXPECT_EQ(RecordOf(fromJson)->Code, "shared.account.not_found");
  EXPECT_EQ(RecordOf(fromJson)->Reason, "account does not exist");

  // A record from the service gets the reason in place and is returned itself.
  auto rec = errormng::NewError("shared.account.not_found");
  auto same = toUserErr(rec);
  EXPECT_EQ(same, rec);
  // Reads `rec`, not `same`: the reason is written into the caller's own record, so other holders
  // of that record see it too.
  EXPECT_EQ(RecordOf(rec)->Reason, "account does not exist");
  // A reason that is already set is kept; only a missing one is filled in.
  auto kept = errormng::NewError("shared.account.not_found", {errormng::WithReason("no such user")});
  EXPECT_EQ(RecordOf(toUserErr(kept))->Reason, "no such user");
}

TEST(ToUserErr, PasswordReusePhrase) {
  struct Case {
    quor::Err in;
    bool reused;
  };
  // The phrase counts anywhere in the text and is looked for before the status table: code 9 alone
  // would give ErrIamOperationRejected and code 3 ErrIamInvalidParameters, yet both become
  // password_reused. A wrapped sentinel goes before the phrase, so the fifth case keeps its
  // meaning. The last case says the same in other words and does not match.
  const Case cases[] = {
      {quor::MakeError("new password cannot be the same as old password"), true},
      {quor::MakeError("rpc: password cannot be the same as old password, try again"), true},
      {MakeStatusError(9, "new password cannot be the same as old password"), true},
      {MakeStatusError(3, "new password cannot be the same as old password"), true},
      {util::Errorf("new password cannot be the same as old password: %w", ErrIamOperationRejected), false},
      {quor::MakeError("new password equals old password"), false},
  };
  for (const auto& c : cases) {
    auto out = toUserErr(c.in);
    EXPECT_EQ(errors::CodeOf(out) == "shared.auth.password_reused", c.reused) << c.in.Text();
    if (c.reused) {
      // The Reason is the fixed phrase and not the input text: the "rpc: ... try again" case loses
      // both its prefix and its tail.
      EXPECT_EQ(RecordOf(out)->Reason, "new password cannot be the same as old password");
    }
  }
  // The rejected one passes unchanged and still matches its sentinel.
  auto rejected = util::Errorf("new password cannot be the same as old password: %w", ErrIamOperationRejected);
  EXPECT_EQ(toUserErr(rejected), rejected);
}

TEST(ToUserErr, OtherForms) {
  // A plain error is not inspected beyond the phrase.
  auto plain = quor::MakeError("account does not exist");
  EXPECT_EQ(toUserErr(plain), plain);
  // The same text in a status of code 2 becomes a record and satisfies the predicate. Without a
  // status it stays plain, and the predicate does not go by text.
  EXPECT_FALSE(IsAccountNotFound(plain));
  // A record inside a plain wrapper, without a status, passes unchanged.
  auto wrapped = util::Errorf("iam: %w", errormng::NewError("shared.auth.mfa.needed"));
  EXPECT_EQ(toUserErr(wrapped), wrapped);
  // The legacy envelope in a status message.
  auto legacy = toUserErr(MakeStatusError(2, R"({"errorCode":10105,"errorMsg":"need mfa"})"));
  // This JSON is not a marshalled record, so the numeric errorCode 10105 has to be translated into
  // a named code.
  EXPECT_EQ(errors::CodeOf(legacy), "shared.auth.mfa.needed");
  // A wrapped status is still a status.
  auto wrappedStatus = toUserErr(util::Errorf("call: %w", MakeStatusError(14, "down")));
  // Both the wrapper's text and the message "down" are gone; the result equals the bare sentinel.
  EXPECT_EQ(wrappedStatus, ErrIamServiceUnavailable);
}

TEST(Predicates, BothForms) {
  EXPECT_FALSE(IsAccountNotFound(quor::Err()));
  EXPECT_TRUE(IsAccountNotFound(ErrIamAccountNotFound));
  EXPECT_TRUE(IsAccountNotFound(util::Errorf("a: %w", quor::MakeIamError(quor::IamErrc::kAccountNotFound))));
  EXPECT_TRUE(IsAccountNotFound(util::Errorf("b: %w", errormng::NewError("shared.account.not_found"))));
  // A missing resource of another kind does not count as a missing account.
  EXPECT_FALSE(IsAccountNotFound(errormng::NewError("shared.resource.not_found")));
  // This condition also reports a missing account but has its own code, so callers must test for
  // it separately.
  EXPECT_FALSE(IsAccountNotFound(ErrIamAccountNotFoundPleaseBindEmail));

  EXPECT_FALSE(IsAccessNameAlreadyExists(quor::Err()));
  EXPECT_TRUE(IsAccessNameAlreadyExists(ErrIamAccessNameAlreadyExists));
  EXPECT_TRUE(IsAccessNameAlreadyExists(quor::MakeIamError(quor::IamErrc::kAccessNameAlreadyExists)));
  EXPECT_TRUE(IsAccessNameAlreadyExists(util::Errorf("c: %w", errormng::NewError("shared.access.name_already_exists"))));
  EXPECT_FALSE(IsAccessNameAlreadyExists(quor::MakeError("access policy name already exists")));
  // Code 6 folds to ErrIamRequestRepeated, which does not say what already exists, so it is not
  // taken for a taken access name.
  EXPECT_FALSE(IsAccessNameAlreadyExists(toUserErr(MakeStatusError(6, "exists"))));
}

TEST(Predicates, SentinelsBecomeRecordsAtTheApiEdge) {
  EXPECT_EQ(errormng::Normalize(ErrIamAccountNotFound)->Code, "shared.account.not_found");
  auto other = errormng::Normalize(ErrIamServiceUnavailable);
  // A sentinel with no record code of its own ends as the internal code, and the Reason is then
  // what tells the conditions apart.
  EXPECT_EQ(other->Code, "shared.system.internal");
  EXPECT_EQ(other->Reason, "the service is currently unavailable");
}

}  // namespace
}  // namespace torvane::user
