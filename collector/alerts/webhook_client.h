#pragma once
// One POST of a JSON body to a webhook, over TLS (the system's trust store,
// or SSL_CERT_FILE / SSL_CERT_DIR when set) or plain HTTP, within a time
// limit for the whole exchange: name lookup, connect, handshake, request and
// answer.
#include <chrono>
#include <string>

#include "alerts/messages.h"

namespace collector {

struct PostResult {
  unsigned status = 0;  // 0: no answer
  std::string body;     // the first 64 KiB
  std::string error;    // why there was no answer; never the URL
};

PostResult postJson(const WebhookTarget& target, const std::string& body, std::chrono::milliseconds limit);

}  // namespace collector
