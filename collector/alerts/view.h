#pragma once
// The 变化提醒 view's data: the changes raised and recovered, newest first,
// each with its link to the school's 趋势 and the state of its messages.
#include <cstdint>
#include <string>

#include "store/store.h"

namespace collector {

// {"changes":[{"id", "kind", "school_key", "school", "probe_server",
//   "before", "after", "before_reports", "after_reports", "baseline_from",
//   "baseline_to", "window_from", "window_to", "raised_at", "recovered_at", "recovered",
//   "trend" (the view's hash: #/trend?...), "deliveries":[{"event",
//   "target" (format and host only), "state", "attempts", "last_error",
//   "updated_at"}]}]}, at most limit changes.
std::string alertsJson(Store& store, std::int64_t limit);

}  // namespace collector
