#include "dashboard/select.h"

namespace collector {

std::string Select::bind(SqlValue value) {
  values_.push_back(std::move(value));
  return dialect() == Dialect::sqlite ? "?" : "$" + std::to_string(values_.size());
}

void Select::rows(const std::string& sql, const std::function<void(const SqlRow&)>& row) {
  store_.query(sql, values_, row);
}

std::int64_t Select::number(const std::string& sql) {
  std::int64_t out = 0;
  rows(sql, [&](const SqlRow& row) { out = toInt(row[0]); });
  return out;
}

std::string inList(const std::vector<std::string>& items, Select& s) {
  std::string list;
  for (const auto& item : items) list += (list.empty() ? "" : ", ") + s.bind(item);
  return "(" + list + ")";
}

}  // namespace collector
