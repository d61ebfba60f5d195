#pragma once
// A new empty folder under /tmp for one test, removed with all it holds when
// the test leaves its scope, an ASSERT that ends it early included. Declared
// before the stores that write into it, so they close first.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace collector::test {

class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix) {
    std::string templ = "/tmp/" + prefix + "-XXXXXX";
    if (!::mkdtemp(templ.data())) throw std::runtime_error("cannot make a folder like " + templ);
    path_ = templ;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of a file in the folder.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace collector::test
