#include "controller/api/grpc/session.hpp"

#include "utils/format.hpp"

namespace torvane::grpcapi {

quor::Result<std::string> namespaceOf(std::string_view service) {
  if (service.empty() || service == "torvane") return std::string();
  if (service == "quor") return std::string("quor");
  return errormng::NewError("shared.request.param_invalid",
                            {errormng::WithMeta("field", "service"),
                             errormng::WithReason(util::Sprintf("service %q is not readable here", service))});
}

std::string exportObjectPart(std::string_view kind, int64_t rows) { return util::Sprintf("%s(%d)", kind, rows); }

}  // namespace torvane::grpcapi
