/*
 * Declares the REST API as constant tables and connects them to the engine. Each row ties a method
 * and path to an RPC and to the codec that translates its bodies, and the rows are gathered in
 * groups under a common prefix. BuildApiRoutes turns the groups into a route table or an error,
 * and LoadApiRoutes then registers one handler per route of that table. On a request the handler
 * passes its route and the gateway to bridge::Call, so a new endpoint needs a row here and no
 * handler code.
 */
#include "controller/api/restful/web/routes.hpp"

#include "controller/api/restful/grpc/passthrough.hpp"
#include "controller/api/restful/grpc/record_codec.hpp"
#include "controller/api/restful/structs/request/records.hpp"
#include "controller/api/restful/structs/response/response.hpp"

namespace torvane::restful::web {

namespace {

namespace req = request;
namespace resp = response;
using bridge::kRecord;
using bridge::RouteRow;
using M = schema::MethodId;

// The codec of the wire routes.
constexpr const bridge::Codec* kWire = &passthrough::kMapping;

// Account routes: the REST request record's binder and the response record's
// converter. A record whose wire message is not its RPC's fails the build.
constexpr RouteRow kUser[] = {
    {"PUT", "/password", M::kUserSetPassword, kRecord<req::ToSetPasswordRequest, resp::ToEmpty>},
    {"POST", "/password/flow/init", M::kPasswordResetInit, kRecord<req::ToPasswordResetInit, resp::ToPasswordResetInitResult>},
    {"POST", "/password/flow/code", M::kPasswordResetSendCode, kRecord<req::ToPasswordResetSendCode, resp::ToEmailCodeResult>},
    {"POST", "/password/flow/verify", M::kPasswordResetVerify, kRecord<req::ToPasswordResetVerify, resp::ToEmpty>},
    {"POST", "/password/flow/complete", M::kPasswordResetComplete, kRecord<req::ToPasswordResetComplete, resp::ToEmpty>},
    {"GET", "/login/methods", M::kAuthListLoginMethods, kRecord<req::ToEmpty, resp::ToLoginMethods>},
    {"GET", "/login/phone-countries", M::kAuthListPhoneCountries, kRecord<req::ToEmpty, resp::ToCountryCodeList>},
    {"POST", "/auth/flow/init", M::kAuthFlowInit, kRecord<req::ToFlowInitRequest, resp::ToFlowInitResult>},
    {"POST", "/auth/flow/challenge", M::kAuthFlowGetChallenge, kRecord<req::ToFlowChallengeRequest, resp::ToFlowChallengeResult>},
    {"POST", "/auth/flow/verify", M::kAuthFlowVerify, kRecord<req::ToFlowVerifyRequest, resp::ToFlowResult>},
    {"POST", "/auth/flow/mfa/setup", M::kAuthFlowMfaSetupInitiate, kRecord<req::ToFlowMfaSetupRequest, resp::ToFlowMfaSetupResult>},
    {"POST", "/auth/flow/mfa/setup/confirm", M::kAuthFlowMfaSetupConfirm, kRecord<req::ToFlowMfaRequest, resp::ToFlowResult>},
    {"POST", "/auth/flow/mfa/verify", M::kAuthFlowMfaVerify, kRecord<req::ToFlowMfaRequest, resp::ToFlowResult>},
    {"POST", "/auth/flow/resume", M::kAuthFlowResume, kRecord<req::ToEmpty, resp::ToFlowResult>},
    {"POST", "/logout", M::kLogout, kRecord<req::ToEmpty, resp::ToEmpty>},
    {"GET", "/info", M::kUserInfo, kRecord<req::ToEmpty, resp::ToUserInfo>},
    {"GET", "/current-user", M::kCurrentUser, kRecord<req::ToEmpty, resp::ToCurrentUser>},
    {"GET", "/nodes", M::kNodeChooser, kRecord<req::ToEmpty, resp::ToChooserNodes>},
    {"GET", "/labels", M::kLabelChooser, kRecord<req::ToEmpty, resp::ToChooserLabels>},
    {"POST", "/email/code", M::kSendEmailCode, kRecord<req::ToSendEmailRequest, resp::ToEmailCodeResult>},
    {"POST", "/phone/code", M::kSendPhoneCode, kRecord<req::ToPhoneSendCode, resp::ToEmailCodeResult>},
    {"POST", "/bind/email", M::kAuthBindEmail, kRecord<req::ToBindEmail, resp::ToEmpty>},
    {"DELETE", "/bind/email", M::kAuthUnbindEmail, kRecord<req::ToEmpty, resp::ToEmpty>},
    {"POST", "/bind/phone", M::kAuthBindPhone, kRecord<req::ToBindPhone, resp::ToEmpty>},
    {"DELETE", "/bind/phone", M::kAuthUnbindPhone, kRecord<req::ToEmpty, resp::ToEmpty>},
    {"POST", "/mfa/totp", M::kTotpStart, kRecord<req::ToEmpty, resp::ToTotpEnroll>},
    {"POST", "/mfa/totp/confirm", M::kTotpConfirm, kRecord<req::ToTotpConfirm, resp::ToEmpty>},
    {"DELETE", "/mfa/totp", M::kTotpRemove, kRecord<req::ToEmpty, resp::ToEmpty>},
    {"PUT", "/mfa", M::kMFARequirementSet, kRecord<req::ToMFARequirement, resp::ToEmpty>},
    {"POST", "/bind/wechat", M::kAuthBindWeChat, kRecord<req::ToBindWeChat, resp::ToEmpty>},
    {"DELETE", "/bind/wechat", M::kAuthUnbindWeChat, kRecord<req::ToEmpty, resp::ToEmpty>},
    {"POST", "/bind/apple", M::kAuthBindAppleId, kRecord<req::ToBindApple, resp::ToEmpty>},
    {"DELETE", "/bind/apple", M::kAuthUnbindAppleId, kRecord<req::ToEmpty, resp::ToEmpty>},
    {"POST", "/bind/google", M::kAuthBindGoogleId, kRecord<req::ToBindGoogle, resp::ToEmpty>},
    {"DELETE", "/bind/google", M::kAuthUnbindGoogleId, kRecord<req::ToEmpty, resp::ToEmpty>},
    {"POST", "/bind/passkey/challenge", M::kAuthGetPasskeyBindChallenge, kRecord<req::ToPasskeyDomain, resp::ToPasskeyChallenge>},
    {"POST", "/bind/passkey", M::kAuthBindPasskey, kRecord<req::ToBindPasskey, resp::ToEmpty>},
    {"DELETE", "/bind/passkey", M::kAuthUnbindPasskey, kRecord<req::ToUnbindPasskey, resp::ToEmpty>},
};

// These rows use record codecs like the account routes, so the pass-through test, which picks out
// routes with the wire mapping, does not cover them.
constexpr RouteRow kNetworkScope[] = {
    {"GET", "/roots", M::kNetworkScopeRootList, kRecord<req::ToEmptyRequest, resp::ToNetworkScopeRootList>},
    {"POST", "/active", M::kNetworkScopeSetActive, kRecord<req::ToNetworkScopeActive, resp::ToNetworkScopeActive>},
};

// The two ToAuthTokens are different functions: one from the request namespace reads the body, the
// other from the response namespace shapes the reply. The full path is "/auth/refreshToken", apart
// from the sign-in flow under "/user/auth/flow".
constexpr RouteRow kAuth[] = {
    {"POST", "/refreshToken", M::kAuthRefreshToken, kRecord<req::ToAuthTokens, resp::ToAuthTokens>},
};

// The group path itself: "/config".
constexpr RouteRow kConfig[] = {
    {"GET", "", M::kGetMasterVersion, kRecord<req::ToEmpty, resp::ToVersion>},
};

// Wire routes: every GET reads its body like the others; none reads the query.
constexpr RouteRow kEvent[] = {
    {"GET", "/rules", M::kEventRuleList, kWire},
    {"POST", "/rules", M::kEventRuleCreate, kWire},
    {"PUT", "/rules", M::kEventRuleUpdate, kWire},
    {"GET", "/rules/:ruleId", M::kEventRuleGet, kWire},
    {"DELETE", "/rules/:ruleId", M::kEventRuleDelete, kWire},
    {"PUT", "/rules/status", M::kEventRuleEnable, kWire},
    {"GET", "/incidents", M::kEventIncidentList, kWire},
    {"GET", "/incidents/:incidentId", M::kEventIncidentGet, kWire},
    {"POST", "/incidents/:incidentId/resolve", M::kEventIncidentResolve, kWire},
    {"POST", "/incidents/export", M::kEventIncidentExport, kWire},
};

// The name after the colon must be that of the request's identifier field, here notifyRuleId and
// groupId, or the table is not built. The PUT row for "/notify/rule/status" has no parameter and
// takes its notifyRuleId from the body.
constexpr RouteRow kAlertResponse[] = {
    {"GET", "/notify/rule", M::kNotifyRuleList, kWire},
    {"POST", "/notify/rule", M::kNotifyRuleCreate, kWire},
    {"PUT", "/notify/rule", M::kNotifyRuleUpdate, kWire},
    {"DELETE", "/notify/rule/:notifyRuleId", M::kNotifyRuleDelete, kWire},
    {"PUT", "/notify/rule/status", M::kNotifyRuleEnable, kWire},
    {"GET", "/contact-group", M::kContactGroupList, kWire},
    {"POST", "/contact-group", M::kContactGroupCreate, kWire},
    {"PUT", "/contact-group", M::kContactGroupUpdate, kWire},
    {"DELETE", "/contact-group/:groupId", M::kContactGroupDelete, kWire},
    {"GET", "/deliveries", M::kDeliveryList, kWire},
};

// Path and body can both feed one request: deleting a filter takes filterId from the path and may
// take scope from the body. For the system configuration the node comes from the path when reading
// and from the body when writing. The order of the rows is checked against the pass-through test,
// so a row moved here has to move there too.
constexpr RouteRow kLog[] = {
    {"GET", "/audit/records", M::kAuditQuery, kWire},
    {"POST", "/audit/summary", M::kAuditAggregate, kWire},
    {"POST", "/audit/export", M::kAuditExport, kWire},
    {"GET", "/audit/filters", M::kAuditFilterList, kWire},
    {"POST", "/audit/filters", M::kAuditFilterSave, kWire},
    {"DELETE", "/audit/filters/:filterId", M::kAuditFilterDelete, kWire},
    {"GET", "/query", M::kLogQuery, kWire},
    {"GET", "/parsers", M::kLogParserList, kWire},
    {"POST", "/export", M::kLogExport, kWire},
    {"GET", "/parsers/:parserId", M::kLogParserGet, kWire},
    {"PUT", "/parsers", M::kLogParserSave, kWire},
    {"DELETE", "/parsers/:parserId", M::kLogParserDelete, kWire},
    {"GET", "/system-config/:nodeId", M::kSystemLogConfigGet, kWire},
    {"PUT", "/system-config", M::kSystemLogConfigSet, kWire},
};

// No row here has a path parameter, so filters and node lists arrive in the body, also for the
// GET.
constexpr RouteRow kScan[] = {
    {"GET", "/results", M::kScanResultList, kWire},
    {"POST", "/export", M::kScanExport, kWire},
    {"POST", "/now", M::kScanNow, kWire},
};

// The public prefix is "/sa", so the first row answers at "/sa/overview".
constexpr RouteRow kSituation[] = {
    {"GET", "/overview", M::kSituationOverview, kWire},
    {"POST", "/export", M::kSituationExport, kWire},
};

// A route's full pattern is the group's prefix followed by the row's path: "/event" and
// "/rules/:ruleId" give "/event/rules/:ruleId". An empty row path, as in the "/config" group,
// leaves the prefix alone. The groups refer to the arrays above without copying them, which holds
// because all of them have static storage. The table keeps this order, and the pass-through test
// relies on it for the wire groups.
constexpr bridge::RouteGroup kGroups[] = {
    {"/user", kUser},   {"/network-scope", kNetworkScope},     {"/auth", kAuth}, {"/config", kConfig},
    {"/event", kEvent}, {"/alert-response", kAlertResponse}, {"/log", kLog},   {"/scan", kScan},
    {"/sa", kSituation},
};

}  // namespace

// The span refers to static data, so it stays valid for the life of the program and the caller
// owns nothing.
std::span<const bridge::RouteGroup> ApiRouteGroups() { return kGroups; }

// The rows are checked here, before a request is served. A row with an unknown method, without a
// codec, with a codec for other messages or with a parameter that is not the identifier field
// gives an error in place of a table. The caller must test the result before using it.
quor::Result<std::shared_ptr<const bridge::RouteTable>> BuildApiRoutes() {
  return bridge::RouteTable::Build(kGroups);
}

// Needs a table that was built successfully, since it is dereferenced at once. The gateway is
// dereferenced only when a request arrives, so a null one would go unnoticed during registration.
void LoadApiRoutes(engine::Engine& eng, const std::shared_ptr<const bridge::RouteTable>& table,
                   const std::shared_ptr<const bridge::Gateway>& gateway) {
  // The loop variable has to be a reference: the handler keeps its address, and a copy would be
  // gone after its round. Each handler also holds a share of both the table and the gateway, so
  // the caller may drop its own pointers after this returns.
  for (const bridge::Route& route : table->Routes()) {
    // The table outlives the handler through the captured owner.
    eng.Group(route.group).Handle(route.method, route.path, [table, gateway, r = &route](engine::Context& c) {
      // The handler has no logic for a particular route. What differs between endpoints is carried
      // by the route it points to.
      bridge::Call(c, *r, *gateway);
    });
  }
}

}  // namespace torvane::restful::web
