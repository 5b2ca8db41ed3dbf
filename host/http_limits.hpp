// The HTTP server's fixed limits, shared by the server's options and the
// request reader without pulling the reader's parser into the server's users.
#pragma once

#include <cstddef>

namespace host {

// The most a request's header may take, request line included: a field
// beyond this is refused before Beast would throw on it (Beast holds no
// field of 64 KiB).
inline constexpr size_t kMaxHeaderBytes = 64 * 1024 - 1024;

}  // namespace host
