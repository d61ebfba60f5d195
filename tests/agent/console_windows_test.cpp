// Standard input at a real console: keys are put into this process's own
// console input buffer, and the console hands them to our reader line by
// line as it would typed ones. Wine gives a process a console only on a
// terminal, so these run under tests/e2e/console_input_windows.sh, which
// gives them one.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "course.h"
#include "platform/console.h"

namespace netcheck {
namespace {

// This process's console input, made standard input for the test's length.
class ConsoleInput {
 public:
  ConsoleInput() {
    handle_ = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    if (handle_ != INVALID_HANDLE_VALUE && !GetConsoleMode(handle_, &mode)) {
      CloseHandle(handle_);
      handle_ = INVALID_HANDLE_VALUE;
    }
    if (handle_ == INVALID_HANDLE_VALUE) return;
    saved_ = GetStdHandle(STD_INPUT_HANDLE);
    SetConsoleMode(handle_, ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
    FlushConsoleInputBuffer(handle_);
    SetStdHandle(STD_INPUT_HANDLE, handle_);
  }
  ~ConsoleInput() {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    SetStdHandle(STD_INPUT_HANDLE, saved_);
    CloseHandle(handle_);
  }
  bool ready() const { return handle_ != INVALID_HANDLE_VALUE; }

  // Each character as a key pressed and let go; Ctrl+Z is the character
  // 0x1A with Ctrl held, Enter a carriage return.
  bool type(const std::wstring& keys) {
    std::vector<INPUT_RECORD> records;
    for (const wchar_t c : keys) {
      for (const BOOL down : {TRUE, FALSE}) {
        INPUT_RECORD r{};
        r.EventType = KEY_EVENT;
        r.Event.KeyEvent.bKeyDown = down;
        r.Event.KeyEvent.wRepeatCount = 1;
        r.Event.KeyEvent.uChar.UnicodeChar = c;
        r.Event.KeyEvent.wVirtualKeyCode = c == L'\r' ? VK_RETURN : c == 0x1A ? 'Z' : 0;
        r.Event.KeyEvent.dwControlKeyState = c == 0x1A ? LEFT_CTRL_PRESSED : 0;
        records.push_back(r);
      }
    }
    DWORD written = 0;
    return WriteConsoleInputW(handle_, records.data(), static_cast<DWORD>(records.size()), &written) &&
           written == records.size();
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  HANDLE saved_ = nullptr;
};

std::string readSome(platform::InputStream& in) {
  char buffer[64];
  const std::ptrdiff_t n = in.read(buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

TEST(ConsoleInput, CtrlZEndsAReadWhereverItStands) {
  ConsoleInput console;
  ASSERT_TRUE(console.ready()) << "no console: run at a terminal (tests/e2e/console_input_windows.sh)";
  platform::InputStream& in = platform::standardInput();

  // abc^Zdef: the school name is what comes before ^Z, and the final wait
  // meets "d" at once.
  ASSERT_TRUE(console.type(L"abc\x1a" L"def\r"));
  ASSERT_EQ(readLine(in), "abc");
  finalWait(in);
  EXPECT_EQ(readSome(in), "ef\r\n") << "the final wait took more than the one character";

  // ^Z alone: the end of input at once, and the ^Z is gone; the line end
  // after it is what the final wait meets.
  ASSERT_TRUE(console.type(L"\x1a\r"));
  EXPECT_EQ(readLine(in), "");
  EXPECT_EQ(readSome(in), "\r\n");

  // Nothing typed is lost around a ^Z.
  ASSERT_TRUE(console.type(L"\x4e2d\x6587 \x1a\x1axyz\r"));
  EXPECT_EQ(readSome(in), "\xe4\xb8\xad\xe6\x96\x87 ");
  EXPECT_EQ(readSome(in), "");
  EXPECT_EQ(readSome(in), "");
  EXPECT_EQ(readSome(in), "xyz\r\n");
}

}  // namespace
}  // namespace netcheck
