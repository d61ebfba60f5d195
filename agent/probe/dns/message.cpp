/*
 * Encodes DNS queries and decodes the replies to them. A name goes through encodeName once, and
 * its wire form serves both buildQuery and, later, answersQuery, which compares it with the
 * question parseReply read back. parseReply walks the datagram with one Reader, section by section
 * in wire order, since a record's place is known only after those before it are read.
 * recordAddress then turns single answer records into addresses.
 */
#include "probe/dns/message.h"

#include <algorithm>

#include "text.h"

namespace netcheck::dns {

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxNameLength = 255;

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

// Reads a datagram front to back; every read is checked and a failed read
// leaves the reader failed for good, so callers check once at the end of a step.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  std::size_t position() const { return pos_; }

  std::uint16_t u16() {
    // pos_ never goes past the end, so this subtraction cannot wrap around; keep that true in
    // whatever moves pos_.
    if (!ok_ || bytes_.size() - pos_ < 2) return fail();
    const std::uint16_t v = static_cast<std::uint16_t>(bytes_[pos_] << 8 | bytes_[pos_ + 1]);
    pos_ += 2;
    return v;
  }

  std::uint32_t u32() {
    // Two statements, because the order in which the operands of one expression run is not fixed,
    // and the high half comes first.
    const std::uint32_t high = u16();
    const std::uint32_t low = u16();
    return high << 16 | low;
  }

  std::vector<std::uint8_t> take(std::size_t n) {
    if (!ok_ || bytes_.size() - pos_ < n) return fail(), std::vector<std::uint8_t>();
    std::vector<std::uint8_t> out(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                  bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
  }

  void skip(std::size_t n) {
    if (!ok_ || bytes_.size() - pos_ < n) return void(fail());
    pos_ += n;
  }

  // A possibly compressed name, returned uncompressed. A pointer must point
  // before the place it was read from, so every jump goes backwards and a
  // loop of pointers cannot exist.
  std::vector<std::uint8_t> name() {
    std::vector<std::uint8_t> out;
    if (!ok_) return out;
    std::size_t at = pos_;
    bool jumped = false;
    for (;;) {
      if (at >= bytes_.size()) return fail(), out;
      const std::uint8_t length = bytes_[at];
      if ((length & 0xC0) == 0xC0) {
        if (at + 1 >= bytes_.size()) return fail(), out;
        // Fourteen bits of offset: C0 0C gives 12, the first byte after the header, where the
        // question name starts.
        const std::size_t target = static_cast<std::size_t>(length & 0x3F) << 8 | bytes_[at + 1];
        // Reading resumes after the first pointer; later jumps happen elsewhere in the datagram
        // and must not move it.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        if (target >= at) return fail(), out;
        at = target;
        continue;
      }
      if ((length & 0xC0) != 0) return fail(), out;  // the reserved label kinds
      if (at + 1 + length > bytes_.size()) return fail(), out;
      // This cap also ends a cycle that runs through labels: "a" at 12, followed at 14 by a
      // pointer to 12, adds two bytes a lap and fails once the name would reach 256.
      if (out.size() + 1 + length > kMaxNameLength) return fail(), out;
      out.insert(out.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes_.begin() + static_cast<std::ptrdiff_t>(at + 1 + length));
      at += 1 + length;
      if (length == 0) break;
    }
    if (!jumped) pos_ = at;
    return out;
  }

  std::optional<Record> record() {
    // The owner name is read only to get past it; the Record does not keep it.
    name();
    Record r;
    r.type = u16();
    r.recordClass = u16();
    r.ttl = u32();
    const std::uint16_t length = u16();
    r.data = take(length);
    if (!ok_) return std::nullopt;
    return r;
  }

 private:
  std::uint16_t fail() {
    ok_ = false;
    return 0;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};


}  // namespace

std::optional<std::vector<std::uint8_t>> encodeName(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // A lone "." becomes empty here, skips the loop and encodes as the single zero byte of the root.
  if (name.back() == '.') name.remove_suffix(1);
  std::vector<std::uint8_t> out;
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    // 63 is the largest length that leaves the top two bits of its byte clear; with both set it
    // would read as a pointer.
    if (label.empty() || label.size() > 63) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
    if (name.empty()) return std::nullopt;  // "a.." left an empty label behind
  }
  out.push_back(0);
  if (out.size() > kMaxNameLength) return std::nullopt;
  return out;
}

std::vector<std::uint8_t> buildQuery(std::uint16_t id, std::span<const std::uint8_t> wireName, std::uint16_t type) {
  std::vector<std::uint8_t> out;
  // Four bytes for the question's type and class, eleven for the OPT record: one for the owner,
  // then five 16-bit fields.
  out.reserve(kHeaderSize + wireName.size() + 4 + 11);
  put16(out, id);
  put16(out, 0x0100);  // a standard query, recursion desired
  put16(out, 1);       // one question
  put16(out, 0);
  put16(out, 0);
  put16(out, 1);  // the OPT record
  out.insert(out.end(), wireName.begin(), wireName.end());
  put16(out, type);
  put16(out, kClassIn);
  // OPT: root owner, the payload we take in the class field, extended
  // RCODE 0, version 0, no flags, no options.
  out.push_back(0);
  put16(out, kTypeOpt);
  put16(out, kEdnsPayload);
  // This zero and the next fill the 32-bit TTL field; the third is the data length.
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  return out;
}

std::optional<Reply> parseReply(std::span<const std::uint8_t> datagram) {
  Reader in(datagram);
  Reply reply;
  Header& h = reply.header;
  h.id = in.u16();
  const std::uint16_t flags = in.u16();
  h.questionCount = in.u16();
  h.answerCount = in.u16();
  h.authorityCount = in.u16();
  h.additionalCount = in.u16();
  if (!in.ok()) return std::nullopt;
  // Flags of 0x8183, for example, read as a response with recursion desired and available, opcode
  // 0 and rcode 3.
  h.response = flags & 0x8000;
  h.opcode = static_cast<std::uint8_t>(flags >> 11 & 0x0F);
  h.authoritative = flags & 0x0400;
  h.truncated = flags & 0x0200;
  h.recursionDesired = flags & 0x0100;
  h.recursionAvailable = flags & 0x0080;
  h.rcode = static_cast<std::uint8_t>(flags & 0x000F);

  // Only the first question matters; a reply to one of ours holds exactly one.
  if (h.questionCount == 0) return std::nullopt;
  reply.questionName = in.name();
  reply.questionType = in.u16();
  reply.questionClass = in.u16();
  if (!in.ok()) return std::nullopt;
  for (unsigned i = 1; i < h.questionCount && in.ok(); ++i) {
    in.name();
    in.skip(4);
  }

  bool addressesWellFormed = true;
  for (unsigned i = 0; i < h.answerCount && in.ok(); ++i) {
    if (auto r = in.record()) {
      // An address record of the wrong size is as unreadable as a cut one.
      if ((r->type == kTypeA && r->data.size() != 4) || (r->type == kTypeAaaa && r->data.size() != 16))
        addressesWellFormed = false;
      reply.answers.push_back(std::move(*r));
    }
  }
  // All or nothing: one bad record drops the answers read before it, but the header and question
  // still go back, so the caller can act on the truncated flag and the rcode.
  reply.answersReadable = in.ok() && addressesWellFormed;
  if (!reply.answersReadable) {
    reply.answers.clear();
    return reply;
  }
  // Authority records are read just to reach the additional ones; a failure here leaves the
  // answers standing.
  for (unsigned i = 0; i < h.authorityCount && in.ok(); ++i) in.record();
  if (in.ok() && h.additionalCount > 0) reply.hasAdditional = in.record().has_value();
  return reply;
}

bool answersQuery(const Reply& reply, std::uint16_t id, std::span<const std::uint8_t> wireName, std::uint16_t type) {
  const Header& h = reply.header;
  if (!h.response || h.id != id || h.questionCount != 1) return false;
  if (reply.questionType != type || reply.questionClass != kClassIn) return false;
  // The four-iterator form also compares lengths. Lowering case leaves the label length bytes
  // alone, since none exceeds 63 and "A" is 65.
  return std::equal(reply.questionName.begin(), reply.questionName.end(), wireName.begin(), wireName.end(),
                    [](std::uint8_t a, std::uint8_t b) { return asciiLower(static_cast<char>(a)) == asciiLower(static_cast<char>(b)); });
}

std::optional<IpAddress> recordAddress(const Record& record) {
  if (record.recordClass != kClassIn) return std::nullopt;
  if (record.type == kTypeA && record.data.size() == 4)
    return IpAddress::v4(record.data[0], record.data[1], record.data[2], record.data[3]);
  if (record.type == kTypeAaaa && record.data.size() == 16) {
    std::array<std::uint8_t, 16> bytes;
    std::copy(record.data.begin(), record.data.end(), bytes.begin());
    return IpAddress::v6(bytes);
  }
  return std::nullopt;
}

}  // namespace netcheck::dns
