#pragma once
// How a child program is found and how its command line is written. Plain
// text rules with no system calls, so both platforms' tests check them.
#include <functional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace netcheck::platform {

struct ProgramLookup {
  ChildFailure failure = ChildFailure::none;  // none, notFound or refused
  std::string path;                           // the file to start when found
};

// Answers whether a candidate path names a file we may start.
using FileProbe = std::function<bool(const std::string& path)>;

// Windows: the absolute directories of `pathVariable` (";"-separated), in
// order, each with the extensions of `pathext` (lower case; ".com", ".exe",
// ".bat", ".cmd" when it is empty). A program that only the current
// directory or a relative entry would supply is refused, never started.
ProgramLookup findOnWindowsPath(std::string_view name, std::string_view pathVariable,
                                std::string_view pathext, const FileProbe& isFile);

// POSIX: the absolute directories of `pathVariable` (":"-separated), in
// order. Empty and relative entries mean the current directory and are
// refused the same way.
ProgramLookup findOnPosixPath(std::string_view name, std::string_view pathVariable,
                              const FileProbe& isExecutable);

// The Windows command line for `command`: the name as written and each
// argument, joined by single blanks, quoted so that the usual runtime
// argument parser gives back exactly the arguments given.
std::string windowsCommandLine(const ChildCommand& command);

}  // namespace netcheck::platform
