/*
 * Opens a shared library, finds its exported constructor and passes ownership of the new
 * controller to the caller.
 */
#include "host/plugin_module.hpp"

#include <dlfcn.h>

namespace host {

quor::Result<std::unique_ptr<quor::QuorServiceController>> LoadController(const std::string& plugin_path) {
  // RTLD_NOW makes an unresolved function fail here, not at its first call.
  void* module = ::dlopen(plugin_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return quor::MakeError(std::string("cannot load the plug-in: ") + ::dlerror());
  auto make =
      reinterpret_cast<quor::NewQuorServiceControllerFn>(::dlsym(module, quor::kNewQuorServiceControllerSymbol));
  if (!make) return quor::MakeError("the plug-in exports no NewQuorServiceController");
  std::unique_ptr<quor::QuorServiceController> controller(make());
  if (!controller) return quor::MakeError("the plug-in's constructor returned nothing");
  return controller;
}

}  // namespace host
