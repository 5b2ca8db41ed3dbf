/*
 * Translates errors of the identity service into the ones the user code works with. toUserErr
 * tries the most specific reading first: a few fixed sentinels, the password-reuse phrase, the
 * gRPC status number, and last the error record carried by the error or built from its wire form.
 * The predicates accept both resulting shapes, a sentinel or a record with the matching code.
 */
#include "controller/user/errors.hpp"

#include <string>

#include "common/errormng/errormng.hpp"
#include "errors/error.hpp"
#include "errors/status.hpp"

namespace torvane::user {
namespace {

constexpr const char* kPasswordReusedPhrase = "cannot be the same as old password";

}  // namespace

bool IsSentinel(const quor::Err& err, const quor::Err& sentinel) {
  // A sentinel that wraps an IamError is matched by its code, so a separately made error with the
  // same code counts as equal.
  auto* want = dynamic_cast<const quor::IamError*>(sentinel.Link().get());
  if (!want) return err.Is(sentinel);
  return quor::IsIamError(err, want->code());
}

quor::Err iamGRPCToSentinel(int code) {
  switch (code) {
    case 1: return ErrIamRequestCancel;
    case 3: return ErrIamInvalidParameters;
    case 4: return ErrIamRequestTimeout;
    case 5: return ErrIamRequestEntityNotFound;
    case 6: return ErrIamRequestRepeated;
    case 7: return ErrIamOperationPermissionDenied;
    case 8: return ErrIamResourceExhausted;
    case 9: return ErrIamOperationRejected;
    case 10: return ErrIamOperationAborted;
    case 12: return ErrIamOperationUnimplemented;
    case 13: return ErrIamInternalServer;
    case 14: return ErrIamServiceUnavailable;
    case 15: return ErrIamRequestDataLoss;
    case 16: return ErrIamUnauthenticated;
    // An empty error means that no sentinel fits, and toUserErr then goes on to the record.
    default: return {};
  }
}

quor::Err iamSentinelIdentity(const quor::Err& err) {
  for (const quor::Err* s : {&ErrIamAccountNotFound, &ErrIamUserGroupNameAlreadyExists,
                             &ErrIamAccountNotFoundPleaseBindEmail}) {
    if (IsSentinel(err, *s)) return *s;
  }
  return {};
}

quor::Err toUserErr(const quor::Err& iamErr) {
  if (!iamErr) return {};
  if (auto s = iamSentinelIdentity(iamErr)) return s;

  if (!IsSentinel(iamErr, ErrIamOperationRejected) && iamErr.Text().find(kPasswordReusedPhrase) != std::string::npos)
    return errormng::NewError("shared.auth.password_reused",
                              {errormng::WithReason("new password cannot be the same as old password")});

  auto status = iamErr.As<errors::StatusError>();
  // Status 2 skips the table but is still turned into a record below, while status 0 without a
  // record returns the error as it came.
  if (status && status->code() != 0 && status->code() != 2) {
    if (auto s = iamGRPCToSentinel(status->code())) return s;
  }

  errors::ErrorPtr record = std::dynamic_pointer_cast<errors::Error>(iamErr.Link());
  quor::Err out = iamErr;
  if (!record) {
    if (!status || status->code() == 0) return iamErr;
    record = errormng::FromWire(iamErr);
    out = quor::Err(record);
  }
  // Fills only an empty reason, so a more precise one from the service is kept.
  if (record->Code == "shared.account.not_found" && record->Reason.empty()) record->Reason = "account does not exist";
  return out;
}

bool IsAccountNotFound(const quor::Err& err) {
  if (!err) return false;
  return IsSentinel(err, ErrIamAccountNotFound) || errors::CodeOf(err) == "shared.account.not_found";
}

bool IsAccessNameAlreadyExists(const quor::Err& err) {
  if (!err) return false;
  return IsSentinel(err, ErrIamAccessNameAlreadyExists) || errors::CodeOf(err) == "shared.access.name_already_exists";
}

}  // namespace torvane::user
