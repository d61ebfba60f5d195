#pragma once
// One read statement of the dashboard's. Its SQL is put together from our own
// fixed fragments; every value a user typed goes in through bind(), which
// keeps the value and hands back the placeholder to write in its place
// (SQLite "?", PostgreSQL "$n"). Values are bound in the order their
// placeholders stand in the text: a fragment that binds is built in a
// statement of its own before the text after it, since the operands of +
// have no fixed order of evaluation.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/store.h"

namespace collector {

class Select {
 public:
  explicit Select(Store& store) : store_(store) {}
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  std::string bind(SqlValue value);
  Dialect dialect() const { return store_.dialect(); }
  // Runs sql with the values bound so far, calling row for each result row.
  void rows(const std::string& sql, const std::function<void(const SqlRow&)>& row);
  // The first column of the last result row as a number; 0 when there is no
  // row or the value is NULL.
  std::int64_t number(const std::string& sql);

 private:
  Store& store_;
  std::vector<SqlValue> values_;
};

// A number column as text (NULL reads as the empty text, and as 0 here).
inline std::int64_t toInt(const std::string& text) { return text.empty() ? 0 : std::stoll(text); }

// "(p1, p2, ...)" with each item bound.
std::string inList(const std::vector<std::string>& items, Select& s);

// Ready for one more term: " WHERE " after nothing, else where + " AND ".
inline std::string andOrWhere(const std::string& where) { return where.empty() ? " WHERE " : where + " AND "; }

}  // namespace collector
