// Loading the controller plug-in: the module and the one controller object
// its exported constructor makes. The module stays loaded for the life of
// the process (its code may still run in threads it started).
#pragma once

#include <memory>
#include <string>

#include "hostapi/error.hpp"
#include "hostapi/service.hpp"

namespace host {

quor::Result<std::unique_ptr<quor::QuorServiceController>> LoadController(const std::string& plugin_path);

}  // namespace host
