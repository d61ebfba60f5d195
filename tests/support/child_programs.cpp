#include "support/child_programs.h"

#include <atomic>
#include <chrono>
#include <fstream>

namespace netcheck::testing_support {

std::filesystem::path buildTreePath(const std::string& relative) {
  std::string root = NETCHECK_BINARY_DIR;
  if (kWindowsPaths && !root.empty() && root.front() == '/') root = "Z:" + root;
  return std::filesystem::path(root) / relative;
}

ScratchFolder::ScratchFolder() {
  static std::atomic<unsigned> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  path_ = std::filesystem::temp_directory_path() /
          ("netcheck-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path ScratchFolder::write(const std::string& name, const std::string& bytes) const {
  const auto file = path_ / name;
  std::ofstream(file, std::ios::binary) << bytes;
  return file;
}

std::filesystem::path ScratchFolder::installFake(const std::string& folder, const std::string& name) const {
  const std::string suffix = kWindowsPaths ? ".exe" : "";
  const auto dir = path_ / folder;
  std::filesystem::create_directories(dir);
  const auto target = dir / (name + suffix);
  std::filesystem::copy_file(buildTreePath("tests/fake_child" + suffix), target,
                             std::filesystem::copy_options::overwrite_existing);
  return target;
}

ScopedEnvironment::ScopedEnvironment(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), previous_(environmentVariable(name_)) {
  setEnvironmentVariable(name_, value);
}

ScopedEnvironment::~ScopedEnvironment() { setEnvironmentVariable(name_, previous_); }

}  // namespace netcheck::testing_support
