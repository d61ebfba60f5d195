#pragma once
// The dashboard's static files, read once at start from a folder.
#include <map>
#include <memory>
#include <string>

namespace collector {

struct WebAssets {
  struct File {
    std::string contentType;
    // Shared by every answer that sends the file: none copies it.
    std::shared_ptr<const std::string> bytes;
  };
  std::map<std::string, File> files;  // by name: "index.html", "app.js", ...
  std::string folder;
};

// A fixed list of names: no path from a request ever reaches the file system.
WebAssets loadWebAssets(const std::string& folder);

// The names of the files the dashboard needs that `assets` lacks, joined by
// ", "; empty when all are there.
std::string missingWebFiles(const WebAssets& assets);

}  // namespace collector
