#include "platform/system_inventory.h"

#include "platform/posix/native_adapters.h"

namespace netcheck::platform {

std::string adapterQueryOutput(std::chrono::milliseconds limit) {
  return adapterQueryJson(nativeAdapters(NativeSources{}, limit));
}

ChildCommand routeTableCommand() { return {"ip", {"-4", "route", "show"}}; }

}  // namespace netcheck::platform
