#pragma once
// Merged school names: the administrator says "北大" is 北京大学, and the
// dashboard counts the reports typed as 北大 under 北京大学 from then on.
// An alias maps one school key (see schoolKey) to another and is applied
// when reading; stored reports are never changed, so removing the alias
// undoes the merge. There are no chains: a name merged into another cannot
// itself take in names, so each alias can be removed on its own.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "store/store.h"

namespace collector {

// The school key a report counts under: its own, or the one it is merged
// into. An SQL expression over the reports table as r.
inline constexpr const char* kEffectiveSchoolKey =
    "COALESCE((SELECT sa.school_key FROM school_aliases sa WHERE sa.alias_key = r.school_key), r.school_key)";

struct SchoolAlias {
  std::string aliasKey;
  std::string schoolKey;
  std::int64_t createdAtMs = 0;
};

// Names as typed longer than this are refused: no school is called that.
inline constexpr std::size_t kMaxAliasInputBytes = 1024;

struct AliasRefusal {
  unsigned status = 400;
  std::string message;  // Chinese, for the dashboard
};

std::vector<SchoolAlias> listAliases(Store& store);
// Merges the name alias into the school school (both as typed or as keys).
// Merging a name that is already merged moves it; merging into a name that
// is itself merged goes to the school that one is merged into.
std::variant<SchoolAlias, AliasRefusal> addAlias(Store& store, const std::string& alias, const std::string& school,
                                                 std::int64_t nowMs);
// Undoes a merge; false when the name was not merged.
std::variant<bool, AliasRefusal> removeAlias(Store& store, const std::string& alias);

}  // namespace collector
