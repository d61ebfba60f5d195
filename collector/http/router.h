#pragma once
// Routing in one place: every request the network code reads comes here once
// its header is in, and the router says what happens next.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "dashboard/routes.h"
#include "http/message.h"
#include "ingest/api.h"

namespace collector {

class Router {
 public:
  Router(Api& api, Dashboard& dashboard) : api_(api), dashboard_(dashboard) {}

  struct Plan {
    enum class Next {
      answer,    // send `answer` now
      readBody,  // read the body, then call onBody
      offThread  // call handle() away from the network threads: it may wait on the store
    };
    Next next = Next::answer;
    Response answer;
  };

  Plan onHeader(const Request& request, std::optional<std::uint64_t> contentLength) {
    if (!Api::serves(request.path())) return {Plan::Next::offThread, {}};
    if (auto answer = api_.onHeader(request, contentLength)) return {Plan::Next::answer, std::move(*answer)};
    return {Plan::Next::readBody, {}};
  }

  void onBody(const Request& request, std::string body, std::function<void(Response)> respond) {
    api_.onBody(request, std::move(body), std::move(respond));
  }

  Response handle(const Request& request) { return dashboard_.handle(request); }

 private:
  Api& api_;
  Dashboard& dashboard_;
};

}  // namespace collector
