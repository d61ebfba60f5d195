#pragma once
// One line of JSON per request on stderr.
#include <chrono>
#include <cstdint>

#include "http/message.h"

namespace collector {

// The path is logged, the query and the body never are: reports are the
// students' data, not the log's.
//
// The line is written by a thread of its own, in the order the requests
// were answered, about 10 ms later at most: the threads that answer
// requests only add it to what that thread writes next. Should stderr
// stop taking lines, they wait for it once a megabyte is held, as they
// would for a write.
void logRequest(const Request& request, unsigned status, std::chrono::steady_clock::time_point started,
                std::int64_t reportId);

// Writes every line logged so far before it returns (the server's run
// ends with it).
void flushRequestLog();

}  // namespace collector
