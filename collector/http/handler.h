#pragma once
// What the listener serves. A session reads a request's header and asks the
// one handler what comes next: an answer now, the body read and handed over
// with a send function, or the work done off the network threads. Reading,
// limits, framing and writing stay with the session.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "http/message.h"

namespace collector {

class Handler {
 public:
  // Takes the request's answer; call it exactly once, from any thread.
  using Send = std::function<void(Response)>;

  struct Plan {
    enum class Next {
      answer,    // send `answer` now
      readBody,  // read the body, then call onBody
      offThread  // call handle() on the server's worker threads: it may block
    };
    Next next = Next::answer;
    Response answer;
  };

  virtual ~Handler() = default;

  // On a network thread, once the header is in; must not block. An answer
  // given while a body is still unread closes the connection after it, as
  // that body would otherwise be taken for the next request.
  virtual Plan onHeader(const Request& request, std::optional<std::uint64_t> contentLength) = 0;

  // The whole body of a request planned with readBody.
  virtual void onBody(const Request& request, std::string body, Send send) = 0;

  // A request planned with offThread, on a worker thread. A Response with a
  // stream has its producer called on the worker threads too.
  virtual Response handle(const Request& request) = 0;
};

}  // namespace collector
