#include "dashboard/assets.h"

#include <fstream>
#include <sstream>

namespace collector {
namespace {

constexpr const char* kNames[] = {"index.html", "app.js", "style.css", "echarts.min.js"};

std::string contentTypeOf(const std::string& name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

WebAssets loadWebAssets(const std::string& folder) {
  WebAssets assets;
  assets.folder = folder;
  // A fixed list: no path from a request ever reaches the file system.
  for (const char* name : kNames) {
    std::ifstream in(folder + "/" + name, std::ios::binary);
    if (!in) continue;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    assets.files[name] = {contentTypeOf(name), std::make_shared<const std::string>(bytes.str())};
  }
  return assets;
}

std::string missingWebFiles(const WebAssets& assets) {
  std::string missing;
  for (const char* name : kNames)
    if (!assets.files.contains(name)) missing += (missing.empty() ? "" : ", ") + std::string(name);
  return missing;
}

}  // namespace collector
