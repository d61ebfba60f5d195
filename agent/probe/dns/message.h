#pragma once
// DNS messages as the stub resolver writes and reads them: one question with
// an EDNS(0) OPT record going out, replies coming back. Reading trusts
// nothing: counts, lengths and compression pointers are all checked against
// the datagram.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "address.h"

namespace netcheck::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCname = 5;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeOpt = 41;
inline constexpr std::uint16_t kClassIn = 1;

inline constexpr std::uint8_t kRcodeSuccess = 0;
inline constexpr std::uint8_t kRcodeNameError = 3;  // NXDOMAIN

// The payload size we offer in EDNS(0): small enough to pass without IP
// fragmentation on any path.
inline constexpr std::uint16_t kEdnsPayload = 1232;

// A domain name in uncompressed wire form (length-prefixed labels, ending
// with the zero-length root label), or nothing when `name` is no valid
// domain name: empty labels, a label over 63 bytes, over 255 bytes in all.
// A trailing dot is optional; the name is always taken as fully qualified.
std::optional<std::vector<std::uint8_t>> encodeName(std::string_view name);

// A query: header with `id` and recursion desired, one question of `type`
// class IN for the wire-form name, and an OPT record offering kEdnsPayload.
std::vector<std::uint8_t> buildQuery(std::uint16_t id, std::span<const std::uint8_t> wireName, std::uint16_t type);

struct Header {
  std::uint16_t id = 0;
  bool response = false;
  std::uint8_t opcode = 0;
  bool authoritative = false;
  bool truncated = false;
  bool recursionDesired = false;
  bool recursionAvailable = false;
  std::uint8_t rcode = 0;
  std::uint16_t questionCount = 0;
  std::uint16_t answerCount = 0;
  std::uint16_t authorityCount = 0;
  std::uint16_t additionalCount = 0;
};

struct Record {
  std::uint16_t type = 0;
  std::uint16_t recordClass = 0;
  std::uint32_t ttl = 0;
  std::vector<std::uint8_t> data;
};

struct Reply {
  Header header;
  // The question, its name in uncompressed wire form as the server wrote it.
  std::vector<std::uint8_t> questionName;
  std::uint16_t questionType = 0;
  std::uint16_t questionClass = 0;
  // False when the answer section cannot be read; `answers` is then empty.
  bool answersReadable = false;
  std::vector<Record> answers;
  // True when at least one additional record could be read.
  bool hasAdditional = false;
};

// The header and the one question of a datagram, and whatever of the rest
// can be read. Nothing when not even the header and a single question can:
// such a datagram is no reply to anything we asked.
std::optional<Reply> parseReply(std::span<const std::uint8_t> datagram);

// Whether `reply` answers the query with `id` for `wireName` and `type`:
// a response, one question, the same name (ASCII case ignored), type and class.
bool answersQuery(const Reply& reply, std::uint16_t id, std::span<const std::uint8_t> wireName, std::uint16_t type);

// The address in an A (4 bytes) or AAAA (16 bytes) record of class IN.
std::optional<IpAddress> recordAddress(const Record& record);

}  // namespace netcheck::dns
