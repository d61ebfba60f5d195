#pragma once
// Which handler serves which path: the agent's endpoints (/api/) read their
// body on the network threads and answer once the store has the report;
// everything else is the dashboard's and may block on the store, so it runs
// off the network threads.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "dashboard/routes.h"
#include "http/handler.h"
#include "ingest/api.h"

namespace collector {

class Router : public Handler {
 public:
  Router(Api& api, Dashboard& dashboard) : api_(api), dashboard_(dashboard) {}

  Plan onHeader(const Request& request, std::optional<std::uint64_t> contentLength) override {
    if (!Api::serves(request.path())) return {Plan::Next::offThread, {}};
    if (auto answer = api_.onHeader(request, contentLength)) return {Plan::Next::answer, std::move(*answer)};
    return {Plan::Next::readBody, {}};
  }

  void onBody(const Request& request, std::string body, Send send) override {
    api_.onBody(request, std::move(body), std::move(send));
  }

  Response handle(const Request& request) override {
    try {
      return dashboard_.handle(request);
    } catch (const std::exception&) {
      return jsonError(503, "the store cannot be read now");
    }
  }

 private:
  Api& api_;
  Dashboard& dashboard_;
};

}  // namespace collector
