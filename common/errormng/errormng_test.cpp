/*
 * Exercises the path from a raw failure to a coded record, starting at the lowest layer. The
 * legacy number table comes first, then the parser of the numeric envelope, then the two
 * conversions that fall back on both: one for errors from handlers, one for received statuses. The
 * cases mostly fix which source wins when several could supply the code or the reason, and what is
 * left when none does. Text that nothing recognizes still becomes an internal error with that text
 * as its reason.
 */
#include "common/errormng/errormng.hpp"

#include <gtest/gtest.h>

#include "errors/status.hpp"
#include "utils/format.hpp"

namespace torvane::errormng {
namespace {

TEST(LegacyTable, EveryRowMapsToAValidCode) {
  // The count is pinned, so adding or removing a row must come with a change to this number.
  EXPECT_EQ(LegacyTableSize(), 65u);
  EXPECT_EQ(LegacyCode(10105), "shared.auth.mfa.needed");
  EXPECT_EQ(LegacyCode(10506), "torvane.log_parser.invalid_parameter");
  EXPECT_EQ(LegacyCode(900800), "torvane.log_header.already_exists");
  // An unlisted number gives an empty string here. The fallback to the internal code belongs to
  // TryLegacyMessage, which turns the same 12345 into "shared.system.internal".
  EXPECT_EQ(LegacyCode(12345), "");
}

TEST(TryLegacyMessage, Cases) {
  struct Case {
    std::string text;
    std::string code;  // "" means no record
    std::string reason;
  };
  // The first number wins unless it is 0: errorCode 0 with error_code 10512 gives the code of
  // 10512, while 10001 with 10512 gives that of 10001. The reason is taken in the order
  // errorReason, error_reason, errorMsg, error_msg. A number sent as a string or with a fraction,
  // parameters that are not an array, or no nonzero number at all make the text no envelope.
  const Case cases[] = {
      {R"({"errorCode":10105,"errorMsg":"need mfa"})", "shared.auth.mfa.needed", "need mfa"},
      {R"({"errorCode":0,"error_code":10512})", "torvane.log_parser.not_found", ""},
      {R"({"errorCode":10001,"error_code":10512})", "shared.system.internal", ""},
      {R"({"errorCode":10002,"errorReason":"a","error_reason":"b","errorMsg":"c","error_msg":"d"})",
       "shared.request.param_invalid", "a"},
      {R"({"errorCode":10002,"error_reason":"b","errorMsg":"c","error_msg":"d"})", "shared.request.param_invalid", "b"},
      {R"({"errorCode":10002,"errorMsg":"c","error_msg":"d"})", "shared.request.param_invalid", "c"},
      {R"({"errorCode":10002,"error_msg":"d","parameters":["p"]})", "shared.request.param_invalid", "d"},
      {R"( {"errorCode":12345,"errorMsg":"x"} )", "shared.system.internal", "x"},
      {R"({"errorCode":"10105"})", "", ""},
      {R"({"errorCode":10105.5})", "", ""},
      {R"({"errorCode":10105,"parameters":"p"})", "", ""},
      {R"({"code":"a.b.c","chain":["x"],"trace_id":"t"})", "", ""},
      {R"({"errorCode":0})", "", ""},
      {"null", "", ""},
      {"[1]", "", ""},
      {"   ", "", ""},
      {"not json", "", ""},
  };
  for (const auto& c : cases) {
    auto rec = TryLegacyMessage(c.text);
    if (c.code.empty()) {
      // Null means "not the legacy form" and is no failure, so a caller can go on to try other
      // readings of the text.
      EXPECT_EQ(rec, nullptr) << c.text;
      continue;
    }
    ASSERT_NE(rec, nullptr) << c.text;
    EXPECT_EQ(rec->Code, c.code) << c.text;
    EXPECT_EQ(rec->Reason, c.reason) << c.text;
    EXPECT_EQ(*rec->Chain, std::vector<std::string>{"torvane"});
  }
}

TEST(Normalize, Cases) {
  EXPECT_EQ(Normalize(quor::Err()), nullptr);

  // A record itself: unchanged, chain not extended.
  auto foreign = std::make_shared<errors::Error>();
  foreign->Code = "x.y.z";
  foreign->Chain = std::vector<std::string>{"other"};
  // Pointers are compared, so the very same object must come back, not an equal copy.
  EXPECT_EQ(Normalize(quor::Err(foreign)), foreign);
  EXPECT_EQ(*foreign->Chain, std::vector<std::string>{"other"});

  // A wrapped record: adopted.
  auto got = Normalize(util::Errorf("ctx: %w", quor::Err(foreign)));
  EXPECT_EQ(got, foreign);
  // Adoption changes the shared record in place, so the chain seen through foreign grows too. The
  // unwrapped case has to be checked before this one, while the chain is still {"other"}.
  EXPECT_EQ(*foreign->Chain, (std::vector<std::string>{"other", "torvane"}));

  struct Case {
    std::string text, code, reason;
  };
  // The fixed platform texts match exactly: one trailing space or a capital letter sends them to
  // the internal code. Text holding a coded record keeps its own code, and a legacy number goes
  // through the table.
  const Case cases[] = {
      {"account does not exist", "shared.account.not_found", "account does not exist"},
      {"new password cannot be the same as old password", "shared.auth.password_reused",
       "new password cannot be the same as old password"},
      {"account does not exist ", "shared.system.internal", "account does not exist "},
      {"Account does not exist", "shared.system.internal", "Account does not exist"},
      {R"({"errorCode":10003})", "shared.auth.permission_denied", ""},
      {R"({"code":"shared.resource.not_found","reason":"gone","chain":["p"],"trace_id":"t"})",
       "shared.resource.not_found", "gone"},
      {"disk full", "shared.system.internal", "disk full"},
  };
  for (const auto& c : cases) {
    auto rec = Normalize(quor::MakeError(c.text));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Code, c.code) << c.text;
    EXPECT_EQ(rec->Reason, c.reason) << c.text;
  }
}

TEST(FromWire, StatusMessages) {
  EXPECT_EQ(FromWire(quor::Err()), nullptr);

  auto sent = NewRecord("shared.auth.permission_denied", {WithMeta("point", "event.write"), WithReason("no")});
  auto got = FromWire(errors::MakeStatusError(2, sent->Marshal()));
  EXPECT_EQ(got->Code, sent->Code);
  EXPECT_EQ(got->Meta, sent->Meta);
  EXPECT_EQ(got->Reason, sent->Reason);
  EXPECT_EQ(got->TraceID, sent->TraceID);
  // This service appears once in the chain, although the record was both made and received here.
  EXPECT_EQ(*got->Chain, std::vector<std::string>{"torvane"});

  auto empty = FromWire(errors::MakeStatusError(2, ""));
  EXPECT_EQ(empty->Code, "shared.system.internal");
  EXPECT_EQ(empty->Reason, "");

  auto transport = FromWire(errors::MakeStatusError(14, "connection refused"));
  EXPECT_EQ(transport->Code, "shared.system.internal");
  EXPECT_EQ(transport->Reason, "connection refused");

  auto legacy = FromWire(errors::MakeStatusError(2, R"({"errorCode":10101,"errorMsg":"expired"})"));
  EXPECT_EQ(legacy->Code, "shared.auth.access_token_invalid");
  EXPECT_EQ(legacy->Reason, "expired");

  // The code follows from the text, not from the status number 5.
  auto known = FromWire(errors::MakeStatusError(5, "account does not exist"));
  EXPECT_EQ(known->Code, "shared.account.not_found");

  // A wrapped status is read through the whole outer text.
  auto outer = FromWire(util::Errorf("call: %w", errors::MakeStatusError(14, "down")));
  EXPECT_EQ(outer->Code, "shared.system.internal");
  // The reason includes the rendered status, with 14 shown as Unavailable. A status that is not
  // wrapped gives its bare message instead, as "connection refused" above.
  EXPECT_EQ(outer->Reason, "call: rpc error: code = Unavailable desc = down");

  auto plain = FromWire(quor::MakeError("plain"));
  EXPECT_EQ(plain->Code, "shared.system.internal");
  EXPECT_EQ(plain->Reason, "plain");
}

TEST(NewError, InvalidCodeAndCodeOf) {
  quor::Err e = NewError("nope");
  // A malformed code does not make creation fail; the record gets the internal code instead.
  EXPECT_EQ(CodeOf(e), "shared.system.internal");
  EXPECT_EQ(CodeOf(NewError("shared.resource.not_found", {WithMeta("rootId", "r")})), "shared.resource.not_found");
}

}  // namespace
}  // namespace torvane::errormng
