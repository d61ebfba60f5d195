#pragma once
// Child processes: a program found through PATH, started with an argument
// list, its standard output captured whole. Standard input is the null
// device and standard error is drained and dropped, so a chatty child can
// neither block on a full pipe nor reach the console.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace netcheck::platform {

struct ChildCommand {
  std::string program;  // a bare name, searched in PATH
  std::vector<std::string> arguments;
};

enum class ChildFailure {
  none,
  notFound,    // no such program in an absolute PATH directory
  refused,     // found only through the current directory or a relative PATH entry
  notStarted,  // found, but the system would not start it
  exitStatus,  // ran and exited with a status other than 0 (or was killed by a signal)
  readFailed,  // its standard output could not be read, or outgrew the output limit
  timedOut,    // outlived the time limit; it and its descendants were killed
};

struct ChildResult {
  ChildFailure failure = ChildFailure::none;
  std::string output;  // the whole standard output; always empty on failure
  bool ok() const { return failure == ChildFailure::none; }
};

// Our bound on any child of the inventory: a hung PowerShell must not leave
// the student's run waiting for ever.
inline constexpr std::chrono::milliseconds kChildTimeLimit{60'000};
// Adapter and route listings are kilobytes; a child that writes more than
// this is misbehaving, and holding it all could exhaust memory.
inline constexpr std::size_t kChildOutputLimit = 64u << 20;

// Runs `command` to completion: returns once the child has exited and its
// standard output has reached its end, or fails as ChildFailure says.
ChildResult runChild(const ChildCommand& command, std::chrono::milliseconds limit,
                     std::size_t outputLimit = kChildOutputLimit);

}  // namespace netcheck::platform
