// The one-line text of a reply for the Trace line. Credentials never reach a
// log: the fields that carry tokens, codes and TOTP secrets are emptied
// wherever they occur (nested, repeated and map values included), and export
// contents are cut short. Works on any message through reflection; the reply
// itself is never touched.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/message.h>

namespace torvane::grpcapi {

// Export contents longer than this are cut in the logged copy.
inline constexpr size_t kLoggedContentBytes = 512;

bool isCredentialField(std::string_view name);

// Empties the credential fields and cuts long "content" texts, in place.
void scrubForLog(google::protobuf::Message* msg);

// The protobuf text format on one line of a scrubbed copy; no copy is made
// for message types that cannot hold such a field.
std::string logText(const google::protobuf::Message& msg);

}  // namespace torvane::grpcapi
