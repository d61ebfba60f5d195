#include "platform/gzip_decoder.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace netcheck::platform {

struct GzipDecoder::Stream {
  z_stream z{};
  bool open = false;
};

GzipDecoder::GzipDecoder() : stream_(std::make_unique<Stream>()) {
  // The gzip wrapper only: a zlib or raw deflate body is not what was named.
  stream_->open = inflateInit2(&stream_->z, 16 + MAX_WBITS) == Z_OK;
  if (!stream_->open) error_ = "gzip: cannot start the decoder";
}

GzipDecoder::~GzipDecoder() {
  if (stream_->open) inflateEnd(&stream_->z);
}

bool GzipDecoder::feed(std::string_view compressed, std::string& out) {
  if (!error_.empty()) return false;
  z_stream& z = stream_->z;
  while (!compressed.empty()) {
    // More bytes after a member's end start the next member.
    if (memberEnded_) {
      inflateReset(&z);
      memberEnded_ = false;
    }
    const uInt given = static_cast<uInt>(std::min<std::size_t>(compressed.size(), UINT_MAX));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    z.avail_in = given;
    int status = Z_OK;
    do {
      char chunk[16384];
      z.next_out = reinterpret_cast<Bytef*>(chunk);
      z.avail_out = sizeof chunk;
      status = inflate(&z, Z_NO_FLUSH);
      out.append(chunk, sizeof chunk - z.avail_out);
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
        error_ = std::string("gzip: ") + (z.msg ? z.msg : "invalid data");
        return false;
      }
    } while (status == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
    if (status == Z_STREAM_END) memberEnded_ = true;
    compressed.remove_prefix(given - z.avail_in);
    if (status == Z_BUF_ERROR && z.avail_in == given) break;  // no progress: wait for more
  }
  return true;
}

}  // namespace netcheck::platform
