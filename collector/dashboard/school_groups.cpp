#include "dashboard/school_groups.h"

#include <algorithm>

#include "dashboard/aliases.h"
#include "ingest/school_name.h"

namespace collector {

SchoolGroups::SchoolGroups(Store& store) {
  std::map<std::string, std::string> merged;
  Select(store).rows("SELECT alias_key, school_key FROM school_aliases",
                     [&](const SqlRow& row) { merged[row[0]] = row[1]; });
  Select(store).rows("SELECT DISTINCT t.school FROM rollup_school_totals t", [&](const SqlRow& row) {
    Name& n = names_[row[0]];
    n.key = schoolKey(row[0]);
    const auto it = merged.find(n.key);
    n.effective = it == merged.end() ? n.key : it->second;
  });
}

std::optional<std::vector<std::string>> SchoolGroups::matching(const ReportFilter& f) const {
  if (f.school.empty() && f.schoolKey.empty()) return std::nullopt;
  const std::string needle = schoolKey(f.school);
  std::vector<std::string> out;
  for (const auto& [name, n] : names_) {
    if (!f.school.empty() && n.key.find(needle) == std::string::npos && n.effective.find(needle) == std::string::npos)
      continue;
    if (!f.schoolKey.empty() && n.effective != f.schoolKey) continue;
    out.push_back(name);
  }
  return out;
}

std::vector<std::string> SchoolGroups::keysOf(const std::vector<std::string>& names) const {
  std::vector<std::string> out;
  for (const auto& name : names) {
    const auto it = names_.find(name);
    out.push_back(it == names_.end() ? schoolKey(name) : it->second.key);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string SchoolGroups::effectiveOf(const std::string& name) const {
  const auto it = names_.find(name);
  return it == names_.end() ? schoolKey(name) : it->second.effective;
}

bool SchoolGroups::ownKey(const std::string& name) const {
  const auto it = names_.find(name);
  return it == names_.end() || it->second.key == it->second.effective;
}

FilterNames::FilterNames(Store& store, const ReportFilter& f) {
  if (f.school.empty() && f.schoolKey.empty()) return;
  const SchoolGroups groups(store);
  names_ = groups.matching(f);
  keys_ = groups.keysOf(*names_);
}

std::map<std::string, SchoolNames> namesShown(NamesSeen seen) {
  std::map<std::string, SchoolNames> out;
  for (auto& [key, names] : seen) {
    std::sort(names.begin(), names.end(), [](const auto& x, const auto& y) {
      if (std::get<1>(x) != std::get<1>(y)) return std::get<1>(x) > std::get<1>(y);
      return std::get<2>(x) < std::get<2>(y);
    });
    SchoolNames& entry = out[key];
    const auto shown = std::find_if(names.begin(), names.end(), [](const auto& n) { return std::get<0>(n); });
    entry.shown = std::get<2>(shown != names.end() ? *shown : names.front());
    for (const auto& n : names) entry.typed.emplace_back(std::get<2>(n), std::get<1>(n));
  }
  return out;
}

std::map<std::string, SchoolNames> namesRolledUp(Store& store, const SchoolGroups& groups, const ReportFilter& filter,
                                                 Span span, const std::optional<std::vector<std::string>>& names) {
  NamesSeen seen;
  Select s(store);
  const std::string where = rollupWhere(filter, s, span, names);
  s.rows(std::string("SELECT t.school, SUM(t.reports) FROM ") +
             tableFor(span, "rollup_schools", "rollup_school_totals") + " t" + where + " GROUP BY t.school",
         [&](const SqlRow& row) {
           seen[groups.effectiveOf(row[0])].emplace_back(groups.ownKey(row[0]), toInt(row[1]), row[0]);
         });
  return namesShown(std::move(seen));
}

std::map<std::string, SchoolNames> schoolNames(Store& store, const ReportFilter& filter) {
  NamesSeen seen;
  Select s(store);
  const std::string where = whereOf(filter, s);
  s.rows(std::string("SELECT ") + kEffectiveSchoolKey + " AS skey, r.school_key, r.school, COUNT(*) FROM reports r" +
             where + " GROUP BY skey, r.school_key, r.school",
         [&](const SqlRow& row) { seen[row[0]].emplace_back(row[1] == row[0], toInt(row[3]), row[2]); });
  return namesShown(std::move(seen));
}

std::map<std::string, std::pair<std::string, std::int64_t>> groupNames(std::map<std::string, SchoolNames> shown) {
  std::map<std::string, std::pair<std::string, std::int64_t>> out;
  for (auto& [key, names] : shown) {
    std::int64_t total = 0;
    for (const auto& typed : names.typed) total += typed.second;
    out[key] = {std::move(names.shown), total};
  }
  return out;
}

}  // namespace collector
