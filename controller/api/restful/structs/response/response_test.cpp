/*
 * Fixes the exact JSON text of the response records, since the front end depends on key order,
 * empty lists and enum spelling. One test runs the converters on empty messages, the next fills
 * selected fields to show order, escaping and number handling, and the last two cover the user's
 * phone and the enum names. Most checks pass the converter's object through Marshal and compare
 * whole strings, so a moved, missing or extra key fails them.
 */
#include "controller/api/restful/structs/response/response.hpp"

#include <gtest/gtest.h>

#include "controller/api/restful/grpc/envelope.hpp"

namespace torvane::restful::response {
namespace {

using bridge::Marshal;

// An empty message shows the defaults: lists give [], strings "", numbers 0. The exceptions are
// tokens, accesses and phone, which are null, and visiblePages, which is filled even here.
TEST(ResponseRecords, EmptyListsAreArraysAndEveryKeyIsWritten) {
  struct Case {
    const char* name;
    // The converter runs while the table is being built; {} makes a temporary message, and the row
    // keeps only the resulting JSON.
    ojson got;
    const char* want;
  } cases[] = {
      {"FlowResult", ToFlowResult({}),
       R"({"state":"unspecified","accessToken":"","refreshToken":"","flowToken":"","accountCreated":false,)"
       R"("availableMfaMethods":[],"availableSetupMethods":[]})"},
      {"ChooserNodes", ToChooserNodes({}), R"({"nodes":[]})"},
      {"ChooserLabels", ToChooserLabels({}), R"({"labels":[]})"},
      {"CurrentUser", ToCurrentUser({}),
       R"({"isServiceAdmin":false,"isSuperService":false,"role":"","rootId":"","canRootWrite":false,"modules":[]})"},
      {"NetworkScopeRootList", ToNetworkScopeRootList({}), R"({"roots":[],"activeRootId":""})"},
      {"NetworkScopeActive", ToNetworkScopeActive({}), R"({"activeRootId":"","tokens":null})"},
      {"CountryCodeList", ToCountryCodeList({}), R"({"type":"","codes":[]})"},
      {"LoginMethods", ToLoginMethods({}), R"({"methods":[]})"},
      {"PasswordResetInitResult", ToPasswordResetInitResult({}),
       R"({"state":"unspecified","noRecovery":false,"flowToken":"","methods":[]})"},
      {"Empty", ToEmpty({}), "{}"},
      {"Version", ToVersion({}), R"({"version":"","rename":false,"autoSignup":false})"},
      {"AuthTokens", ToAuthTokens({}), R"({"accessToken":"","refreshToken":""})"},
      {"EmailCodeResult", ToEmailCodeResult({}), R"({"result":0,"code":"","next":0})"},
      {"FlowChallengeResult", ToFlowChallengeResult({}), R"({"result":0,"code":"","next":0,"data":""})"},
      {"FlowMfaSetupResult", ToFlowMfaSetupResult({}),
       R"({"totpQrPng":"","totpSecret":"","totpIssuer":"","result":0,"next":0,"code":""})"},
      {"PasskeyChallenge", ToPasskeyChallenge({}), R"({"sessionId":"","data":""})"},
      {"TotpEnroll", ToTotpEnroll({}), R"({"qrPng":"","secret":"","issuer":"","accountName":""})"},
      {"FlowInitResult", ToFlowInitResult({}), R"({"state":"unspecified","flowToken":""})"},
      {"UserInfo", ToUserInfo({}),
       R"({"accountId":"","username":"","activeRootId":"","activeRootRole":"","roots":[],"canUpdateName":false,)"
       R"("needMfa":false,"isSuperAdmin":false,"role":"","accesses":null,"email":"","phone":null,"totp":false,)"
       R"("mfaEnabled":false,"apple":false,"google":false,"wechat":false,"passkeyCount":0,"hasPassword":false,)"
       R"("visiblePages":["situation","scan"]})"},
  };
  // Streams the row's name, since the JSON alone may not tell which converter failed.
  for (const auto& tc : cases) EXPECT_EQ(Marshal(tc.got), tc.want) << tc.name;
}

TEST(ResponseRecords, FilledRecordsKeepWireOrderAndNames) {
  ::master::User_FlowResult fr;
  // The cast lets the test use raw numbers, including ones the schema does not name.
  fr.set_state(::master::User_FlowState(2));
  fr.set_access_token("a<b>&c");
  auto* m = fr.add_available_mfa_methods();
  m->set_method(::master::User_MfaMethod(3));
  m->set_masked_target("1****2");
  m->set_country_code("+86");
  // 7 has no name in the schema, so the entry is kept with method "7" and empty texts rather than
  // dropped.
  fr.add_available_mfa_methods()->set_method(::master::User_MfaMethod(7));
  fr.add_available_setup_methods(::master::User_MfaMethod(1));
  fr.add_available_setup_methods(::master::User_MfaMethod(2));
  EXPECT_EQ(Marshal(ToFlowResult(fr)),
            R"({"state":"mfa_verify","accessToken":"a\u003cb\u003e\u0026c","refreshToken":"","flowToken":"",)"
            R"("accountCreated":false,"availableMfaMethods":[{"method":"sms","maskedTarget":"1****2",)"
            R"("countryCode":"+86"},{"method":"7","maskedTarget":"","countryCode":""}],)"
            R"("availableSetupMethods":["totp","email"]})");

  ::master::User_FlowInitResult fi;
  // The same 7 as a flow state gives "unspecified", because states go through a switch instead of
  // the schema.
  fi.set_state(::master::User_FlowState(7));
  EXPECT_EQ(ToFlowInitResult(fi)["state"], "unspecified");

  ::master::User_LoginMethods lm;
  // 0 is left out of the result and 42 stays as digits; the others keep the order in which they
  // were added, not numeric order.
  for (int v : {5, 0, 1, 9, 42}) lm.add_methods(::master::User_LoginMethod(v));
  EXPECT_EQ(Marshal(ToLoginMethods(lm)), R"({"methods":["email_code","username_password","passkey","42"]})");

  ::master::Email_CodeResult cr;
  // 2 to the power of 32, the first value that would turn into 0 if the result were cut to 32
  // bits. The -1 below shows that next keeps its sign.
  cr.set_result(4294967296LL);
  cr.set_next(-1);
  EXPECT_EQ(Marshal(ToEmailCodeResult(cr)), R"({"result":4294967296,"code":"","next":-1})");

  ::master::User_PasswordResetInitResult pr;
  pr.set_state(::master::User_PasswordResetInitState(2));
  // A method of 0 still produces an entry, with an empty name, in contrast to the login methods,
  // where such an entry is skipped.
  pr.add_methods()->set_method(::master::User_PasswordVerifyMethod(0));
  pr.add_methods()->set_method(::master::User_PasswordVerifyMethod(1));
  EXPECT_EQ(Marshal(ToPasswordResetInitResult(pr)),
            R"({"state":"no_recovery","noRecovery":true,"flowToken":"","methods":[)"
            R"({"method":"","maskedTarget":"","countryCode":""},)"
            R"({"method":"old_password","maskedTarget":"","countryCode":""}]})");
  // The same message with state 1 shows that noRecovery follows the state and is not tied to the
  // methods, which are still there.
  pr.set_state(::master::User_PasswordResetInitState(1));
  EXPECT_EQ(ToPasswordResetInitResult(pr)["state"], "method_required");
  EXPECT_EQ(ToPasswordResetInitResult(pr)["noRecovery"], false);

  ::master::NetworkScopeSetActiveResponse act;
  act.set_active_root_id("r1");
  // mutable_tokens makes the field present, so an object replaces null, and the refresh token that
  // was not set appears as "".
  act.mutable_tokens()->set_access_token("x");
  EXPECT_EQ(Marshal(ToNetworkScopeActive(act)),
            R"({"activeRootId":"r1","tokens":{"accessToken":"x","refreshToken":""}})");
}

TEST(ResponseRecords, UserInfoPhoneAndAccesses) {
  ::master::User_Info info;
  // Calling the mutable accessor is enough to set presence, which is why the converter also has to
  // look at the two texts.
  info.mutable_phone();  // present, both texts empty
  info.add_accesses("event.read");
  auto j = ToUserInfo(info);
  EXPECT_TRUE(j["phone"].is_null());
  EXPECT_EQ(Marshal(j["accesses"]), R"(["event.read"])");
  // One non-empty text turns the phone from null into an object, with the other key still written.
  info.mutable_phone()->set_number("138");
  EXPECT_EQ(Marshal(ToUserInfo(info)["phone"]), R"({"countryCode":"","number":"138"})");
  auto* root = info.add_roots();
  root->set_root_id("r");
  root->set_is_default(true);
  EXPECT_EQ(Marshal(ToUserInfo(info)["roots"]), R"([{"rootId":"r","name":"","isDefault":true,"role":""}])");
}

// Sets the schema-derived names beside the two switches: for a number without a name,
// mfaMethodName gives digits, passwordVerifyMethodName an empty string and flowStateName
// "unspecified".
TEST(ResponseRecords, EnumNames) {
  EXPECT_EQ(mfaMethodName(0), "unspecified");
  EXPECT_EQ(mfaMethodName(1), "totp");
  EXPECT_EQ(mfaMethodName(2), "email");
  EXPECT_EQ(mfaMethodName(3), "sms");
  EXPECT_EQ(mfaMethodName(-5), "-5");
  EXPECT_EQ(passwordVerifyMethodName(3), "sms");
  EXPECT_EQ(passwordVerifyMethodName(9), "");
  EXPECT_EQ(flowStateName(4), "challenge_required");
  EXPECT_EQ(flowStateName(5), "verify_required");
  EXPECT_EQ(flowStateName(-1), "unspecified");
}

}  // namespace
}  // namespace torvane::restful::response
