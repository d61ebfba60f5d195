#pragma once
// Which school names a filter selects and what each school key is shown as.
// The rollups keep schools by the name as typed. Names are few (one per way
// a school was typed), so which names a filter's school terms select, and the
// school key each name counts under once merges are applied, are worked out
// here from the list of names, and the rollups are then read by exact names.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dashboard/filters.h"

namespace collector {

class SchoolGroups {
 public:
  explicit SchoolGroups(Store& store);

  // The names the filter's school terms select (as whereOf does over the
  // reports); nothing when it has none.
  std::optional<std::vector<std::string>> matching(const ReportFilter& f) const;
  // The school keys of names, each once.
  std::vector<std::string> keysOf(const std::vector<std::string>& names) const;
  // The key a name counts under, merges applied.
  std::string effectiveOf(const std::string& name) const;
  // Whether a name is typed under the key it counts under (not merged in).
  bool ownKey(const std::string& name) const;

 private:
  struct Name {
    std::string key;
    std::string effective;
  };
  std::map<std::string, Name> names_;
};

// The school names a filter's school terms select, and their keys, worked
// out once per request and shared by the page and the count; a filter
// without school terms reads no names at all.
class FilterNames {
 public:
  FilterNames(Store& store, const ReportFilter& f);
  // Nothing when the filter has no school terms.
  const std::optional<std::vector<std::string>>& names() const { return names_; }
  const std::vector<std::string>& keys() const { return keys_; }

 private:
  std::optional<std::vector<std::string>> names_;
  std::vector<std::string> keys_;
};

struct SchoolNames {
  std::string shown;
  std::vector<std::pair<std::string, std::int64_t>> typed;  // most reports first
};

// (typed under its own key, reports, name) by school key.
using NamesSeen = std::map<std::string, std::vector<std::tuple<bool, std::int64_t, std::string>>>;

// The name to show for each school key, from the names typed for it with
// their reports: a name of the key itself before a merged one, then the
// most reports, then the first in byte order, so the choice does not change
// between reads.
std::map<std::string, SchoolNames> namesShown(NamesSeen seen);

// The names shown under a filter that the rollups answer.
std::map<std::string, SchoolNames> namesRolledUp(Store& store, const SchoolGroups& groups, const ReportFilter& filter,
                                                 Span span, const std::optional<std::vector<std::string>>& names);

// The names typed for each school key under the filter, counted over the reports.
std::map<std::string, SchoolNames> schoolNames(Store& store, const ReportFilter& filter);

// Group key -> the name shown for it (as the schools table shows it) and
// the group's report count.
std::map<std::string, std::pair<std::string, std::int64_t>> groupNames(std::map<std::string, SchoolNames> shown);

}  // namespace collector
