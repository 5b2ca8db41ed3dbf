// The gRPC server as the controller's life cycle starts and stops it.
#pragma once

#include "controller/seams.hpp"

namespace torvane::grpcapi {

// InitTorvaneServer in the form the controller's seams take.
controller::InitTorvaneServerFn torvaneServerFactory();

}  // namespace torvane::grpcapi
