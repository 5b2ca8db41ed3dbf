// Where the gRPC server and the web gateway plug into the plug-in.
#include "controller/api/grpc/seam.hpp"
#include "controller/api/restful/web/web.hpp"
#include "controller/seams.hpp"

namespace torvane::controller {

Seams BuiltInSeams() {
  Seams s;
  s.InitTorvaneServer = grpcapi::torvaneServerFactory();
  s.GetWebHandler = restful::web::GetWebHandler;
  return s;
}

}  // namespace torvane::controller
