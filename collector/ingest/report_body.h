#pragma once
// What the collector accepts as a report: the request body checked and taken
// apart, before anything touches the store. Pure functions of bytes, so the
// fuzzer and the tests reach them without a server.
#include <array>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/report_row.h"

namespace collector {

// Why a body was refused: a short English sentence naming the first problem,
// and the reason it is counted under in the metrics.
struct BodyError {
  std::string message;
  std::string_view reason = "invalid_body";
};

// More answers than one DNS reply to the agent can hold (a 1232-byte reply
// carries well under this many): such a probe result is made up, and storing
// it would cost a row per piece.
inline constexpr std::size_t kMaxProbeAnswers = 128;
// The agent labels an answer with one of a few carrier names; a label far
// longer is made up. Labels are indexed, and PostgreSQL refuses an index
// entry over about 2.7 kB, which would fail every report of the batch.
inline constexpr std::size_t kMaxAnswerLabelBytes = 64;

// Checks one body: a single JSON object (nothing before or after it but JSON
// white space) in which each of the eight members appears exactly once and
// holds a string. Members we do not know are allowed and stay in the raw
// body. U+0000 in a decoded value becomes U+FFFD in the columns, since
// PostgreSQL text cannot hold it; the raw body keeps the exact bytes. A probe
// result of more than kMaxProbeAnswers pieces, or with a label longer than
// kMaxAnswerLabelBytes, is refused.
std::variant<ReportFields, BodyError> parseReportBody(std::string_view body);

// "ADDR (LABEL), ADDR (LABEL)" or "解析失败: ...". A piece that does not end
// in a bracketed label is kept whole as the address with an empty carrier.
ProbeOutcome parseProbeResult(std::string_view c4Result);

}  // namespace collector
