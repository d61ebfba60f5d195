#pragma once
// Real child programs for tests: the fake_child helper copied under any name
// into a scratch folder, PATH pointed at folders of our choosing, and the
// environment variables the fake reads.
#include <filesystem>
#include <optional>
#include <string>

namespace netcheck::testing_support {

inline constexpr bool kWindowsPaths = std::filesystem::path::preferred_separator == '\\';
inline constexpr char kPathListSeparator = kWindowsPaths ? ';' : ':';

// A file of the build tree; under Wine the build tree is drive Z:.
std::filesystem::path buildTreePath(const std::string& relative);

// A fresh folder, removed with everything in it at the end of its scope.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to a file in the folder and gives its path.
  std::filesystem::path write(const std::string& name, const std::string& bytes) const;
  // Copies the fake_child helper into `folder` (made if missing) as `name`
  // with the platform's program suffix.
  std::filesystem::path installFake(const std::string& folder, const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// Sets (or with nothing, removes) an environment variable for the scope.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const std::optional<std::string>& value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// The process environment as the system keeps it (not a runtime's copy).
std::optional<std::string> environmentVariable(const std::string& name);
void setEnvironmentVariable(const std::string& name, const std::optional<std::string>& value);

}  // namespace netcheck::testing_support
