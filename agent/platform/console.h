#pragma once
// Standard input and output as the console course uses them. Output is
// written at once (no buffering), so a prompt without a line feed shows before
// input is read. On Windows a console gets UTF-16 through the console API and
// typed input comes back as UTF-8; redirected streams pass bytes unchanged.
#include <cstddef>
#include <string_view>

namespace netcheck::platform {

class InputStream {
 public:
  virtual ~InputStream() = default;
  // Reads up to `size` bytes: the count read, 0 at the end of input, or -1
  // on a read error.
  virtual std::ptrdiff_t read(char* buffer, std::size_t size) = 0;
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual void write(std::string_view utf8) = 0;
};

InputStream& standardInput();
OutputStream& standardOutput();

}  // namespace netcheck::platform
