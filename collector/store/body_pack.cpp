#include "store/body_pack.h"

#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/beast/zlib/inflate_stream.hpp>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace collector {
namespace {

namespace zlib = boost::beast::zlib;

constexpr char kMark = '\0';
constexpr char kFormatDeflate = '\1';
constexpr std::size_t kHeaderBytes = 6;  // mark, format, length
// Level 1 and an 8 kB window: a body's repeats (route lines, adapter
// blocks) lie close together, and the stream is set up anew for each body,
// which with the largest window and hash took about a seventh longer for
// the agent's body and deflated it no smaller.
constexpr int kLevel = 1, kWindowBits = 13, kMemLevel = 6;

std::runtime_error damaged(std::size_t length) {
  return std::runtime_error("a stored report body is damaged: its deflated bytes do not give back its " +
                            std::to_string(length) + " bytes");
}

}  // namespace

std::optional<std::string> packBody(std::string_view body) {
  if (body.size() < kPackFromBytes || body.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  thread_local zlib::deflate_stream stream;
  stream.reset(kLevel, kWindowBits, kMemLevel, zlib::Strategy::normal);
  const std::size_t limit = body.size() - body.size() / 8;  // what it must come under
  // Deflated into a buffer kept for the thread and copied out at its own
  // length: the stream may need about the body's room, and a row waiting
  // for the writer would otherwise hold all of it for a few hundred bytes.
  thread_local std::string scratch;
  scratch.resize(kHeaderBytes + stream.upper_bound(body.size()));
  scratch[0] = kMark;
  scratch[1] = kFormatDeflate;
  for (int i = 0; i < 4; ++i) scratch[2 + i] = static_cast<char>((body.size() >> (8 * i)) & 0xff);
  zlib::z_params p;
  p.next_in = body.data();
  p.avail_in = body.size();
  p.next_out = scratch.data() + kHeaderBytes;
  p.avail_out = scratch.size() - kHeaderBytes;
  // upper_bound leaves room for the whole stream, so it ends in one call.
  boost::system::error_code ec;
  stream.write(p, zlib::Flush::finish, ec);
  if (ec != zlib::error::end_of_stream) return std::nullopt;
  if (p.avail_in != 0 || kHeaderBytes + p.total_out > limit) return std::nullopt;
  return std::string(scratch.data(), kHeaderBytes + p.total_out);
}

bool isPackedBody(std::string_view stored) {
  return stored.size() >= kHeaderBytes && stored[0] == kMark && stored[1] == kFormatDeflate;
}

std::string unpackBody(std::string_view stored) {
  if (!isPackedBody(stored)) return std::string(stored);
  std::size_t length = 0;
  for (int i = 0; i < 4; ++i) length |= static_cast<std::size_t>(static_cast<unsigned char>(stored[2 + i])) << (8 * i);
  // Deflate gives at most 1032 bytes for one, so a length beyond that is
  // damage, not a body to make room for.
  if (length > (stored.size() - kHeaderBytes) * 1032) throw damaged(length);
  // The inflater reads a few bytes ahead of the stream's end before it
  // says the stream ended, so the stream is given some blank bytes after it,
  // of which it may take one.
  constexpr std::size_t kPadding = 8;
  std::string in(stored.substr(kHeaderBytes));
  in.append(kPadding, '\0');
  thread_local zlib::inflate_stream stream;
  stream.reset(15);  // takes a stream deflated with any window
  std::string out(length, '\0');
  zlib::z_params p;
  p.next_in = in.data();
  p.avail_in = in.size();
  p.next_out = out.data();
  p.avail_out = out.size();
  boost::system::error_code ec;
  stream.write(p, zlib::Flush::finish, ec);
  if (ec != zlib::error::end_of_stream || p.total_out != length || p.avail_in + 1 < kPadding || p.avail_in > kPadding)
    throw damaged(length);
  return out;
}

}  // namespace collector
