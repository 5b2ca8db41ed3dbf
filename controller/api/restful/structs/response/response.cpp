/*
 * Turns gRPC replies into the JSON objects sent to the front end. Each converter fills an ordered
 * object, so the order of the assignments is the order of the keys in the output, and moving a
 * line changes the response text. Lists go through ListOf, and the token pair and root entries
 * through shared helpers, so the same shape comes out wherever they appear. Enum numbers become
 * text either through the schema's own names or through a fixed switch, and the two treat unknown
 * numbers differently. No state is kept between calls.
 */
#include "controller/api/restful/structs/response/response.hpp"

#include <google/protobuf/descriptor.h>

#include "utils/text.hpp"

namespace torvane::restful::response {

namespace {

// The schema's name without its prefix, lower-cased; a number the enum does
// not name gives its decimal digits.
std::string DerivedName(const google::protobuf::EnumDescriptor* type, int number, std::string_view prefix) {
  // The lookup gives null for a number the schema lacks, which a proto3 enum field can still hold.
  // Such a number becomes its digits, so -5 gives "-5". A known value such as MFA_METHOD_SMS loses
  // the prefix and ends as "sms".
  const auto* value = type->FindValueByNumber(number);
  std::string name = value ? value->name() : std::to_string(number);
  // Comparing only the first prefix.size() characters is fine for shorter names too; a name
  // without the prefix is kept whole.
  if (name.compare(0, prefix.size(), prefix) == 0) name.erase(0, prefix.size());
  return util::AsciiLower(name);
}

// Used for the plain token reply and for the tokens nested in the active-scope reply, so a key
// changed here changes both.
ojson AuthTokensOf(const ::master::Auth_Tokens& t) {
  ojson o = ojson::object();
  o["accessToken"] = t.access_token();
  o["refreshToken"] = t.refresh_token();
  return o;
}

// Shared by the root list and the user information; both show a root with these four keys.
ojson RootScope(const ::master::NetworkScopeRoot& r) {
  ojson o = ojson::object();
  o["rootId"] = r.root_id();
  o["name"] = r.name();
  o["isDefault"] = r.is_default();
  o["role"] = r.role();
  return o;
}

// Maps a repeated field in wire order. Starting from ojson::array() matters: a default ojson is
// null, so an empty list would come out as null instead of [].
template <class List, class F>
ojson ListOf(const List& list, F&& each) {
  ojson a = ojson::array();
  for (const auto& item : list) a.push_back(each(item));
  return a;
}

}  // namespace

// Numbers outside 1 to 5, including 0 and negatives, become "unspecified", so a state added to the
// schema stays hidden from the front end until it gets a case here.
std::string flowStateName(int state) {
  switch (state) {
    case 1: return "authenticated";
    case 2: return "mfa_verify";
    case 3: return "mfa_setup";
    case 4: return "challenge_required";
    case 5: return "verify_required";
    default: return "unspecified";
  }
}

// Unlike flowStateName, an unknown number stays visible as digits: 3 gives "sms", 7 gives "7".
std::string mfaMethodName(int method) {
  return DerivedName(::master::User_MfaMethod_descriptor(), method, "MFA_METHOD_");
}

// An unset or unknown method is the empty string here, not "unspecified" or digits.
std::string passwordVerifyMethodName(int method) {
  switch (method) {
    case 1: return "old_password";
    case 2: return "email";
    case 3: return "sms";
    default: return "";
  }
}

ojson ToEmpty(const ::master::Empty&) { return ojson::object(); }

ojson ToAuthTokens(const ::master::Auth_Tokens& r) { return AuthTokensOf(r); }

ojson ToVersion(const ::master::Version& r) {
  ojson o = ojson::object();
  o["version"] = r.version();
  o["rename"] = r.rename();
  o["autoSignup"] = r.auto_signup();
  return o;
}

ojson ToChooserNodes(const ::master::User_ChooserNodes& r) {
  ojson o = ojson::object();
  o["nodes"] = ListOf(r.nodes(), [](const auto& n) {
    ojson e = ojson::object();
    e["nodeId"] = n.node_id();
    e["name"] = n.name();
    e["state"] = n.state();
    return e;
  });
  return o;
}

ojson ToChooserLabels(const ::master::User_ChooserLabels& r) {
  ojson o = ojson::object();
  o["labels"] = ListOf(r.labels(), [](const auto& l) {
    ojson e = ojson::object();
    e["labelId"] = l.label_id();
    e["name"] = l.name();
    e["platform"] = l.platform();
    return e;
  });
  return o;
}

ojson ToCurrentUser(const ::master::User_CurrentUser& r) {
  ojson o = ojson::object();
  o["isServiceAdmin"] = r.is_service_admin();
  o["isSuperService"] = r.is_super_service();
  o["role"] = r.role();
  o["rootId"] = r.root_id();
  o["canRootWrite"] = r.can_root_write();
  o["modules"] = ListOf(r.modules(), [](const auto& m) {
    ojson e = ojson::object();
    e["module"] = m.module();
    e["canView"] = m.can_view();
    e["canOperate"] = m.can_operate();
    e["canExport"] = m.can_export();
    return e;
  });
  return o;
}

ojson ToNetworkScopeRootList(const ::master::NetworkScopeRootListResponse& r) {
  ojson o = ojson::object();
  o["roots"] = ListOf(r.roots(), RootScope);
  o["activeRootId"] = r.active_root_id();
  return o;
}

ojson ToNetworkScopeActive(const ::master::NetworkScopeSetActiveResponse& r) {
  ojson o = ojson::object();
  o["activeRootId"] = r.active_root_id();
  // Presence has to be tested first: reading an unset message field yields protobuf's default
  // instance, which would come out as an object with two empty tokens instead of null.
  o["tokens"] = r.has_tokens() ? AuthTokensOf(r.tokens()) : ojson(nullptr);
  return o;
}

ojson ToFlowInitResult(const ::master::User_FlowInitResult& r) {
  ojson o = ojson::object();
  o["state"] = flowStateName(r.state());
  o["flowToken"] = r.flow_token();
  return o;
}

ojson ToFlowChallengeResult(const ::master::User_FlowChallengeResult& r) {
  ojson o = ojson::object();
  o["result"] = static_cast<int64_t>(r.result());
  o["code"] = r.code();
  o["next"] = static_cast<int32_t>(r.next());
  o["data"] = r.data();
  return o;
}

ojson ToFlowResult(const ::master::User_FlowResult& r) {
  ojson o = ojson::object();
  o["state"] = flowStateName(r.state());
  o["accessToken"] = r.access_token();
  o["refreshToken"] = r.refresh_token();
  o["flowToken"] = r.flow_token();
  o["accountCreated"] = r.account_created();
  o["availableMfaMethods"] = ListOf(r.available_mfa_methods(), [](const auto& m) {
    ojson e = ojson::object();
    e["method"] = mfaMethodName(m.method());
    e["maskedTarget"] = m.masked_target();
    e["countryCode"] = m.country_code();
    return e;
  });
  // Iterating a repeated enum field yields plain ints, hence the int parameter.
  o["availableSetupMethods"] = ListOf(r.available_setup_methods(), [](int m) { return ojson(mfaMethodName(m)); });
  return o;
}

ojson ToFlowMfaSetupResult(const ::master::User_FlowMfaSetupResult& r) {
  ojson o = ojson::object();
  o["totpQrPng"] = r.totp_qr_png();
  o["totpSecret"] = r.totp_secret();
  o["totpIssuer"] = r.totp_issuer();
  o["result"] = static_cast<int64_t>(r.result());
  o["next"] = static_cast<int32_t>(r.next());
  o["code"] = r.code();
  return o;
}

ojson ToPasskeyChallenge(const ::master::User_PasskeyChallenge& r) {
  ojson o = ojson::object();
  o["sessionId"] = r.session_id();
  o["data"] = r.data();
  return o;
}

ojson ToCountryCodeList(const ::master::User_CountryCodeList& r) {
  ojson o = ojson::object();
  o["type"] = r.type();
  o["codes"] = ListOf(r.codes(), [](const std::string& c) { return ojson(c); });
  return o;
}

ojson ToLoginMethods(const ::master::User_LoginMethods& r) {
  ojson methods = ojson::array();
  // Drops entries by their derived name, not by number, and keeps unknown ones as digits: 5, 0, 1,
  // 9, 42 gives "email_code", "username_password", "passkey", "42". The list can therefore be
  // shorter than the wire's.
  for (int m : r.methods()) {
    std::string name = DerivedName(::master::User_LoginMethod_descriptor(), m, "LOGIN_METHOD_");
    if (name != "unspecified") methods.push_back(name);
  }
  ojson o = ojson::object();
  o["methods"] = std::move(methods);
  return o;
}

ojson ToUserInfo(const ::master::User_Info& r) {
  ojson o = ojson::object();
  o["accountId"] = r.account_id();
  o["username"] = r.username();
  o["activeRootId"] = r.active_root_id();
  o["activeRootRole"] = r.active_root_role();
  o["roots"] = ListOf(r.roots(), RootScope);
  o["canUpdateName"] = r.can_update_name();
  o["needMfa"] = r.need_mfa();
  o["isSuperAdmin"] = r.is_super_admin();
  o["role"] = r.role();
  // The wire list itself, so an empty one is null.
  o["accesses"] = r.accesses().empty() ? ojson(nullptr)
                                       : ListOf(r.accesses(), [](const std::string& a) { return ojson(a); });
  o["email"] = r.email();
  // A phone that is present but has both texts empty counts as no phone and becomes null. One
  // filled text is enough for an object: number "138" alone gives an empty countryCode beside it.
  if (r.has_phone() && (!r.phone().country_code().empty() || !r.phone().number().empty())) {
    ojson p = ojson::object();
    p["countryCode"] = r.phone().country_code();
    p["number"] = r.phone().number();
    o["phone"] = std::move(p);
  } else {
    o["phone"] = nullptr;
  }
  o["totp"] = r.totp();
  o["mfaEnabled"] = r.mfa_enabled();
  o["apple"] = r.apple();
  o["google"] = r.google();
  o["wechat"] = r.wechat();
  o["passkeyCount"] = static_cast<int32_t>(r.passkey_count());
  o["hasPassword"] = r.has_password();
  // A constant, not taken from the reply: the same two pages in the same order for every user.
  o["visiblePages"] = ojson::array({"situation", "scan"});
  return o;
}

ojson ToEmailCodeResult(const ::master::Email_CodeResult& r) {
  ojson o = ojson::object();
  // The result keeps its 64-bit width, so 4294967296 passes through unchanged, while next is a
  // signed 32-bit number and may be negative.
  o["result"] = static_cast<int64_t>(r.result());
  o["code"] = r.code();
  o["next"] = static_cast<int32_t>(r.next());
  return o;
}

ojson ToPasswordResetInitResult(const ::master::User_PasswordResetInitResult& r) {
  ojson o = ojson::object();
  // Both keys come from the same number: 2 gives "no_recovery" with noRecovery true, 1 gives
  // "method_required" with false. Renaming the schema value would change the text but not the
  // flag.
  o["state"] = DerivedName(::master::User_PasswordResetInitState_descriptor(), r.state(), "PASSWORD_RESET_INIT_");
  o["noRecovery"] = r.state() == 2;
  o["flowToken"] = r.flow_token();
  o["methods"] = ListOf(r.methods(), [](const auto& m) {
    ojson e = ojson::object();
    e["method"] = passwordVerifyMethodName(m.method());
    e["maskedTarget"] = m.masked_target();
    e["countryCode"] = m.country_code();
    return e;
  });
  return o;
}

ojson ToTotpEnroll(const ::master::User_TotpEnroll& r) {
  ojson o = ojson::object();
  o["qrPng"] = r.qr_png();
  o["secret"] = r.secret();
  o["issuer"] = r.issuer();
  o["accountName"] = r.account_name();
  return o;
}

}  // namespace torvane::restful::response
