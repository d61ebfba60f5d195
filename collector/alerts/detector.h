#pragma once
// Change detection over the rollups: for each school (by its merged school
// key) and, where a school probes through more than one server, each (school,
// probe server), the recent window is compared with the baseline before it.
// Three figures: the share of reports whose DNS leaves through another
// carrier than the traffic, the share of failed probes, and which carrier
// leads the answers. Reading only tallies keeps a check to a few rows per
// school and hour, whatever the number of reports.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"

namespace collector {

struct AlertSettings {
  std::int64_t checkSeconds = 300;
  std::int64_t windowHours = 24;
  std::int64_t baselineDays = 7;
  std::int64_t minReports = 20;      // in the recent window; the baseline needs as many
  std::int64_t thresholdPoints = 20;  // percentage points
};

// The kinds of change, as stored and sent.
inline constexpr const char* kKindMismatch = "mismatch";
inline constexpr const char* kKindFailure = "failure";
inline constexpr const char* kKindCarrier = "carrier";

// One figure of one scope in both windows.
struct Finding {
  std::string schoolKey;
  std::string school;       // the name most of the group's reports were typed as
  std::string probeServer;  // empty: the school as a whole
  std::string kind;
  // A share as text ("0.8125"), or for the carrier kind "LABEL|SHARE".
  std::string before;
  std::string after;
  std::int64_t beforeReports = 0;
  std::int64_t afterReports = 0;
  bool recentEnough = false;  // the recent window has the minimum of reports
  bool enough = false;        // both windows have it
  bool moved = false;   // enough, and the figure moved by the threshold
  // Unix ms: the baseline [baselineFrom, baselineTo) and the recent window
  // [windowFrom, windowTo).
  std::int64_t baselineFrom = 0;
  std::int64_t baselineTo = 0;
  std::int64_t windowFrom = 0;
  std::int64_t windowTo = 0;

  // kind, school key and server: what a raised change is known by.
  std::string key() const;
};

// Every figure of every scope that had reports in either window.
std::vector<Finding> measureChanges(Store& store, const AlertSettings& settings, std::int64_t nowMs);

// Whether a raised change's figure is back where it was before (its stored
// `before`): a share within half the threshold of it, or the carrier that
// led then leading again. Half, so a figure hovering at the threshold does
// not raise and recover on alternate checks.
bool hasRecovered(const Finding& now, const std::string& raisedBefore, std::int64_t thresholdPoints);

// "LABEL|SHARE" apart; a share alone has an empty label.
struct FigureValue {
  std::string carrier;
  double share = 0;
};
FigureValue figureValue(const std::string& text);

}  // namespace collector
