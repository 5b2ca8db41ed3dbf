/*
 * Pins how method names turn into enum numbers and how request records turn into wire messages,
 * with no binder or HTTP request involved. The first test drives the three name conversions
 * through one table; the second builds records by hand and reads the message ToProto returns. They
 * differ on an unknown name: a conversion reports an error, while ToProto leaves method at 0.
 */
#include "controller/api/restful/structs/request/records.hpp"

#include <gtest/gtest.h>

#include "errors/error.hpp"

namespace torvane::restful::request {
namespace {

TEST(MethodNames, Conversions) {
  // Case and outer blanks don't matter to a match, but only a truly empty name gets the default: "
  // Email_Code\t" gives 5, while " " is refused. The reason repeats the name as it came, trailing
  // blank included.
  struct Case {
    quor::Result<int> (*conv)(const std::string&);
    std::string name;
    int want;  // -1: refused
    std::string reason = "";
  } cases[] = {
      {loginMethodFromName, "", 1},
      {loginMethodFromName, "email_code", 5},
      {loginMethodFromName, "  Email_Code\t", 5},
      {loginMethodFromName, "EMAIL_CODE", 5},
      {loginMethodFromName, "unspecified", 0},
      {loginMethodFromName, "passkey", 9},
      {loginMethodFromName, "LOGIN_METHOD_WECHAT", -1, "unknown login method: LOGIN_METHOD_WECHAT"},
      {loginMethodFromName, " ", -1, "unknown login method:  "},
      {loginMethodFromName, "sms ", -1, "unknown login method: sms "},
      {mfaMethodFromName, "", 1},
      {mfaMethodFromName, "unspecified", 0},
      {mfaMethodFromName, "SMS", 3},
      {mfaMethodFromName, "old_password", -1, "unknown MFA method: old_password"},
      {passwordVerifyMethodFromName, "", 0},
      {passwordVerifyMethodFromName, "old_password", 1},
      {passwordVerifyMethodFromName, "unspecified", 0},
      {passwordVerifyMethodFromName, "totp", -1, "unknown password verify method: totp"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("[" + tc.name + "]");
    auto r = tc.conv(tc.name);
    // 0 is a real result ("unspecified"), so refusal is marked by -1 and the test has to be >= 0.
    if (tc.want >= 0) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, tc.want);
      continue;
    }
    ASSERT_FALSE(r);
    auto rec = r.error().As<errors::Error>();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Code, "shared.request.param_invalid");
    EXPECT_EQ(rec->Meta, (std::map<std::string, std::string>{{"field", "method"}}));
    EXPECT_EQ(rec->Reason, tc.reason);
  }
}

TEST(RequestRecords, ToProtoPhonesAndMethods) {
  FlowInitRequest fi;
  fi.Method = "nope";  // the binder refuses it; ToProto leaves the method unset
  fi.DeviceCategory = 3;
  auto wire = fi.ToProto();
  EXPECT_EQ(wire.method(), 0);
  EXPECT_FALSE(wire.has_phone());
  EXPECT_EQ(wire.device_category(), 3);
  fi.Method = "";
  // A Phone with empty texts still counts as given, unlike an unset one, so the message carries
  // it.
  fi.Phone = Phone{};
  wire = fi.ToProto();
  EXPECT_EQ(wire.method(), 1);
  ASSERT_TRUE(wire.has_phone());
  EXPECT_EQ(wire.phone().country_code(), "");

  FlowMfaSetupRequest ms;
  EXPECT_EQ(ms.ToProto().method(), 1);
  EXPECT_FALSE(ms.ToProto().has_phone());

  PasswordResetInit pri;
  pri.Phone = Phone{"+86", "138"};
  auto p = pri.ToProto();
  EXPECT_EQ(p.country_code(), "+86");
  EXPECT_EQ(p.number(), "138");
  EXPECT_EQ(PasswordResetInit{}.ToProto().country_code(), "");

  BindPhone bp;
  ASSERT_TRUE(bp.ToProto().has_phone());  // always a phone, even empty
  bp.CountryCode = "+1";
  bp.Number = "5";
  bp.Code = "123";
  EXPECT_EQ(bp.ToProto().phone().number(), "5");
  EXPECT_EQ(bp.ToProto().code(), "123");

  PasswordResetSendCode sc;
  // No name means 0 here, not 1 as in the two flow records above.
  EXPECT_EQ(sc.ToProto().method(), 0);
  sc.Method = "sms";
  EXPECT_EQ(sc.ToProto().method(), 3);

  NetworkScopeActive na;
  na.RootID = "r";
  EXPECT_EQ(na.ToProto().root_id(), "r");
}

}  // namespace
}  // namespace torvane::restful::request
