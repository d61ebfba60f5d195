// The checks a report passes on its way in, as one table that both ways in
// run through: a POST to the API and a line of an import. Plus what only an
// import line can get wrong: its id and its length.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <streambuf>

#include "dashboard/import.h"
#include "report_bodies.h"
#include "ingest/api.h"
#include "ingest/pipeline.h"
#include "report.h"

namespace collector {
namespace {

constexpr std::size_t kBodyLimit = 2048;

using test::withMember;

std::string answers(std::size_t n, const std::string& piece) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += (i ? ", " : "") + piece;
  return text;
}

// The body in an export line, as the export writes one (only what import
// reads before the raw body).
std::string lineWith(std::int64_t id, const std::string& body) {
  return R"({"id":)" + std::to_string(id) + R"(,"received_at":"2026-01-01T00:00:00.000Z","client_ip":"192.0.2.1","raw_body":)" +
         nlohmann::json(body).dump() + "}";
}

class Pipeline : public ::testing::Test {
 protected:
  std::filesystem::path dir_;
  std::unique_ptr<Store> store_;
  const ReportPipeline pipeline_{nullptr, kBodyLimit};

  void SetUp() override {
    char templ[] = "/tmp/collector-pipeline-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
    store_ = openReportStore({(dir_ / "reports.db").string(), true, 16}, pipeline_);
  }
  void TearDown() override {
    store_->close();
    std::filesystem::remove_all(dir_);
  }

  std::int64_t count() {
    std::int64_t n = -1;
    store_->query("SELECT COUNT(*) FROM reports", {}, [&](const SqlRow& row) { n = std::stoll(row[0]); });
    return n;
  }

  // A report through the API: its answer.
  Response post(const std::string& body) {
    RateLimiter limiter(0, 0);
    Api api(*store_, limiter, kBodyLimit, [] { return std::int64_t{1767225600000}; });
    Request request;
    request.method = "POST";
    request.clientAddress = "192.0.2.1";
    std::promise<Response> answer;
    api.onBody(request, body, [&](Response r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
  }

  // Lines through the import: its summary, and the refusals it named.
  std::pair<ImportSummary, std::string> import(std::istream& in) {
    std::ostringstream errors;
    const auto summary = importLines(*store_, pipeline_, in, errors, "f.jsonl");
    return {summary, errors.str()};
  }
  std::pair<ImportSummary, std::string> import(const std::string& text) {
    std::istringstream in(text);
    return import(in);
  }
};

TEST_F(Pipeline, BothWaysInRefuseTheSameBodiesForTheSameReason) {
  const std::string good = withMember("school", "\"甲大学\"");
  struct Case {
    const char* name;
    std::string body;
    std::string message;
    unsigned status = 400;
  };
  const Case cases[] = {
      {"over the body limit", withMember("routes", "\"" + std::string(kBodyLimit, 'r') + "\""),
       "the report is larger than " + std::to_string(kBodyLimit) + " bytes", 413},
      {"empty", " ", "the body is empty"},
      {"not JSON", "hello", "malformed JSON near byte 1"},
      {"not an object", "[1]", "the body must be a JSON object"},
      {"trailing bytes", good + "x", "malformed JSON near byte " + std::to_string(good.size() + 1)},
      {"member missing", R"({"school":"x"})", "member \"local_ip\" is missing"},
      {"member twice", R"({"school":"x","school":"y"})", "member \"school\" appears more than once"},
      {"member not a string", withMember("public_ip", "7"), "member \"public_ip\" must be a string, not a number"},
      {"not UTF-8 (a lone surrogate)", withMember("school", R"("\ud800")"), "malformed JSON near byte 18"},
      {"too many answers", withMember("c4_result", "\"" + answers(kMaxProbeAnswers + 1, "1.2.3.4") + "\""),
       "member \"c4_result\" holds more than " + std::to_string(kMaxProbeAnswers) + " answers"},
      {"answer label too long",
       withMember("c4_result", "\"1.2.3.4 (" + std::string(kMaxAnswerLabelBytes + 1, 'x') + ")\""),
       "member \"c4_result\" holds an answer label longer than " + std::to_string(kMaxAnswerLabelBytes) + " bytes"},
  };
  std::string file;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = post(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(nlohmann::json::parse(r.body).value("error", ""), c.message);
    file += lineWith(1, c.body) + "\n";
  }
  const auto [summary, errors] = import(file);
  EXPECT_EQ(summary.refused, std::size(cases));
  std::istringstream named(errors);
  std::string line;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(std::getline(named, line));
    EXPECT_EQ(line, "f.jsonl:" + std::to_string(i + 1) + ": the raw body is not a valid report: " + cases[i].message);
  }
  // Nothing refused was stored; a good body goes in.
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(post(good).status, 200u);
}

// A good export line for id.
std::string exportLine(std::int64_t id) {
  const netcheck::ClientData data{"甲", "10.0.0.5", "203.0.113.7", "10.0.0.1", "eth0", "r", "eth0 (10.0.0.5)",
                                  "1.2.3.4 (电信)"};
  nlohmann::ordered_json line = {{"id", id}, {"received_at", "2026-01-01T00:00:00.000Z"}, {"client_ip", "192.0.2.1"}};
  const std::array<std::string, 8> values = {data.School,         data.LocalIP, data.PublicIP,   data.ConfiguredDNS,
                                             data.InterfacesInfo, data.Routes,  data.OutboundIF, data.C4Result};
  for (std::size_t i = 0; i < kReportKeys.size(); ++i) line[std::string(kReportKeys[i])] = values[i];
  line["probe_failed"] = false;
  line["raw_body"] = netcheck::toJson(data);
  return line.dump();
}

TEST_F(Pipeline, ImportRefusesIdsTheStoreCouldNotGoOnFromAndIngestGoesOn) {
  const std::string file = exportLine(3) + "\n" + exportLine(9223372036854775807) + "\n" +
                           R"({"id":18446744073709551615})" + "\n" + exportLine(kMaxReportId + 1) + "\n" +
                           exportLine(kMaxReportId) + "\n";
  const auto [summary, errors] = import(file);
  EXPECT_EQ(summary.written, 2u);
  EXPECT_EQ(summary.refused, 3u);
  const std::string above = "\"id\" is above " + std::to_string(kMaxReportId);
  for (const int n : {2, 3, 4})
    EXPECT_NE(errors.find("f.jsonl:" + std::to_string(n) + ": " + above), std::string::npos) << errors;
  // The next report is numbered past every stored one, and is stored.
  const Response r = post(netcheck::toJson({"乙", "", "", "", "", "", "", ""}));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(nlohmann::json::parse(r.body).value("id", std::int64_t{0}), kMaxReportId + 1);
  // The store refuses such ids itself too, whoever hands them over.
  ImportedReport report{kMaxReportId + 5, std::get<NewReport>(pipeline_.accept(netcheck::toJson({}), 1, "x"))};
  EXPECT_THROW(store_->importReports({report}), std::runtime_error);
}

// length bytes of 'x' and a newline, made as they are read.
class LongLine : public std::streambuf {
 public:
  explicit LongLine(std::size_t length) : left_(length), chunk_(1 << 16, 'x') {}

 protected:
  int_type underflow() override {
    if (left_ == 0) {
      if (newline_) return traits_type::eof();
      newline_ = true;
      setg(&end_, &end_, &end_ + 1);
      return '\n';
    }
    const std::size_t n = std::min(left_, chunk_.size());
    left_ -= n;
    setg(chunk_.data(), chunk_.data(), chunk_.data() + n);
    return 'x';
  }

 private:
  std::size_t left_;
  std::string chunk_;
  char end_ = '\n';
  bool newline_ = false;
};

TEST_F(Pipeline, ImportRefusesALineLongerThanAnyReportCanMakeAndReadsOn) {
  // Longer than the limit by far: refused as it streams past, and the lines
  // around it are read as usual.
  LongLine longLine(64 << 20);
  std::istream huge(&longLine);
  std::stringstream file;
  file << exportLine(1) << "\n" << huge.rdbuf() << exportLine(2) << "\n";
  // Just over and just under the limit.
  const std::size_t max = maxImportLineBytes(kBodyLimit);
  const std::string under = lineWith(4, "{" + std::string(max - lineWith(4, "{}").size(), ' ') + "}");
  ASSERT_EQ(under.size(), max);
  file << under << "\n" << under << " \n";
  const auto [summary, errors] = import(file);
  EXPECT_EQ(summary.lines, 5u);
  EXPECT_EQ(summary.written, 2u);
  EXPECT_EQ(summary.refused, 3u);
  const std::string tooLong = ": the line is longer than " + std::to_string(max) + " bytes";
  EXPECT_NE(errors.find("f.jsonl:2" + tooLong), std::string::npos) << errors;
  EXPECT_NE(errors.find("f.jsonl:4: the raw body is not a valid report: the report is larger"), std::string::npos) << errors;
  EXPECT_NE(errors.find("f.jsonl:5" + tooLong), std::string::npos) << errors;
}

}  // namespace
}  // namespace collector
