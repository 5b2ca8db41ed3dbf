// The plug-in's one exported symbol.
#include "controller/pprof.hpp"
#include "controller/service_controller.hpp"

extern "C" __attribute__((visibility("default"))) quor::QuorServiceController* NewQuorServiceController() {
  try {
    torvane::controller::startControllerPprof();
    return new torvane::controller::ServiceController(torvane::controller::BuiltInSeams());
  } catch (...) {
    // An exception must not cross the C boundary, so the host sees a failed start as a null
    // pointer.
    return nullptr;
  }
}
