// Reads a collector database and checks each stored report against the
// agent's own encoder: the raw body must be exactly what toJson writes for the
// decoded members, which is what the agent sent. Prints one line per report:
// id, school, public_ip and client address, tab-separated.
//   collector_store_check DATABASE
#include <cstdio>
#include <iostream>

#include "report.h"
#include "store/store.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: collector_store_check DATABASE\n";
    return 2;
  }
  try {
    auto store = collector::openStore({argv[1], true, 1});
    int mismatches = 0;
    std::int64_t after = 0;
    for (;;) {
      const auto batch = store->reportsAfter(after, 1000);
      if (batch.empty()) break;
      for (const auto& r : batch) {
        const auto& v = r.values;
        const netcheck::ClientData data{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
        if (netcheck::toJson(data) != r.rawBody) {
          std::cerr << "report " << r.id << ": the raw body differs from the agent's encoding of its members\n";
          ++mismatches;
        }
        std::cout << r.id << '\t' << v[0] << '\t' << v[2] << '\t' << r.clientAddress << '\n';
        after = r.id;
      }
    }
    store->close();
    return mismatches == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "collector_store_check: " << e.what() << "\n";
    return 2;
  }
}
