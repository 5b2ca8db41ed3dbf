// How the identity service's failures reach the rest of the controller.
//
// The service fails in several forms (see hostapi/identity_records.hpp).
// `toUserErr` folds them into two: the fixed sentinels below and coded
// `Error` records. A sentinel matches an error when the error is it or wraps
// it, by its condition code (`quor::IamError`), never by its text.
#pragma once

#include "hostapi/error.hpp"
#include "hostapi/identity_records.hpp"

namespace torvane::user {

inline const quor::Err ErrIamRequestCancel = quor::MakeIamError(quor::IamErrc::kRequestCancel);
inline const quor::Err ErrIamRequestTimeout = quor::MakeIamError(quor::IamErrc::kRequestTimeout);
inline const quor::Err ErrIamRequestEntityNotFound = quor::MakeIamError(quor::IamErrc::kRequestEntityNotFound);
inline const quor::Err ErrIamRequestRepeated = quor::MakeIamError(quor::IamErrc::kRequestRepeated);
inline const quor::Err ErrIamOperationPermissionDenied =
    quor::MakeIamError(quor::IamErrc::kOperationPermissionDenied);
inline const quor::Err ErrIamResourceExhausted = quor::MakeIamError(quor::IamErrc::kResourceExhausted);
inline const quor::Err ErrIamOperationRejected = quor::MakeIamError(quor::IamErrc::kOperationRejected);
inline const quor::Err ErrIamOperationAborted = quor::MakeIamError(quor::IamErrc::kOperationAborted);
inline const quor::Err ErrIamOperationUnimplemented = quor::MakeIamError(quor::IamErrc::kOperationUnimplemented);
inline const quor::Err ErrIamServiceUnavailable = quor::MakeIamError(quor::IamErrc::kServiceUnavailable);
inline const quor::Err ErrIamRequestDataLoss = quor::MakeIamError(quor::IamErrc::kRequestDataLoss);
inline const quor::Err ErrIamUnauthenticated = quor::MakeIamError(quor::IamErrc::kUnauthenticated);
inline const quor::Err ErrIamInternalServer = quor::MakeIamError(quor::IamErrc::kInternalServer);
inline const quor::Err ErrIamInvalidParameters = quor::MakeIamError(quor::IamErrc::kInvalidParameters);
inline const quor::Err ErrIamAccountNotFound = quor::MakeIamError(quor::IamErrc::kAccountNotFound);
inline const quor::Err ErrIamAccountNotFoundPleaseBindEmail =
    quor::MakeIamError(quor::IamErrc::kAccountNotFoundPleaseBindEmail);
inline const quor::Err ErrIamAccessNameAlreadyExists = quor::MakeIamError(quor::IamErrc::kAccessNameAlreadyExists);
inline const quor::Err ErrIamUserGroupNameAlreadyExists =
    quor::MakeIamError(quor::IamErrc::kUserGroupNameAlreadyExists);

// Whether `err` is or wraps `sentinel` (one of the values above).
bool IsSentinel(const quor::Err& err, const quor::Err& sentinel);

// The sentinel of a gRPC status code; empty for 0, 2, 11 and unknown codes.
quor::Err iamGRPCToSentinel(int code);

// The first of ErrIamAccountNotFound, ErrIamUserGroupNameAlreadyExists and
// ErrIamAccountNotFoundPleaseBindEmail that `err` is or wraps; empty if none.
quor::Err iamSentinelIdentity(const quor::Err& err);

// Every identity-service error passes through here before it leaves the
// identity side. Never fails, never logs.
quor::Err toUserErr(const quor::Err& iamErr);

// The account does not exist, in either form (sentinel or coded record).
bool IsAccountNotFound(const quor::Err& err);
// The access name is taken, in either form.
bool IsAccessNameAlreadyExists(const quor::Err& err);

}  // namespace torvane::user
