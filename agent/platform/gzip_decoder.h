#pragma once
// Decodes a response body sent with Content-Encoding gzip, as the bytes
// arrive. Members that follow one another are one body, the way gzip readers
// take concatenated files; the body may end only where a member ends (or
// before the first one).
#include <memory>
#include <string>
#include <string_view>

namespace netcheck::platform {

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Appends what `compressed` decodes to to `out`; false (with error())
  // when it is not gzip, and from then on.
  bool feed(std::string_view compressed, std::string& out);

  // Whether the body may end here: no member is left open.
  bool complete() const { return memberEnded_; }

  const std::string& error() const { return error_; }

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  bool memberEnded_ = true;
  std::string error_;
};

}  // namespace netcheck::platform
