#include "platform/process_rules.h"

#include <optional>
#include <vector>

#include "text.h"

namespace netcheck::platform {

namespace {

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::vector<std::string> windowsExtensions(std::string_view pathext) {
  std::vector<std::string> extensions;
  for (std::string ext : split(pathext, ';')) {
    if (ext.empty()) continue;
    if (ext.front() != '.') ext.insert(ext.begin(), '.');
    extensions.push_back(asciiLower(ext));
  }
  if (extensions.empty()) extensions = {".com", ".exe", ".bat", ".cmd"};
  return extensions;
}

// "C:\dir", "C:/dir" or a UNC "\\server\share"; "\dir" and "C:dir" depend on
// the current drive or directory and do not count.
bool isWindowsAbsolute(std::string_view dir) {
  const auto slash = [](char c) { return c == '\\' || c == '/'; };
  if (dir.size() >= 3 && ((dir[0] >= 'A' && dir[0] <= 'Z') || (dir[0] >= 'a' && dir[0] <= 'z')) &&
      dir[1] == ':' && slash(dir[2]))
    return true;
  return dir.size() >= 2 && slash(dir[0]) && slash(dir[1]);
}

// The files to try for `name` in `dir`: the name itself first when it already
// carries one of the extensions, then the name with each extension.
std::vector<std::string> windowsCandidates(const std::string& dir, std::string_view name,
                                           const std::vector<std::string>& extensions) {
  std::string base = dir;
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
  base += name;
  std::vector<std::string> candidates;
  const std::string lowerName = asciiLower(name);
  for (const auto& ext : extensions)
    if (lowerName.size() > ext.size() && lowerName.ends_with(ext)) {
      candidates.push_back(base);
      break;
    }
  for (const auto& ext : extensions) candidates.push_back(base + ext);
  return candidates;
}

std::optional<std::string> firstFile(const std::vector<std::string>& candidates, const FileProbe& isFile) {
  for (const auto& candidate : candidates)
    if (isFile(candidate)) return candidate;
  return std::nullopt;
}

}  // namespace

ProgramLookup findOnWindowsPath(std::string_view name, std::string_view pathVariable,
                                std::string_view pathext, const FileProbe& isFile) {
  const auto extensions = windowsExtensions(pathext);
  if (name.empty()) return {ChildFailure::notFound, {}};
  if (name.find_first_of("\\/:") != std::string_view::npos) {
    // A name with a directory of its own: only an absolute one is trusted.
    if (!isWindowsAbsolute(name)) return {ChildFailure::refused, {}};
    if (auto found = firstFile(windowsCandidates("", name, extensions), isFile)) return {ChildFailure::none, *found};
    return {ChildFailure::notFound, {}};
  }
  bool reachableUnsafely = false;
  for (std::string dir : split(pathVariable, ';')) {
    // Quotes around an entry are allowed in PATH and are not part of the name.
    std::erase(dir, '"');
    if (dir.empty()) continue;
    const auto found = firstFile(windowsCandidates(dir, name, extensions), isFile);
    if (!isWindowsAbsolute(dir)) {
      reachableUnsafely = reachableUnsafely || found.has_value();
      continue;
    }
    if (found) return {ChildFailure::none, *found};
  }
  // The system's own search would have looked in the current directory first;
  // a program that only that would find is a planted one, so say so.
  if (reachableUnsafely || firstFile(windowsCandidates(".", name, extensions), isFile))
    return {ChildFailure::refused, {}};
  return {ChildFailure::notFound, {}};
}

ProgramLookup findOnPosixPath(std::string_view name, std::string_view pathVariable,
                              const FileProbe& isExecutable) {
  if (name.empty()) return {ChildFailure::notFound, {}};
  if (name.find('/') != std::string_view::npos) {
    if (name.front() != '/') return {ChildFailure::refused, {}};
    if (isExecutable(std::string(name))) return {ChildFailure::none, std::string(name)};
    return {ChildFailure::notFound, {}};
  }
  bool reachableUnsafely = false;
  for (const std::string& dir : split(pathVariable, ':')) {
    // An empty entry is the current directory.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
    if (!dir.empty() && dir.front() == '/') {
      if (isExecutable(candidate)) return {ChildFailure::none, std::move(candidate)};
    } else if (isExecutable(candidate)) {
      reachableUnsafely = true;
    }
  }
  return {reachableUnsafely ? ChildFailure::refused : ChildFailure::notFound, {}};
}

std::string windowsCommandLine(const ChildCommand& command) {
  std::string line = command.program;
  for (const std::string& arg : command.arguments) {
    line += ' ';
    if (arg.empty()) {
      line += "\"\"";
      continue;
    }
    const bool quoted = arg.find_first_of(" \t") != std::string::npos;
    if (quoted) line += '"';
    std::size_t backslashes = 0;
    for (const char c : arg) {
      if (c == '\\') {
        ++backslashes;
      } else {
        // Backslashes only escape when a quote follows them, so only then do
        // they need doubling; the quote itself gets one more.
        if (c == '"') line.append(backslashes + 1, '\\');
        backslashes = 0;
      }
      line += c;
    }
    if (quoted) {
      line.append(backslashes, '\\');
      line += '"';
    }
  }
  return line;
}

}  // namespace netcheck::platform
