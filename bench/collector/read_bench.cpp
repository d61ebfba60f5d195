// The dashboard's reads at scale: fills a store with COUNT generated reports
// (several hundred schools, four carriers, some failed lookups, three weeks of
// arrivals) through the store's import path, then times every view the
// dashboard offers, as its routes call them.
//   collector_read_bench DATABASE COUNT [fill]
// A store that already holds reports is not filled again; with "fill" the
// run ends once the store is filled.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "carrier_prefixes.h"
#include "ingest/pipeline.h"
#include "alerts/detector.h"
#include "dashboard/queries.h"
#include "report.h"
#include "store/store.h"

namespace {

using namespace collector;

constexpr std::int64_t kDay = 86'400'000;
constexpr int kSchools = 400;

std::string schoolName(int n) { return "第" + std::to_string(n) + "中学"; }

// About the size of a real report: four adapters and a long route table.
std::string routesText(std::mt19937& rng) {
  std::string out;
  while (out.size() < 3500)
    out += "10." + std::to_string(rng() % 250) + ".0.0        255.255.0.0     10.20.30.1      10.20.30.40     " +
           std::to_string(rng() % 90) + "\r\n";
  return out;
}

NewReport generated(std::mt19937& rng, std::int64_t receivedAt, const ReportPipeline& pipeline) {
  static const char* const carriers[] = {"166.111.0.61 (教育网)", "221.0.0.130 (联通)", "218.0.0.189 (电信)",
                                         "112.0.0.139 (移动)"};
  // Schools of very different sizes, as in a real survey.
  const int school = static_cast<int>(std::min<std::uint32_t>(rng() % kSchools, rng() % kSchools));
  std::string c4;
  if (rng() % 100 < 7) {
    c4 = "解析失败: lookup probe.example.test on 10.0.0.1:53: i/o timeout";
  } else {
    const int answers = 1 + static_cast<int>(rng() % 3);
    for (int a = 0; a < answers; ++a) c4 += (a ? ", " : "") + std::string(carriers[(school + a + rng() % 2) % 4]);
  }
  const netcheck::ClientData data{schoolName(school),
                                  "10.20." + std::to_string(rng() % 250) + "." + std::to_string(rng() % 250),
                                  "203.0." + std::to_string(school % 250) + "." + std::to_string(rng() % 4),
                                  rng() % 5 ? "10.0.0.1, 114.114.114.114" : "223.5.5.5, 10.0.0.1",
                                  "名称: 以太网\n  IPv4: 10.20.30.40\n  DNS: 10.0.0.1, 114.114.114.114\n名称: WLAN\n"
                                  "  IPv4: 192.168.1.23\n  DNS: 192.168.1.1\n",
                                  routesText(rng),
                                  "以太网 (10.20.30.40)",
                                  c4};
  return std::get<NewReport>(pipeline.accept(netcheck::toJson(data), receivedAt, "198.51.100." + std::to_string(rng() % 250)));
}

// Through the import's batch path (what `netcheck-collector import` runs):
// large transactions, rollups included, ids 1 to count.
void fill(Store& store, const ReportPipeline& pipeline, std::int64_t count, std::int64_t end) {
  std::mt19937 rng(20261215);
  const std::int64_t span = 21 * kDay;
  const std::int64_t chunk = 10'000;  // held at once, so memory stays small
  for (std::int64_t done = 0; done < count;) {
    const std::int64_t n = std::min(chunk, count - done);
    std::vector<ImportedReport> reports;
    reports.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i)
      reports.push_back({done + i + 1, generated(rng, end - span + (done + i) * span / count, pipeline)});
    if (store.importReports(std::move(reports)) != static_cast<std::size_t>(n))
      throw std::runtime_error("the store refused reports while filling");
    done += n;
    if (done % 200'000 == 0) std::cerr << "  " << done << " reports stored\n";
  }
}

struct Timing {
  double median = 0, worst = 0;
};

// The first call prepares the statements; it is not counted.
Timing timed(const std::function<void()>& view, int runs = 7) {
  view();
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto began = std::chrono::steady_clock::now();
    view();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "fill")) {
    std::cerr << "usage: collector_read_bench DATABASE COUNT [fill]\n";
    return 2;
  }
  try {
    const std::int64_t count = std::stoll(argv[2]);
    // The four carriers a quarter of the schools' public addresses each, so
    // the egress verdicts are a real mix.
    auto prefixes = std::make_shared<netcheck::CarrierPrefixes>();
    for (std::size_t carrier = 0; carrier < netcheck::kCarrierLists.size(); ++carrier)
      prefixes->addList(carrier, "203.0." + std::to_string(carrier * 64) + ".0/18\n", "bench");
    const ReportPipeline pipeline(prefixes);
    auto store = openStore({argv[1], true, 4096});
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    if (countReports(*store, {}, ReadPath::reports) == 0) {
      const auto began = std::chrono::steady_clock::now();
      fill(*store, pipeline, count, now);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      std::cerr << "filled " << count << " reports in " << s << " s (" << static_cast<long>(count / s)
                << " reports/s)\n";
    }
    if (argc == 4) {
      store->close();
      return 0;
    }
    const std::int64_t stored = countReports(*store, {}, ReadPath::reports);
    std::int64_t newest = 0;
    store->query("SELECT MAX(id) FROM reports", {}, [&](const SqlRow& r) { newest = std::stoll(r[0]); });

    // What the browser in UTC+8 sends for "the last seven days".
    const std::int64_t localMidnight = (now + 8 * 3'600'000) / kDay * kDay - 8 * 3'600'000;
    ReportFilter week;
    week.fromMs = localMidnight - 6 * kDay;
    week.toMs = localMidnight + kDay;
    ReportFilter carrier;
    carrier.carrier = "移动";
    ReportFilter school;  // a small school: its reports are far apart in the id order
    school.school = schoolName(kSchools - 3);
    ReportFilter big;
    big.school = schoolName(2);
    ReportFilter failed;
    failed.probeFailed = true;

    struct View {
      std::string name;
      std::function<void()> run;
    };
    const auto list = [&](const ReportFilter& f, PageKey key) {
      return [&store, f, key] { listReports(*store, f, key, 50); };
    };
    // Deep pages: the page that starts 250,000 ids (a quarter) below the newest.
    const PageKey deep{newest - newest / 4, std::nullopt};
    const std::vector<View> views = {
        {"overview (`/dashboard/api/overview?tz=480`)", [&] { overview(*store, {}, 480); }},
        // The schools table with its mismatch-share column, as the route reads it.
        {"schools (`/dashboard/api/schools`)",
         [&] {
           egressCountsBySchool(*store, {});
           schools(*store, {});
         }},
        {"report list, first page + total", list({}, {})},
        {"report list, a page a quarter of the way down", list({}, deep)},
        {"report list, carrier 移动, first page + total", list(carrier, {})},
        {"report list, carrier 移动, deep page + total", list(carrier, deep)},
        {"report list, failed probes, first page + total", list(failed, {})},
        {"per-school list, a large school, first page + total", list(big, {})},
        {"per-school list, a small school, first page + total", list(school, {})},
        {"per-school list, a small school, deep page + total", list(school, deep)},
        {"report list, last 7 local days, first page + total", list(week, {})},
        {"report list, last 7 local days + carrier 移动 + school, first page + total",
         [&] {
           ReportFilter f = week;
           f.carrier = "移动";
           f.school = big.school;
           listReports(*store, f, {}, 50);
         }},
        {"overview filtered by name (`?school=第1`, 111 schools)",
         [&] {
           ReportFilter f;
           f.school = "第1";
           overview(*store, f, 480);
         }},
        {"schools filtered by name (`?school=第1`)",
         [&] {
           ReportFilter f;
           f.school = "第1";
           egressCountsBySchool(*store, f);
           schools(*store, f);
         }},
        {"one report (`/dashboard/api/report`)", [&] { reportById(*store, newest / 2); }},
        // The survey views, as their routes call them: every school, no time range.
        {"出口一致性 (`/dashboard/api/egress`)",
         [&] {
           egressView(*store, {});
           egressBySchool(*store, {});
         }},
        {"解析服务器 (`/dashboard/api/resolvers`)", [&] { resolverRows(*store, {}); }},
        {"失败原因 (`/dashboard/api/failures?tz=480`)", [&] { failureView(*store, {}, 480); }},
        {"趋势 (`/dashboard/api/trend?tz=480`)", [&] { trendView(*store, {}, 480); }},
        // What the alert monitor reads every --alert-check-seconds.
        {"change check (every school and probe server, default windows)",
         [&] { measureChanges(*store, AlertSettings{}, now); }},
    };
    std::printf("%s, %lld reports\n\n| view | median ms | worst ms |\n|---|---|---|\n", store->describe().c_str(),
                static_cast<long long>(stored));
    for (const auto& v : views) {
      const Timing t = timed(v.run);
      std::printf("| %s | %.1f | %.1f |\n", v.name.c_str(), t.median, t.worst);
      std::fflush(stdout);
    }
    store->close();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "collector_read_bench: " << e.what() << "\n";
    return 1;
  }
}
