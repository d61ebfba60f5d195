#include "dashboard/aliases.h"

#include "dashboard/name_check.h"
#include "ingest/school_name.h"

namespace collector {
namespace {

std::string placeholder(Dialect dialect, int n) {
  if (dialect == Dialect::sqlite) return "?";
  std::string p(1, '$');  // appended, not "$" + ...: GCC 12 warns falsely on that at -O2
  return p += std::to_string(n);
}

// The key of a name the administrator typed, or why it cannot be one.
std::variant<std::string, AliasRefusal> keyOf(const std::string& typed, const char* what) {
  if (typed.size() > kMaxAliasInputBytes) return AliasRefusal{400, std::string(what) + "过长"};
  if (const auto why = nameRefusal(typed)) return AliasRefusal{400, std::string(what) + *why};
  std::string key = schoolKey(typed);
  if (key.empty()) return AliasRefusal{400, std::string(what) + "为空"};
  return key;
}

std::optional<std::string> targetOf(Store& store, const std::string& aliasKey) {
  std::optional<std::string> out;
  store.query("SELECT school_key FROM school_aliases WHERE alias_key = " + placeholder(store.dialect(), 1), {aliasKey},
              [&](const SqlRow& row) { out = row[0]; });
  return out;
}

}  // namespace

std::vector<SchoolAlias> listAliases(Store& store) {
  std::vector<SchoolAlias> out;
  store.query("SELECT alias_key, school_key, created_at FROM school_aliases ORDER BY school_key, alias_key", {},
              [&](const SqlRow& row) { out.push_back({row[0], row[1], row[2].empty() ? 0 : std::stoll(row[2])}); });
  return out;
}

std::variant<SchoolAlias, AliasRefusal> addAlias(Store& store, const std::string& alias, const std::string& school,
                                                 std::int64_t nowMs) {
  auto aliasKey = keyOf(alias, "要并入的名称");
  if (auto* refusal = std::get_if<AliasRefusal>(&aliasKey)) return *refusal;
  auto schoolKeyOrRefusal = keyOf(school, "学校名称");
  if (auto* refusal = std::get_if<AliasRefusal>(&schoolKeyOrRefusal)) return *refusal;
  const std::string& from = std::get<std::string>(aliasKey);
  std::string to = std::get<std::string>(schoolKeyOrRefusal);
  if (from == to) return AliasRefusal{400, "不能把一个学校并入它自己"};
  if (auto further = targetOf(store, to)) to = *further;
  if (from == to) return AliasRefusal{400, "“" + from + "”已经并入这个学校"};
  const Dialect d = store.dialect();
  bool takesIn = false;
  store.query("SELECT 1 FROM school_aliases WHERE school_key = " + placeholder(d, 1), {from},
              [&](const SqlRow&) { takesIn = true; });
  if (takesIn) return AliasRefusal{409, "已有其他名称并入“" + from + "”，请先撤销那些合并"};
  store.execute("INSERT INTO school_aliases (alias_key, school_key, created_at) VALUES (" + placeholder(d, 1) + ", " +
                    placeholder(d, 2) + ", " + placeholder(d, 3) +
                    ") ON CONFLICT (alias_key) DO UPDATE SET school_key = excluded.school_key,"
                    " created_at = excluded.created_at",
                {from, to, nowMs});
  return SchoolAlias{from, to, nowMs};
}

std::variant<bool, AliasRefusal> removeAlias(Store& store, const std::string& alias) {
  auto aliasKey = keyOf(alias, "名称");
  if (auto* refusal = std::get_if<AliasRefusal>(&aliasKey)) return *refusal;
  return store.execute("DELETE FROM school_aliases WHERE alias_key = " + placeholder(store.dialect(), 1),
                       {std::get<std::string>(aliasKey)}) > 0;
}

}  // namespace collector
