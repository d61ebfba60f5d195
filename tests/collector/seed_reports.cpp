// Fills a collector database with COUNT made-up reports of about 600 bytes,
// through the store's own write path, for the export memory test.
//   collector_seed DATABASE COUNT
#include <future>
#include <iostream>

#include "report.h"
#include "ingest/pipeline.h"
#include "store/store.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: collector_seed DATABASE COUNT\n";
    return 2;
  }
  try {
    const long count = std::stol(argv[2]);
    auto store = collector::openStore({argv[1], true, 1024});
    const collector::ReportPipeline pipeline;
    std::promise<void> allDone;
    std::atomic<long> left = count;
    std::atomic<long> failed = 0;
    for (long i = 0; i < count; ++i) {
      const netcheck::ClientData data{"学校" + std::to_string(i % 50), "10.0.0.5", "203.0.113." + std::to_string(i % 200),
                                      "10.0.0.1, 114.114.114.114", "以太网: 10.0.0.5/24 DNS 10.0.0.1",
                                      std::string(300, 'r'), "以太网 (10.0.0.5)",
                                      "166.111.0.61 (教育网), 221.0.0.130 (联通)"};
      std::string body = netcheck::toJson(data);
      auto report = std::get<collector::NewReport>(pipeline.accept(std::move(body), 1767225600000 + i, "127.0.0.1"));
      store->add(std::move(report),
                 [&](std::optional<std::int64_t> id) {
                   if (!id) ++failed;
                   if (--left == 0) allDone.set_value();
                 });
    }
    if (count > 0) allDone.get_future().wait();
    store->close();
    return failed == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "collector_seed: " << e.what() << "\n";
    return 2;
  }
}
