#include "store/rollups.h"

#include "store/report_row.h"

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <tuple>
#include <type_traits>

namespace collector {
namespace {

// What a key column holds.
enum class Part {
  quarter, hour, day, school, outcome, carrier, publicIp, configuredDns,
  publicCarrier, egressMatch, probeServer, probeDetail
};

struct Column {
  const char* name;
  Part part;
};

// A rollup table: its key columns, whether it counts per answer label, and
// whether it keeps the latest receive time.
struct Table {
  const char* name;
  std::vector<Column> keys;
  bool perCarrier = false;  // adds an `answers` sum; `reports` counts reports with such an answer
  bool latest = false;      // last_received_at
  RollupStep step = 1;
};

const std::vector<Table>& tables() {
  static const Column quarter{"quarter", Part::quarter}, hour{"hour", Part::hour}, day{"day", Part::day},
      school{"school", Part::school}, outcome{"probe_outcome", Part::outcome}, carrier{"carrier", Part::carrier},
      publicIp{"public_ip", Part::publicIp}, dns{"configured_dns", Part::configuredDns},
      publicCarrier{"public_carrier", Part::publicCarrier}, egress{"egress_match", Part::egressMatch},
      server{"probe_server", Part::probeServer}, detail{"probe_detail", Part::probeDetail};
  static const std::vector<Table> all = {
      {"rollup_quarters", {quarter, outcome}},
      // The chart under a school filter; the school first, so the rows of a
      // few schools are a few ranges of the key.
      {"rollup_school_hours", {school, hour, outcome}},
      {"rollup_schools", {day, school, outcome}, false, true},
      {"rollup_carriers", {day, school, carrier, outcome}, true},
      {"rollup_public_ips", {day, school, publicIp, outcome}},
      {"rollup_dns", {day, school, dns, outcome}},
      {"rollup_school_totals", {school, outcome}, false, true},
      {"rollup_school_carriers", {school, carrier, outcome}, true},
      {"rollup_school_public_ips", {school, publicIp, outcome}},
      {"rollup_school_dns", {school, dns, outcome}},
      // Whether DNS leaves through the carrier the traffic does: the schools
      // table's column and the egress view, by day and without a time.
      {"rollup_egress", {day, school, publicCarrier, egress, outcome}, false, false, 2},
      {"rollup_egress_answers", {day, school, publicCarrier, carrier, outcome}, true, false, 2},
      {"rollup_school_egress", {school, publicCarrier, egress, outcome}, false, false, 2},
      {"rollup_school_egress_answers", {school, publicCarrier, carrier, outcome}, true, false, 2},
      // The resolvers view (and the failures per school), by UTC day and
      // without a day; the failures and trend charts in the viewer's days,
      // by quarter hour and by hour x school.
      {"rollup_resolvers", {day, school, server, detail}, false, false, 3},
      {"rollup_resolver_answers", {day, school, server, carrier}, true, false, 3},
      {"rollup_school_resolvers", {school, server, detail}, false, false, 3},
      {"rollup_school_resolver_answers", {school, server, carrier}, true, false, 3},
      {"rollup_survey_quarters", {quarter, detail, egress}, false, false, 3},
      {"rollup_carrier_quarters", {quarter, carrier}, true, false, 3},
      {"rollup_school_survey_hours", {school, hour, detail, egress}, false, false, 3},
      {"rollup_school_carrier_hours", {school, hour, carrier}, true, false, 3},
  };
  return all;
}

std::vector<std::string> sumsOf(const Table& t) {
  std::vector<std::string> out{"reports"};
  if (t.perCarrier) out.push_back("answers");
  return out;
}

bool isTime(Part p) { return p == Part::quarter || p == Part::hour || p == Part::day; }

std::int64_t unitOf(Part p) {
  return p == Part::quarter ? kRollupQuarterMs : p == Part::hour ? kRollupHourMs : kRollupDayMs;
}

// Placeholders for rows × width values.
std::string valueRows(Dialect dialect, std::size_t rows, std::size_t width) {
  std::string out;
  int n = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    out += r ? ",(" : "(";
    for (std::size_t c = 0; c < width; ++c) {
      if (c) out += ',';
      out += dialect == Dialect::sqlite ? "?" : "$" + std::to_string(++n);
    }
    out += ')';
  }
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

std::vector<std::string> keyNames(const Table& t) {
  std::vector<std::string> out;
  for (const auto& k : t.keys) out.push_back(k.name);
  return out;
}

// What an upsert into a rollup table writes: its columns (the key, the
// sums, the latest time), and the clause adding the counts to a row that is
// there (the larger-of-two function spelt per dialect).
struct Upsert {
  std::vector<std::string> columns;
  std::string onConflict;
};

Upsert upsertOf(Dialect dialect, const Table& t) {
  Upsert u{keyNames(t), " ON CONFLICT (" + joined(keyNames(t)) + ") DO UPDATE SET "};
  const auto sums = sumsOf(t);
  for (std::size_t i = 0; i < sums.size(); ++i) {
    u.columns.push_back(sums[i]);
    u.onConflict += (i ? ", " : "") + sums[i] + " = " + t.name + "." + sums[i] + " + excluded." + sums[i];
  }
  if (t.latest) {
    u.columns.push_back("last_received_at");
    u.onConflict += std::string(", last_received_at = ") + (dialect == Dialect::sqlite ? "max(" : "GREATEST(") +
                    t.name + ".last_received_at, excluded.last_received_at)";
  }
  return u;
}

// An upsert's text depends only on its table, dialect and row count, and a
// batch needs a few dozen of them: each is spelt out once and kept. (The
// removals' texts, which vary with any row count, are not.)
template <typename Make>
const std::string& keptText(const Table& t, Dialect dialect, std::size_t rows, Make make) {
  static std::mutex mutex;
  static std::map<std::tuple<const Table*, Dialect, std::size_t>, std::string> texts;
  std::lock_guard lock(mutex);
  auto [it, fresh] = texts.try_emplace({&t, dialect, rows});
  if (fresh) it->second = make();
  return it->second;
}

// SQLite: `rows` rows as VALUES (a text per row count, each prepared once).
const std::string& upsertSql(const Table& t, std::size_t rows) {
  return keptText(t, Dialect::sqlite, rows, [&] {
    const auto u = upsertOf(Dialect::sqlite, t);
    return std::string("INSERT INTO ") + t.name + " (" + joined(u.columns) + ") VALUES " +
           valueRows(Dialect::sqlite, rows, u.columns.size()) + u.onConflict;
  });
}

// PostgreSQL: the upsert of any number of rows as one text, the rows as one
// array per column (see arrayValue), taken in the order given (the key
// order, so that collectors sharing a database lock shared rows alike).
const std::string& upsertArraysSql(const Table& t) {
  return keptText(t, Dialect::postgresql, 0, [&] {
    const auto u = upsertOf(Dialect::postgresql, t);
    std::string arrays;
    for (std::size_t i = 0; i < u.columns.size(); ++i) {
      // The key's times and texts, then the sums and the time, all numbers.
      const bool text = i < t.keys.size() && !isTime(t.keys[i].part);
      arrays += (i ? ", $" : "$") + std::to_string(i + 1) + (text ? "::text[]" : "::bigint[]");
    }
    return std::string("INSERT INTO ") + t.name + " (" + joined(u.columns) + ") SELECT " + joined(u.columns) +
           " FROM unnest(" + arrays + ") WITH ORDINALITY AS u (" + joined(u.columns) + ", n) ORDER BY n" +
           u.onConflict;
  });
}

// A column's values as a PostgreSQL array literal: numbers as they are,
// texts quoted. A text stops at a NUL, as every text sent to PostgreSQL does.
std::string arrayValue(const std::vector<SqlValue>& values) {
  std::string out = "{";
  for (const auto& v : values) {
    if (out.size() > 1) out += ',';
    if (const auto* n = std::get_if<std::int64_t>(&v)) {
      out += std::to_string(*n);
      continue;
    }
    const std::string& text = std::get<std::string>(v);
    out += '"';
    for (const char c : std::string_view(text).substr(0, text.find('\0'))) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// Spelled as comparisons with the columns, so PostgreSQL gives the values
// the columns' types.
std::string removeEmptySql(Dialect dialect, const Table& t, std::size_t rows) {
  std::string any;
  int n = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    any += r ? " OR (" : "(";
    for (std::size_t k = 0; k < t.keys.size(); ++k)
      any += std::string(k ? " AND " : "") + t.keys[k].name + " = " +
             (dialect == Dialect::sqlite ? "?" : "$" + std::to_string(++n));
    any += ')';
  }
  return std::string("DELETE FROM ") + t.name + " WHERE reports <= 0 AND (" + any + ")";
}

}  // namespace

// The probe outcome: "failed" for a lookup that failed, "ok" otherwise.
std::string rollupOutcomeOf(const NewReport& report) { return report.fields.probe.failed ? "failed" : "ok"; }
std::string rollupOutcomeSql() { return "CASE WHEN r.probe_failed <> 0 THEN 'failed' ELSE 'ok' END"; }

namespace {

// The texts a client typed become parts of primary keys here, and PostgreSQL
// refuses an index entry over about 2.7 kB: a long text would fail the
// insert of every report in its batch. So they are cut, by characters, the
// same way in C++ and in SQL (substr counts characters in both dialects). A
// school name keeps enough (every character is at least a byte) that the
// school key of the cut name is that of the whole one, which is cut to
// kMaxSchoolKeyBytes; addresses and server lists are far shorter in fact.
constexpr std::size_t kSchoolChars = kMaxSchoolKeyBytes;
constexpr std::size_t kTextChars = 100;

std::string cutChars(const std::string& text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
    if (seen++ == chars) return text.substr(0, i);
  }
  return text;
}

std::string cutSql(const char* column, std::size_t chars) {
  return std::string("substr(") + column + ", 1, " + std::to_string(chars) + ")";
}

}  // namespace

// The school as the report names it.
std::string rollupSchoolOf(const NewReport& report) { return cutChars(report.fields.values[0], kSchoolChars); }
std::string rollupSchoolSql() { return cutSql("r.school", kSchoolChars); }

namespace {

// As the views read them: a report not derived yet has no carrier (未知) and
// no verdict ("", counted as unknown). A report being written always has both.
const char* const kPublicCarrierSql = "COALESCE(r.public_carrier, '未知')";
const char* const kEgressMatchSql = "COALESCE(r.egress_match, '')";
const char* const kProbeServerSql = "COALESCE(r.probe_server, '')";
const char* const kProbeDetailSql = "COALESCE(r.probe_outcome, '')";

}  // namespace

RollupSource rollupSourceOf(const NewReport& report) {
  RollupSource s;
  s.receivedAtMs = report.receivedAtMs;
  s.school = rollupSchoolOf(report);
  s.publicIp = cutChars(report.fields.values[2], kTextChars);
  s.configuredDns = cutChars(report.fields.values[3], kTextChars);
  s.outcome = rollupOutcomeOf(report);
  for (const auto& a : report.fields.probe.answers) s.carriers.push_back(a.carrier);
  s.publicCarrier = report.derived.publicCarrier;
  s.egressMatch = report.derived.egressMatch;
  s.probeServer = report.derived.probeServer;
  s.probeDetail = report.derived.probeOutcome;
  return s;
}

namespace {

// What retention reads of a report to take it out of the rollups: each
// expression with the member it fills, so the row is decoded by what each
// column is, whatever their order.
struct SourceColumn {
  std::string sql;
  std::string RollupSource::*text = nullptr;  // or else received_at
};

const std::vector<SourceColumn>& sourceColumns() {
  static const std::vector<SourceColumn> columns = {
      {"r.received_at"},
      {rollupSchoolSql(), &RollupSource::school},
      {cutSql("r.public_ip", kTextChars), &RollupSource::publicIp},
      {cutSql("r.configured_dns", kTextChars), &RollupSource::configuredDns},
      {rollupOutcomeSql(), &RollupSource::outcome},
      {kPublicCarrierSql, &RollupSource::publicCarrier},
      {kEgressMatchSql, &RollupSource::egressMatch},
      {kProbeServerSql, &RollupSource::probeServer},
      {kProbeDetailSql, &RollupSource::probeDetail},
  };
  return columns;
}

}  // namespace

RollupSource rollupSourceOfRow(const SqlRow& row, std::size_t first) {
  RollupSource s;
  const auto& columns = sourceColumns();
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const std::string& value = row.at(first + c);
    if (columns[c].text) s.*(columns[c].text) = value;
    else s.receivedAtMs = value.empty() ? 0 : std::stoll(value);
  }
  return s;
}

std::string oldestReportsSql(Dialect dialect) {
  const bool lite = dialect == Dialect::sqlite;
  std::string select = "SELECT r.id";
  for (const auto& c : sourceColumns()) select += ", " + c.sql;
  // Rows another collector is deleting at the same moment are skipped rather
  // than waited for.
  return select + " FROM reports r WHERE r.received_at < " + (lite ? "?" : "$1") + " ORDER BY r.received_at LIMIT " +
         (lite ? "?" : "$2 FOR UPDATE SKIP LOCKED");
}

std::vector<std::string> rollupTables() {
  std::vector<std::string> out;
  for (const auto& t : tables()) out.push_back(t.name);
  return out;
}

namespace {

std::string tableSql(const Table& t, const std::string& name, bool withoutRowid) {
  std::string out = "CREATE TABLE " + name + " (\n";
  for (const auto& k : t.keys) out += std::string("  ") + k.name + (isTime(k.part) ? " BIGINT" : " TEXT") + " NOT NULL,\n";
  for (const auto& s : sumsOf(t)) out += "  " + s + " BIGINT NOT NULL,\n";
  if (t.latest) out += "  last_received_at BIGINT NOT NULL,\n";
  return out + "  PRIMARY KEY (" + joined(keyNames(t)) + ")\n)" + (withoutRowid ? " WITHOUT ROWID" : "") + ";\n";
}

}  // namespace

std::string rollupTablesSql(RollupStep step) {
  std::string out;
  for (const auto& t : tables())
    if (t.step == step) out += tableSql(t, t.name, false);
  return out;
}

std::string rollupTablesWithoutRowidSql() {
  // Each table's rows wait in a temporary table while it is made again
  // under its own name. Making a keyed copy and renaming it would read and
  // rewrite every definition in the schema once for each rename: for these
  // twenty-two tables, 15 of the 25 ms that a new store took to set up.
  std::string out;
  for (const auto& t : tables()) {
    std::vector<std::string> columns = keyNames(t);
    for (const auto& s : sumsOf(t)) columns.push_back(s);
    if (t.latest) columns.push_back("last_received_at");
    const std::string name = t.name, list = joined(columns);
    out += "CREATE TEMP TABLE rollup_rows AS SELECT " + list + " FROM " + name + ";\nDROP TABLE " + name + ";\n" +
           tableSql(t, name, true) + "INSERT INTO " + name + " (" + list + ") SELECT " + list +
           " FROM temp.rollup_rows;\nDROP TABLE temp.rollup_rows;\n";
  }
  return out;
}

std::vector<std::string> rebuildRollupsSql(Dialect, std::optional<RollupStep> step) {
  std::vector<std::string> out;
  for (const auto& t : tables())
    if (!step || t.step == *step) out.push_back(std::string("DELETE FROM ") + t.name);
  for (const auto& t : tables()) {
    if (step && t.step != *step) continue;
    std::vector<std::string> select;
    for (const auto& k : t.keys) {
      switch (k.part) {
        case Part::quarter:
        case Part::hour:
        case Part::day: select.push_back("r.received_at / " + std::to_string(unitOf(k.part))); break;
        case Part::school: select.push_back(rollupSchoolSql()); break;
        case Part::outcome: select.push_back(rollupOutcomeSql()); break;
        case Part::carrier: select.push_back("a.carrier"); break;
        case Part::publicIp: select.push_back(cutSql("r.public_ip", kTextChars)); break;
        case Part::configuredDns: select.push_back(cutSql("r.configured_dns", kTextChars)); break;
        case Part::publicCarrier: select.push_back(kPublicCarrierSql); break;
        case Part::egressMatch: select.push_back(kEgressMatchSql); break;
        case Part::probeServer: select.push_back(kProbeServerSql); break;
        case Part::probeDetail: select.push_back(kProbeDetailSql); break;
      }
    }
    std::string groups;
    for (std::size_t i = 1; i <= t.keys.size(); ++i) groups += (i > 1 ? ", " : "") + std::to_string(i);
    std::vector<std::string> columns = keyNames(t);
    const auto sums = sumsOf(t);
    columns.insert(columns.end(), sums.begin(), sums.end());
    select.push_back(t.perCarrier ? "COUNT(DISTINCT r.id)" : "COUNT(*)");
    if (t.perCarrier) select.push_back("COUNT(*)");
    if (t.latest) {
      columns.push_back("last_received_at");
      select.push_back("MAX(r.received_at)");
    }
    out.push_back(std::string("INSERT INTO ") + t.name + " (" + joined(columns) + ") SELECT " + joined(select) +
                  " FROM reports r" + (t.perCarrier ? " JOIN probe_answers a ON a.report_id = r.id" : "") +
                  " GROUP BY " + groups);
  }
  return out;
}

namespace {

// A row's key as one string: the table's index, then each key column, a time
// as its 8 bytes big-endian with the sign bit flipped, a text with each NUL
// written as NUL 0xFF and ended by NUL 0x01. Compared bytewise, two keys
// order exactly as their table indexes and then their values do (numbers as
// numbers, texts bytewise), so the rows are written in the same order as
// ever: two collectors on one PostgreSQL lock shared rows in one order.
void appendTime(std::string& key, std::int64_t value) {
  const auto bits = static_cast<std::uint64_t>(value) ^ (std::uint64_t{1} << 63);
  for (int shift = 56; shift >= 0; shift -= 8) key += static_cast<char>((bits >> shift) & 0xFF);
}

void appendText(std::string& key, const std::string& text) {
  // Texts hardly ever hold a NUL: copied in runs between them.
  std::size_t from = 0;
  for (std::size_t nul; (nul = text.find('\0', from)) != std::string::npos; from = nul + 1) {
    key.append(text, from, nul + 1 - from);
    key += '\xFF';
  }
  key.append(text, from, std::string::npos);
  key.append("\0\x01", 2);
}

// The values of a key, in the table's column order.
std::vector<SqlValue> decodeKey(const Table& t, const std::string& key) {
  std::vector<SqlValue> out;
  out.reserve(t.keys.size() + 3);
  std::size_t at = 1;  // past the table's index
  for (const auto& k : t.keys) {
    if (isTime(k.part)) {
      std::uint64_t bits = 0;
      for (int i = 0; i < 8; ++i) bits = (bits << 8) | static_cast<unsigned char>(key[at++]);
      out.emplace_back(static_cast<std::int64_t>(bits ^ (std::uint64_t{1} << 63)));
      continue;
    }
    std::string text;
    for (;;) {
      const char c = key[at++];
      if (c != '\0') {
        text += c;
        continue;
      }
      if (key[at++] == '\x01') break;
      text += '\0';  // NUL 0xFF
    }
    out.emplace_back(std::move(text));
  }
  return out;
}

}  // namespace

bool RollupDelta::empty() const {
  return std::none_of(tables_.begin(), tables_.end(), [](const Rows& rows) {
    return std::any_of(rows.begin(), rows.end(), [](const auto& row) { return row.second.counts(); });
  });
}

std::size_t RollupDelta::size() const {
  std::size_t n = 0;
  for (const auto& rows : tables_) n += rows.size();
  return n;
}

void RollupDelta::emptyKeepingRows() {
  for (auto& rows : tables_)
    for (auto it = rows.begin(); it != rows.end();) {
      if (!it->second.counts()) {
        it = rows.erase(it);
        continue;
      }
      it->second = Count{};
      ++it;
    }
}

void RollupDelta::add(const RollupSource& r, int sign) {
  // Each label once, with how many answers carry it.
  std::vector<std::pair<const std::string*, std::int64_t>> answers;
  for (const auto& c : r.carriers) {
    auto it = std::find_if(answers.begin(), answers.end(), [&](const auto& a) { return *a.first == c; });
    if (it == answers.end()) answers.emplace_back(&c, 1);
    else ++it->second;
  }
  const auto& all = tables();
  tables_.resize(all.size());
  Rows* rows = nullptr;  // the table's being added to
  const auto bump = [&](std::int64_t n) {
    Count& c = rows->try_emplace(scratch_).first->second;  // one lookup; the key is copied only when new
    c.reports += sign;
    c.answers += sign * n;
    c.last = std::max(c.last, r.receivedAtMs);
  };
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Table& t = all[i];
    rows = &tables_[i];
    const auto keyWith = [&](const std::string* carrier) {
      scratch_.clear();
      scratch_ += static_cast<char>(i);
      for (const auto& k : t.keys) {
        switch (k.part) {
          // received_at is never negative, so division is the floor.
          case Part::quarter:
          case Part::hour:
          case Part::day: appendTime(scratch_, r.receivedAtMs / unitOf(k.part)); break;
          case Part::school: appendText(scratch_, r.school); break;
          case Part::outcome: appendText(scratch_, r.outcome); break;
          case Part::carrier: appendText(scratch_, *carrier); break;
          case Part::publicIp: appendText(scratch_, r.publicIp); break;
          case Part::configuredDns: appendText(scratch_, r.configuredDns); break;
          case Part::publicCarrier: appendText(scratch_, r.publicCarrier); break;
          case Part::egressMatch: appendText(scratch_, r.egressMatch); break;
          case Part::probeServer: appendText(scratch_, r.probeServer); break;
          case Part::probeDetail: appendText(scratch_, r.probeDetail); break;
        }
      }
    };
    if (t.perCarrier) {
      for (const auto& [carrier, n] : answers) {
        keyWith(carrier);
        bump(n);
      }
    } else {
      keyWith(nullptr);
      bump(0);
    }
  }
}

void RollupDelta::mergeRows(Rows& into, Rows& from) {
  if (into.empty()) {
    into.swap(from);
    return;
  }
  into.merge(from);  // the rows new here change hands; the rest stay there
  for (const auto& [key, theirs] : from) into.find(key)->second.add(theirs);
  from.clear();
}

void RollupDelta::merge(RollupDelta&& other) {
  if (tables_.empty()) {
    tables_.swap(other.tables_);
    return;
  }
  for (std::size_t i = 0; i < other.tables_.size(); ++i) mergeRows(tables_.at(i), other.tables_[i]);
  other.tables_.clear();
}

// "T1", the number of tables, then each row: its table's number, its key's
// length (4 bytes) and key, and its three sums (8 bytes each), numbers with
// their lowest byte first, so a file moved to another machine reads alike.
std::string RollupDelta::encode() const {
  std::string out = "T1";
  out += static_cast<char>(tables().size());
  const auto put = [&out](auto value) {
    const auto bits = static_cast<std::make_unsigned_t<decltype(value)>>(value);
    for (std::size_t i = 0; i < sizeof value; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xFF);
  };
  for (std::size_t t = 0; t < tables_.size(); ++t)
    for (const auto& [key, count] : tables_[t]) {
      if (!count.counts()) continue;
      out += static_cast<char>(t);
      put(static_cast<std::uint32_t>(key.size()));
      out += key;
      put(count.reports);
      put(count.answers);
      put(count.last);
    }
  return out;
}

bool RollupDelta::addEncoded(std::string_view bytes) {
  const std::size_t count = tables().size();
  if (bytes.size() < 3 || bytes.substr(0, 2) != "T1" || static_cast<unsigned char>(bytes[2]) != count) return false;
  RollupDelta read;
  read.tables_.resize(count);
  std::size_t at = 3;
  const auto take = [&](auto& value) {
    if (bytes.size() - at < sizeof value) return false;
    std::make_unsigned_t<std::remove_reference_t<decltype(value)>> bits = 0;
    for (std::size_t i = 0; i < sizeof value; ++i)
      bits |= static_cast<decltype(bits)>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    value = static_cast<std::remove_reference_t<decltype(value)>>(bits);
    at += sizeof value;
    return true;
  };
  while (at < bytes.size()) {
    const auto t = static_cast<unsigned char>(bytes[at++]);
    std::uint32_t length = 0;
    if (t >= count || !take(length) || bytes.size() - at < length) return false;
    // A key starts with its own table's number (see add).
    if (length == 0 || static_cast<unsigned char>(bytes[at]) != t) return false;
    Count c;
    const std::string_view key = bytes.substr(at, length);
    at += length;
    if (!take(c.reports) || !take(c.answers) || !take(c.last)) return false;
    read.tables_[t][std::string(key)].add(c);
  }
  merge(std::move(read));
  return true;
}

namespace {

// work(i) for every table i: in line for a batch's few rows, each table on
// a thread of its own for an import block's many thousand, which the
// writer would otherwise wait for.
void forEachTable(std::size_t rows, const std::function<void(std::size_t)>& work) {
  const std::size_t count = tables().size();
  if (rows < 4096) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::vector<std::future<void>> done;
  for (std::size_t i = 0; i < count; ++i) done.push_back(std::async(std::launch::async, work, i));
  for (auto& d : done) d.get();
}

}  // namespace

RollupDelta RollupDelta::sum(std::vector<RollupDelta> parts) {
  RollupDelta out;
  std::size_t rows = 0;
  for (const auto& part : parts) rows += part.size();
  out.tables_.resize(tables().size());
  forEachTable(rows, [&](std::size_t i) {
    for (auto& part : parts)
      if (i < part.tables_.size()) mergeRows(out.tables_[i], part.tables_[i]);
  });
  return out;
}

std::vector<SqlChange> RollupDelta::statements(Dialect d, std::size_t rowsPerStatement) const {
  std::vector<SqlChange> out;
  const std::size_t rowCount = size();
  if (rowCount == 0) return out;
  rowsPerStatement = std::max<std::size_t>(rowsPerStatement, 1);
  using Row = std::pair<const std::string, Count>;
  const auto& all = tables();
  // How many of the rows left go in the next statement.
  const auto nextCount = [&](std::size_t left, bool upsert) -> std::size_t {
    if (d == Dialect::postgresql) return std::min(rowsPerStatement, left);
    // A removal is rare (retention, relabel): one row each keeps its plan a
    // plain primary-key lookup.
    if (!upsert) return 1;
    std::size_t n = rowsPerStatement;
    while (n > left) n = std::max<std::size_t>(n / 4, 1);
    return n;
  };
  // The row's values in the table's column order: key, sums, last time.
  const auto rowValues = [](const Table& t, const Row& row, bool upsert) {
    auto values = decodeKey(t, row.first);
    if (upsert) {
      values.emplace_back(row.second.reports);
      if (t.perCarrier) values.emplace_back(row.second.answers);
      if (t.latest) values.emplace_back(row.second.last);
    }
    return values;
  };
  const auto asArrays = [&](std::vector<SqlChange>& out, const Table& t, const std::vector<const Row*>& rows) {
    SqlChange change{upsertArraysSql(t), {}, true};
    std::vector<std::vector<SqlValue>> columns;
    for (const Row* row : rows) {
      auto values = rowValues(t, *row, true);
      columns.resize(values.size());
      for (std::size_t c = 0; c < values.size(); ++c) columns[c].push_back(std::move(values[c]));
    }
    for (const auto& column : columns) change.params.emplace_back(arrayValue(column));
    out.push_back(std::move(change));
  };
  const auto batched = [&](std::vector<SqlChange>& out, const Table& t, const std::vector<const Row*>& rows, bool upsert) {
    if (rows.empty()) return;
    if (upsert && d == Dialect::postgresql) return asArrays(out, t, rows);
    std::map<std::size_t, std::string> texts;  // by row count, for this table
    for (std::size_t first = 0; first < rows.size();) {
      const std::size_t n = nextCount(rows.size() - first, upsert);
      auto& text = texts[n];
      if (text.empty()) text = upsert ? upsertSql(t, n) : removeEmptySql(d, t, n);
      SqlChange change{text, {}, d == Dialect::sqlite};
      change.params.reserve(n * (t.keys.size() + 3));
      for (std::size_t r = first; r < first + n; ++r)
        for (auto& v : rowValues(t, *rows[r], upsert)) change.params.push_back(std::move(v));
      out.push_back(std::move(change));
      first += n;
    }
  };
  // The rows of each table, in key order: those to add to (a subtraction
  // never creates a row: the report it takes away was counted when it was
  // stored, so the row is there), then those a deletion may have emptied.
  std::vector<std::vector<const Row*>> upserts(all.size()), emptied(all.size());
  std::vector<std::vector<SqlChange>> perTable(all.size()), removals(all.size());
  const auto table = [&](std::size_t i) {
    if (i >= tables_.size()) return;
    for (const auto& row : tables_[i]) {
      const Count& c = row.second;
      if (c.counts()) upserts[i].push_back(&row);
      if (c.reports < 0) emptied[i].push_back(&row);
    }
    for (auto* rows : {&upserts[i], &emptied[i]})
      std::sort(rows->begin(), rows->end(), [](const Row* a, const Row* b) { return a->first < b->first; });
    batched(perTable[i], all[i], upserts[i], true);
    batched(removals[i], all[i], emptied[i], false);
  };
  forEachTable(rowCount, table);
  for (auto* lists : {&perTable, &removals})
    for (auto& list : *lists)
      for (auto& change : list) out.push_back(std::move(change));
  return out;
}

void IdDays::add(std::int64_t receivedAtMs, std::int64_t id) {
  const auto [it, fresh] = days_.try_emplace(receivedAtMs / kRollupDayMs, id, id);
  if (!fresh) {
    it->second.first = std::min(it->second.first, id);
    it->second.second = std::max(it->second.second, id);
  }
}

std::vector<SqlChange> IdDays::statements() const {
  std::vector<SqlChange> out;
  for (const auto& [day, ids] : days_)
    out.push_back({"INSERT INTO report_id_days (day, first_id, last_id) VALUES (?, ?, ?) ON CONFLICT (day) DO UPDATE"
                   " SET first_id = min(first_id, excluded.first_id), last_id = max(last_id, excluded.last_id)",
                   {day, ids.first, ids.second}});
  return out;
}

std::string IdDays::rebuildSql() {
  return "INSERT INTO report_id_days (day, first_id, last_id) SELECT received_at / 86400000, MIN(id), MAX(id)"
         " FROM reports GROUP BY 1";
}

}  // namespace collector
