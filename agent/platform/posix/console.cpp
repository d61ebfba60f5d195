#include "platform/console.h"

#include <cerrno>
#include <unistd.h>

namespace netcheck::platform {

namespace {

class FdInput final : public InputStream {
 public:
  std::ptrdiff_t read(char* buffer, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buffer, size);
      if (n >= 0) return n;
      if (errno != EINTR) return -1;
    }
  }
};

class FdOutput final : public OutputStream {
 public:
  void write(std::string_view text) override {
    while (!text.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // a closed console: nothing to tell anyone
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
};

}  // namespace

InputStream& standardInput() {
  static FdInput in;
  return in;
}

OutputStream& standardOutput() {
  static FdOutput out;
  return out;
}

}  // namespace netcheck::platform
