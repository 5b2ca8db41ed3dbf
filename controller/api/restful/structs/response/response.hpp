// The REST response records of the account routes, as the JSON objects the
// front end reads: lower-camel-case keys in a fixed order, every key always
// written, 64-bit integers as JSON numbers, lists never null (except
// "accesses" of the user information), enum values as lower-case names.
// Each converter (To + the record's name) is a pure function of the wire reply.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "proto/master/message.pb.h"

namespace torvane::restful::response {

using ojson = nlohmann::ordered_json;

ojson ToEmpty(const ::master::Empty& reply);
ojson ToAuthTokens(const ::master::Auth_Tokens& reply);
ojson ToVersion(const ::master::Version& reply);
ojson ToChooserNodes(const ::master::User_ChooserNodes& reply);
ojson ToChooserLabels(const ::master::User_ChooserLabels& reply);
ojson ToCurrentUser(const ::master::User_CurrentUser& reply);
ojson ToNetworkScopeRootList(const ::master::NetworkScopeRootListResponse& reply);
ojson ToNetworkScopeActive(const ::master::NetworkScopeSetActiveResponse& reply);
ojson ToFlowInitResult(const ::master::User_FlowInitResult& reply);
ojson ToFlowChallengeResult(const ::master::User_FlowChallengeResult& reply);
ojson ToFlowResult(const ::master::User_FlowResult& reply);
ojson ToFlowMfaSetupResult(const ::master::User_FlowMfaSetupResult& reply);
ojson ToPasskeyChallenge(const ::master::User_PasskeyChallenge& reply);
ojson ToCountryCodeList(const ::master::User_CountryCodeList& reply);
ojson ToLoginMethods(const ::master::User_LoginMethods& reply);
ojson ToUserInfo(const ::master::User_Info& reply);
ojson ToEmailCodeResult(const ::master::Email_CodeResult& reply);
ojson ToPasswordResetInitResult(const ::master::User_PasswordResetInitResult& reply);
ojson ToTotpEnroll(const ::master::User_TotpEnroll& reply);

// Enum names as the records write them.
std::string flowStateName(int state);
std::string mfaMethodName(int method);
std::string passwordVerifyMethodName(int method);

}  // namespace torvane::restful::response
