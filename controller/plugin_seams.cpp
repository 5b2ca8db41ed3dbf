// Where the gRPC server and the web gateway plug into the plug-in: replace
// a placeholder factory with the real one when it exists.
#include "controller/api/grpc/seam.hpp"
#include "controller/seams.hpp"

namespace torvane::controller {

Seams BuiltInSeams() {
  Seams s = PlaceholderSeams();
  s.InitTorvaneServer = grpcapi::torvaneServerFactory();
  return s;
}

}  // namespace torvane::controller
