// Login-flow steps: one identity-service call each, folded into a FlowResult.
#include "common/errormng/errormng.hpp"
#include "controller/user/user_manager.hpp"

namespace torvane::user {
namespace {

// A result that carries neither tokens nor a flow token cannot be continued.
quor::Err checkInvariant(const FlowResult& r) {
  // Runs after `applyTerminalState`, which clears FlowToken once tokens arrive: a finished flow
  // passes on AccessToken alone, an open one on FlowToken alone. A token set whose AccessToken is
  // empty leaves both empty and fails here.
  if (r.AccessToken.empty() && r.FlowToken.empty())
    return errormng::NewError("shared.system.internal",
                              {errormng::WithReason("IAM requested MFA without returning a flow token")});
  return {};
}

}  // namespace

// Only the number decides: a country code without a number gives no phone, while a number with an
// empty country code still gives one.
std::optional<quor::Phone> phoneOf(const std::string& countryCode, const std::string& number) {
  if (number.empty()) return std::nullopt;
  return quor::Phone{countryCode, number};
}

quor::DeviceInfo defaultDeviceInfo() {
  quor::DeviceInfo d;
  d.Category = quor::DeviceCategoryUnknown;
  d.Type = 1;
  d.OS = "unknown";
  d.Language = quor::DeviceLanguageEnglish;
  return d;
}

// FlowToken must be set before this call, because the authenticated branch clears it; assigning it
// afterwards would bring a used flow token back next to the issued tokens. A state other than
// these three changes nothing.
void FlowResult::applyTerminalState(quor::LoginFlowState state, const std::optional<quor::TokenSet>& tokens,
                                    const std::vector<quor::MfaMethodInfo>& mfa,
                                    const std::vector<quor::MfaType>& setup) {
  if (state == quor::LoginFlowAuthenticated) {
    // Without a token set the flow token stays, so the result still addresses the flow.
    if (tokens) {
      AccessToken = tokens->AccessToken;
      RefreshToken = tokens->RefreshToken;
      FlowToken.clear();
    }
  } else if (state == quor::LoginFlowMFAVerify || state == quor::LoginFlowMFASetup) {
    AvailableMfaMethods = mfa;
    AvailableSetupMethods = setup;
  }
}

quor::Result<quor::AuthFlowInitAnswer> UserManager::FlowInit(const quor::AuthFlowInitRequest& req) {
  auto r = iam_->AuthFlowInit(req);
  if (!r) return toUserErr(r.error());
  // Moves the answer out of the local Result instead of copying it; `r` must not be read after
  // this.
  return std::move(r).value();
}

quor::Result<quor::FlowChallengeAnswer> UserManager::FlowGetChallenge(const quor::FlowChallengeRequest& req) {
  auto r = iam_->AuthFlowGetChallenge(req);
  if (!r) return toUserErr(r.error());
  return std::move(r).value();
}

quor::Result<FlowResult> UserManager::FlowVerify(const quor::FlowVerifyRequest& req) {
  auto r = iam_->AuthFlowVerify(req);
  if (!r) return toUserErr(r.error());
  const auto& step = r->Step;
  // A successful answer may still lack the account, which is dereferenced just below, so this
  // check has to come first.
  if (!step.Account_) return errormng::NewError("shared.resource.state_invalid");
  FlowResult out;
  out.State = step.State;
  out.AccountID = step.Account_->ID;
  out.Username = step.Account_->Username;
  out.AccountCreated = r->AccountCreated;
  // A step that names no new flow token continues the request's one: request "f1" with an empty
  // step token gives "f1", while a step token "f2" replaces it.
  out.FlowToken = step.FlowToken.empty() ? req.FlowToken : step.FlowToken;
  out.applyTerminalState(step.State, step.Tokens, step.MfaMethods, step.SetupMethods);
  if (auto e = checkInvariant(out)) return e;
  return out;
}

quor::Result<quor::FlowMfaSetupAnswer> UserManager::FlowMfaSetupInitiate(const quor::FlowMfaSetupRequest& req) {
  auto r = iam_->AuthFlowMfaSetupInitiate(req);
  if (!r) return toUserErr(r.error());
  return std::move(r).value();
}

// Common ending of both MFA calls. It takes the service's answer as it came, error included, and
// the flow token of the request as the fallback.
quor::Result<FlowResult> UserManager::flowFromMfa(const std::string& flowToken,
                                                  quor::Result<quor::FlowStepAnswer> answer) {
  if (!answer) return toUserErr(answer.error());
  const auto& step = *answer;
  FlowResult out;
  out.State = step.State;
  out.FlowToken = step.FlowToken.empty() ? flowToken : step.FlowToken;
  // Unlike in `FlowVerify`, a missing account is no error here; AccountID and Username then stay
  // empty.
  if (step.Account_) {
    out.AccountID = step.Account_->ID;
    out.Username = step.Account_->Username;
  }
  out.applyTerminalState(step.State, step.Tokens, step.MfaMethods, step.SetupMethods);
  if (auto e = checkInvariant(out)) return e;
  return out;
}

quor::Result<FlowResult> UserManager::FlowMfaSetupConfirm(const quor::FlowMfaCodeRequest& req) {
  // The service call runs while the arguments are evaluated, and its failure is folded inside
  // `flowFromMfa`, so nothing is checked here.
  return flowFromMfa(req.FlowToken, iam_->AuthFlowMfaSetupConfirm(req));
}

quor::Result<FlowResult> UserManager::FlowMfaVerify(const quor::FlowMfaCodeRequest& req) {
  return flowFromMfa(req.FlowToken, iam_->AuthFlowMfaVerify(req));
}

quor::Result<FlowResult> UserManager::FlowResume(const std::string& accessToken) {
  auto r = iam_->AuthFlowResume(accessToken);
  if (!r) return toUserErr(r.error());
  const auto& step = *r;
  if (!step.Account_) return errormng::NewError("shared.resource.state_invalid");
  FlowResult out;
  out.State = step.State;
  out.AccountID = step.Account_->ID;
  out.Username = step.Account_->Username;
  // The caller came with an access token, so there is no earlier flow token to fall back on. A
  // step with neither a flow token nor tokens therefore fails `checkInvariant`.
  out.FlowToken = step.FlowToken;
  out.applyTerminalState(step.State, step.Tokens, step.MfaMethods, step.SetupMethods);
  if (auto e = checkInvariant(out)) return e;
  return out;
}

quor::Result<quor::AuthFlowInspectResult> UserManager::AuthFlowInspect(const std::string& flowToken) {
  auto r = iam_->AuthFlowInspect(flowToken);
  if (!r) return toUserErr(r.error());
  return std::move(r).value();
}

}  // namespace torvane::user
