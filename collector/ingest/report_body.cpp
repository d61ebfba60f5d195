#include "ingest/report_body.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

#include "json/quick_json.h"

namespace collector {
namespace {

using json = nlohmann::json;

constexpr std::string_view kFailedPrefix = "解析失败: ";

std::optional<std::size_t> reportKeyIndex(std::string_view key) {
  for (std::size_t i = 0; i < kReportKeys.size(); ++i)
    if (kReportKeys[i] == key) return i;
  return std::nullopt;
}

std::string withoutNul(std::string text) {
  for (std::size_t pos = text.find('\0'); pos != std::string::npos; pos = text.find('\0', pos)) {
    text.replace(pos, 1, "\xEF\xBF\xBD");
    pos += 3;
  }
  return text;
}

// Walks the document once without building it: only the top level matters,
// and a SAX walk lets us name the first problem in document order.
class BodyChecker : public nlohmann::json_sax<json> {
 public:
  std::array<std::optional<std::string>, kReportKeys.size()> found;
  std::string problem;

  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("a boolean"); }
  bool number_integer(number_integer_t) override { return scalar("a number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("a number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("a number"); }
  bool binary(binary_t&) override { return scalar("binary"); }

  bool string(string_t& value) override {
    if (depth_ == 0) return fail("the body must be a JSON object");
    if (depth_ == 1 && current_) {
      found[*current_] = std::move(value);
      current_.reset();
    }
    return true;
  }

  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return fail("the body must be a JSON object");
    return open();
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    current_ = reportKeyIndex(name);
    if (current_ && found[*current_])
      return fail("member \"" + name + "\" appears more than once");
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    if (problem.empty()) {
      // The library's own text echoes pieces of the input; ours does not.
      problem = e.id == 101 && position > 0 ? "malformed JSON near byte " + std::to_string(position)
                                            : "malformed JSON";
    }
    return false;
  }

 private:
  int depth_ = 0;
  std::optional<std::size_t> current_;

  bool fail(std::string message) {
    problem = std::move(message);
    return false;
  }
  bool scalar(const char* what) {
    if (depth_ == 0) return fail("the body must be a JSON object");
    if (depth_ == 1 && current_)
      return fail("member \"" + std::string(kReportKeys[*current_]) + "\" must be a string, not " + what);
    return true;
  }
  bool open() {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    if (depth_ == 1 && current_)
      return fail("member \"" + std::string(kReportKeys[*current_]) + "\" must be a string, not " +
                  "an object or array");
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
};

// The pieces parseProbeResult would make, counted without making them and
// no further than limit + 1.
std::size_t probePieces(std::string_view c4Result, std::size_t limit) {
  std::size_t count = 0;
  while (!c4Result.empty() && count <= limit) {
    ++count;
    const auto comma = c4Result.find(", ");
    c4Result = comma == std::string_view::npos ? std::string_view{} : c4Result.substr(comma + 2);
  }
  return count;
}

// A well-formed report, the usual case, read in one fast pass. Anything
// else (a fault to name, a member missing or given twice) is left to the
// SAX walk, which decides and says why.
bool quickMembers(std::string_view body, std::array<std::string, kReportKeys.size()>& values) {
  std::array<bool, kReportKeys.size()> seen{};
  const bool read = readTopLevel(body, [&](std::string_view key, const TopLevelValue& value) {
    const auto i = reportKeyIndex(key);
    if (!i) return true;
    if (seen[*i] || value.kind != TopLevelValue::Kind::text) return false;
    seen[*i] = true;
    values[*i] = withoutNul(std::string(value.text));
    return true;
  });
  return read && std::find(seen.begin(), seen.end(), false) == seen.end() &&
         body.find('\0') == std::string_view::npos;
}

}  // namespace

std::variant<ReportFields, BodyError> parseReportBody(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return BodyError{"the body is empty"};
  ReportFields fields;
  if (!quickMembers(body, fields.values)) {
    BodyChecker checker;
    const bool ok = json::sax_parse(body.begin(), body.end(), &checker, json::input_format_t::json, true);
    if (!ok) return BodyError{checker.problem.empty() ? "malformed JSON" : checker.problem};
    // The parser takes a NUL byte for the end of its input, so anything after
    // one following the object would pass unseen. A NUL anywhere before would
    // have failed the parse already (raw control bytes are not JSON).
    if (const auto nul = body.find('\0'); nul != std::string_view::npos)
      return BodyError{"malformed JSON near byte " + std::to_string(nul + 1)};
    for (std::size_t i = 0; i < kReportKeys.size(); ++i) {
      if (!checker.found[i]) return BodyError{"member \"" + std::string(kReportKeys[i]) + "\" is missing"};
      fields.values[i] = withoutNul(std::move(*checker.found[i]));
    }
  }
  const std::string& c4Result = fields.values[7];
  if (!c4Result.starts_with(kFailedPrefix) && probePieces(c4Result, kMaxProbeAnswers) > kMaxProbeAnswers)
    return BodyError{"member \"c4_result\" holds more than " + std::to_string(kMaxProbeAnswers) + " answers",
                     "too_many_answers"};
  fields.probe = parseProbeResult(c4Result);
  for (const auto& answer : fields.probe.answers)
    if (answer.carrier.size() > kMaxAnswerLabelBytes)
      return BodyError{"member \"c4_result\" holds an answer label longer than " +
                           std::to_string(kMaxAnswerLabelBytes) + " bytes",
                       "long_answer_label"};
  return fields;
}

ProbeOutcome parseProbeResult(std::string_view c4Result) {
  ProbeOutcome outcome;
  if (c4Result.starts_with(kFailedPrefix)) {
    outcome.failed = true;
    return outcome;
  }
  while (!c4Result.empty()) {
    const auto comma = c4Result.find(", ");
    const std::string_view piece = c4Result.substr(0, comma);
    c4Result = comma == std::string_view::npos ? std::string_view{} : c4Result.substr(comma + 2);
    const auto open = piece.rfind(" (");
    if (open != std::string_view::npos && piece.ends_with(')')) {
      outcome.answers.push_back({std::string(piece.substr(0, open)),
                                 std::string(piece.substr(open + 2, piece.size() - open - 3))});
    } else {
      outcome.answers.push_back({std::string(piece), {}});
    }
  }
  return outcome;
}

}  // namespace collector
