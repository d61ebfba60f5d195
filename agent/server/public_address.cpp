#include "server/public_address.h"

#include <iterator>
#include <nlohmann/json.hpp>

namespace netcheck {

namespace {

// Bytes pulled from the body on demand. The parser sees the end of input
// when the body ends, breaks off, grows too long, or starts with 0xEF (a
// byte-order mark, which the parser would otherwise skip).
class PullBuffer {
 public:
  PullBuffer(const BodySource& source, std::size_t maxBytes) : source_(source), maxBytes_(maxBytes) {}

  bool atEnd() {
    if (pos_ < size_) return false;
    if (ended_) return true;
    if (total_ >= maxBytes_) return ended_ = true;
    const std::size_t want = std::min(sizeof buffer_, maxBytes_ - total_);
    const std::ptrdiff_t n = source_(buffer_, want);
    if (n <= 0) return ended_ = true;
    if (total_ == 0 && static_cast<unsigned char>(buffer_[0]) == 0xEF) return ended_ = true;
    pos_ = 0;
    size_ = static_cast<std::size_t>(n);
    total_ += size_;
    return false;
  }
  char current() const { return buffer_[pos_]; }
  void advance() { ++pos_; }

 private:
  const BodySource& source_;
  std::size_t maxBytes_;
  // Small reads: what we need is short, and the reader must not ask the
  // body for more than the object holds.
  char buffer_[256];
  std::size_t pos_ = 0, size_ = 0, total_ = 0;
  bool ended_ = false;
};

// An input iterator over a PullBuffer, as the parser's iterator adapter wants.
class PullIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  PullIterator() = default;
  explicit PullIterator(PullBuffer* buffer) : buffer_(buffer) {}
  char operator*() const { return buffer_->current(); }
  PullIterator& operator++() {
    buffer_->advance();
    return *this;
  }
  PullIterator operator++(int) {
    PullIterator old = *this;
    buffer_->advance();
    return old;
  }
  // Only "not at the end yet" is ever asked: the end iterator has no buffer.
  friend bool operator==(const PullIterator& a, const PullIterator& b) { return a.ended() == b.ended(); }
  friend bool operator!=(const PullIterator& a, const PullIterator& b) { return !(a == b); }

 private:
  bool ended() const { return buffer_ == nullptr || buffer_->atEnd(); }
  PullBuffer* buffer_ = nullptr;
};

class AddressHandler final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string ip;

  bool null() override { return value(nullptr); }
  bool boolean(bool) override { return other(); }
  bool number_integer(number_integer_t) override { return other(); }
  bool number_unsigned(number_unsigned_t) override { return other(); }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  bool binary(binary_t&) override { return other(); }
  bool string(string_t& text) override { return value(&text); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      sawObject_ = true;
    } else if (!other()) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (!other()) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) ipKey_ = name.size() == 2 && (name[0] == 'i' || name[0] == 'I') && (name[1] == 'p' || name[1] == 'P');
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool sawObject() const { return sawObject_; }

 private:
  // A value where an "ip" member stands must be a string or null.
  bool other() {
    if (depth_ == 0) return false;  // the answer must be an object
    const bool bad = depth_ == 1 && ipKey_;
    ipKey_ = false;
    return !bad;
  }
  bool value(const std::string* text) {
    if (depth_ == 0) return false;  // a scalar where the object should be
    if (depth_ == 1 && ipKey_ && text) ip = *text;
    ipKey_ = false;
    return true;
  }

  int depth_ = 0;
  bool ipKey_ = false;
  bool sawObject_ = false;
};

}  // namespace

std::string readPublicAddress(const BodySource& source, std::size_t maxBytes) {
  PullBuffer buffer(source, maxBytes);
  AddressHandler handler;
  const bool ok = nlohmann::json::sax_parse(PullIterator(&buffer), PullIterator(), &handler,
                                            nlohmann::json::input_format_t::json, /*strict=*/false);
  return ok && handler.sawObject() ? handler.ip : std::string();
}

std::string readPublicAddress(std::string_view body) {
  std::size_t pos = 0;
  return readPublicAddress([&](char* buffer, std::size_t size) -> std::ptrdiff_t {
    const std::size_t n = std::min(size, body.size() - pos);
    body.copy(buffer, n, pos);
    pos += n;
    return static_cast<std::ptrdiff_t>(n);
  });
}

}  // namespace netcheck
