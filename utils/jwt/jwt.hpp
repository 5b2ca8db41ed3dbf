// Reads the claims of a token's payload.
//
// This reader neither decodes the header nor checks the signature or any
// claim (expiry included). Use it only to read claims of a token that the
// identity service itself verifies; never base an authorisation decision on
// what it returns.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hostapi/error.hpp"

namespace torvane::jwt {

using Claims = nlohmann::json;  // always an object; numbers are reals

quor::Result<Claims> ParseJWTToken(std::string_view token);

// base64url without padding (RFC 4648 section 5); line feeds and carriage
// returns are skipped, as the reference decoder does.
quor::Result<std::string> DecodeBase64URLRaw(std::string_view in);

}  // namespace torvane::jwt
