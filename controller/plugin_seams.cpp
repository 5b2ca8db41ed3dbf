// Where the gRPC server and the web gateway plug into the plug-in: replace
// a placeholder factory with the real one when it exists.
#include "controller/seams.hpp"

namespace torvane::controller {

Seams BuiltInSeams() { return PlaceholderSeams(); }

}  // namespace torvane::controller
