#pragma once
// One line of JSON per request on stderr.
#include <chrono>
#include <cstdint>

#include "http/message.h"

namespace collector {

// The path is logged, the query and the body never are: reports are the
// students' data, not the log's.
void logRequest(const Request& request, unsigned status, std::chrono::steady_clock::time_point started,
                std::int64_t reportId);

}  // namespace collector
