#include "platform/console.h"

#include <windows.h>

#include <string>

#include "platform/windows/wide.h"
#include "utf8.h"

namespace netcheck::platform {

namespace {

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

class WindowsInput final : public InputStream {
 public:
  std::ptrdiff_t read(char* buffer, std::size_t size) override {
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return 0;
    if (!isConsole(h)) {
      DWORD got = 0;
      const DWORD want = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
      if (!ReadFile(h, buffer, want, &got, nullptr)) {
        const DWORD err = GetLastError();
        return err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF ? 0 : -1;
      }
      return static_cast<std::ptrdiff_t>(got);
    }
    // Typed text arrives as UTF-16, one line per ReadConsoleW; hand it out as
    // UTF-8 from our own buffer.
    while (pending_.empty()) {
      wchar_t wide[1024];
      DWORD got = 0;
      if (!ReadConsoleW(h, wide, 1024, &got, nullptr)) return -1;
      if (got == 0) return 0;
      std::wstring chunk = highSurrogate_ + std::wstring(wide, got);
      highSurrogate_.clear();
      if (chunk.back() >= 0xD800 && chunk.back() <= 0xDBFF) {
        highSurrogate_ = chunk.back();
        chunk.pop_back();
      }
      pending_ = toUtf8(chunk);
    }
    // Ctrl+Z is the console's end of input, wherever it stands in a line:
    // what comes before it is read as usual, a read that meets it first ends
    // the input and takes it away, and what follows it is left for the next
    // read (the final wait).
    std::size_t n = pending_.size() < size ? pending_.size() : size;
    const std::size_t ctrlZ = pending_.find('\x1a');
    if (ctrlZ == 0) {
      pending_.erase(0, 1);
      return 0;
    }
    if (ctrlZ < n) n = ctrlZ;
    pending_.copy(buffer, n);
    pending_.erase(0, n);
    return static_cast<std::ptrdiff_t>(n);
  }

 private:
  std::string pending_;
  std::wstring highSurrogate_;
};

class WindowsOutput final : public OutputStream {
 public:
  void write(std::string_view text) override {
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    if (isConsole(h)) {
      writeConsole(h, text);
      return;
    }
    while (!text.empty()) {
      DWORD wrote = 0;
      const DWORD chunk = text.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(text.size());
      if (!WriteFile(h, text.data(), chunk, &wrote, nullptr) || wrote == 0) return;
      text.remove_prefix(wrote);
    }
  }

 private:
  // A character split across two writes is held back until it is whole.
  void writeConsole(HANDLE h, std::string_view text) {
    std::string data = carry_ + std::string(text);
    carry_.clear();
    std::size_t cut = data.size();
    for (std::size_t back = 1; back <= 3 && back <= data.size(); ++back) {
      const unsigned char c = static_cast<unsigned char>(data[data.size() - back]);
      if ((c & 0xC0) == 0x80) continue;
      const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (need > back) cut = data.size() - back;
      break;
    }
    carry_ = data.substr(cut);
    const std::wstring wide = toWide(std::string_view(data).substr(0, cut));
    std::size_t done = 0;
    while (done < wide.size()) {
      DWORD wrote = 0;
      const DWORD chunk = wide.size() - done > 8192 ? 8192 : static_cast<DWORD>(wide.size() - done);
      if (!WriteConsoleW(h, wide.data() + done, chunk, &wrote, nullptr) || wrote == 0) return;
      done += wrote;
    }
  }

  std::string carry_;
};

}  // namespace

InputStream& standardInput() {
  static WindowsInput in;
  return in;
}

OutputStream& standardOutput() {
  static WindowsOutput out;
  return out;
}

}  // namespace netcheck::platform
