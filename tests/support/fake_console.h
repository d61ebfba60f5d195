#pragma once
// Console streams for driving the course in tests.
#include <deque>
#include <string>

#include "platform/console.h"

namespace netcheck::testing_support {

// Hands out scripted chunks, one per read (as a console hands out one line
// per read); a chunk longer than the reader asked for is split.
class ScriptedInput final : public platform::InputStream {
 public:
  ScriptedInput() = default;
  explicit ScriptedInput(std::deque<std::string> chunks, bool failAtEnd = false)
      : chunks_(std::move(chunks)), failAtEnd_(failAtEnd) {}

  std::ptrdiff_t read(char* buffer, std::size_t size) override {
    ++reads;
    if (chunks_.empty()) return failAtEnd_ ? -1 : 0;
    std::string& front = chunks_.front();
    const std::size_t n = front.size() < size ? front.size() : size;
    front.copy(buffer, n);
    front.erase(0, n);
    if (front.empty()) chunks_.pop_front();
    return static_cast<std::ptrdiff_t>(n);
  }

  std::size_t remainingChunks() const { return chunks_.size(); }
  int reads = 0;

 private:
  std::deque<std::string> chunks_;
  bool failAtEnd_ = false;
};

class CapturedOutput final : public platform::OutputStream {
 public:
  void write(std::string_view text) override { text_.append(text); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace netcheck::testing_support
