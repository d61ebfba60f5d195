#pragma once
// What the dashboard and the export read from the store: the report list
// under a filter, one report, the tallies for the overview and the schools
// table, and the survey views. One unit per view (report_list.cpp,
// overview.cpp, survey_views.cpp) over the filter's SQL (filters.h), the
// school names (school_groups.h) and one statement helper (select.h). The
// SQL is put together from fixed fragments only; every value a user typed is
// a bound parameter.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"

namespace collector {

struct ReportFilter {
  // Part of the school name: the text's school key (see schoolKey) inside the
  // report's own key or the key it is merged into; empty: every school.
  std::string school;
  // Exactly this school key, merged names included (a row of the schools
  // table); empty: any.
  std::string schoolKey;
  std::optional<std::int64_t> fromMs;  // received at or after (Unix ms)
  std::optional<std::int64_t> toMs;    // received before
  std::string carrier;  // reports with at least one answer of this label; empty: any
  std::optional<bool> probeFailed;
  std::string probeServer;   // exact; empty: any
  std::string probeOutcome;  // one of kProbeOutcomes; empty: any
};

// One line of the report list.
struct ReportSummary {
  std::int64_t id = 0;
  std::int64_t receivedAtMs = 0;
  std::string clientAddress;
  std::string school;
  std::string localIp;
  std::string publicIp;
  std::string outboundIf;
  std::string c4Result;
  bool probeFailed = false;
};

// A whole report as the detail page and the export show it.
struct ReportRecord {
  std::int64_t id = 0;
  std::int64_t receivedAtMs = 0;
  std::string clientAddress;
  // The eight members; interfaces_info and routes decoded from rawBody.
  std::array<std::string, kReportKeys.size()> values;
  std::string rawBody;  // the bytes as received
  bool probeFailed = false;
  std::vector<ProbeAnswer> answers;
  // Worked out by the collector (see DerivedColumns).
  std::string publicCarrier;
  std::string probeServer;
  std::string probeOutcome;
  std::string egressMatch;
};

using CarrierCounts = std::map<std::string, std::int64_t>;

struct Overview {
  std::int64_t reports = 0;
  std::int64_t failedProbes = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> perDay;  // day number (local), reports
  CarrierCounts carriers;                                      // answers per label
  std::map<std::string, CarrierCounts> carriersBySchool;  // by the school's shown name
};

struct SchoolRow {
  std::string schoolKey;  // the key reports are grouped by, merged names applied
  std::string school;     // the name shown: the most common one typed for the key itself
  std::vector<std::pair<std::string, std::int64_t>> names;  // every name typed, most reports first
  std::int64_t reports = 0;
  std::int64_t publicAddresses = 0;  // distinct
  std::int64_t failedProbes = 0;
  std::int64_t lastReceivedMs = 0;
  CarrierCounts carriers;
  std::vector<std::pair<std::string, std::int64_t>> dnsServers;  // most reports first, at most 3
};

// Where the tallies come from: the rollups wherever the filter can be answered
// from them (the default), or the reports themselves, which is what the
// rollups must always agree with.
enum class ReadPath { rollups, reports };

std::int64_t countReports(Store& store, const ReportFilter& filter, ReadPath path = ReadPath::rollups);

// A place in the list, by report id: the page of reports just older than
// `before`, or just newer than `after`, or (neither) the newest.
struct PageKey {
  std::optional<std::int64_t> before;
  std::optional<std::int64_t> after;
};
// Newest first.
std::vector<ReportSummary> reportPage(Store& store, const ReportFilter& filter, const PageKey& key,
                                      std::int64_t limit);
// A page of the list and the number of reports the filter selects.
struct ReportList {
  std::vector<ReportSummary> page;
  std::int64_t total = 0;
};
// reportPage and countReports together, as one request of the list asks,
// sharing the work both do for a school filter.
ReportList listReports(Store& store, const ReportFilter& filter, const PageKey& key, std::int64_t limit);
// Oldest first, ids above afterId: the export walks the list with it a page
// at a time, so no more than one page is ever held.
std::vector<ReportRecord> reportsForExport(Store& store, const ReportFilter& filter, std::int64_t afterId,
                                           std::int64_t limit);
std::optional<ReportRecord> reportById(Store& store, std::int64_t id);
// Days are counted in the viewer's time zone, utcOffsetMinutes east of UTC.
Overview overview(Store& store, const ReportFilter& filter, std::int64_t utcOffsetMinutes,
                  ReadPath path = ReadPath::rollups);
std::vector<SchoolRow> schools(Store& store, const ReportFilter& filter, ReadPath path = ReadPath::rollups);

}  // namespace collector

// ---- the survey views: egress, resolvers, failures, trend ------------------
namespace collector {

// The probe outcomes in the order the views show them.
inline constexpr std::array<std::string_view, 6> kProbeOutcomes = {"ok",      "timeout",  "refused",
                                                                   "nxdomain", "servfail", "other"};

// What the views are asked for: one school (its group key: its own key, or
// the school it was merged into) or all of them, and a time range.
struct ViewFilter {
  std::string schoolKey;  // exact; empty: every school
  std::optional<std::int64_t> fromMs;
  std::optional<std::int64_t> toMs;
};

// Whether DNS and traffic leave through the same carrier, in report counts.
struct EgressCounts {
  std::int64_t match = 0;     // some answer's carrier is the public address's
  std::int64_t mismatch = 0;  // answers of known carriers, none of them the public one
  std::int64_t unknown = 0;   // probe failed, or a carrier is 未知
};

struct EgressView {
  // (answer carrier, public-address carrier) -> reports with such an answer.
  std::map<std::pair<std::string, std::string>, std::int64_t> matrix;
  CarrierCounts publicCarriers;  // reports per public-address carrier
  EgressCounts counts;
};

struct SchoolEgress {
  std::string schoolKey;
  std::string school;  // the name most reports of the group were typed as
  std::int64_t reports = 0;
  EgressCounts counts;
};

using OutcomeCounts = std::map<std::string, std::int64_t>;

struct ResolverRow {
  std::string schoolKey;
  std::string school;
  std::string probeServer;
  std::int64_t reports = 0;
  CarrierCounts carriers;  // answers per label
  OutcomeCounts outcomes;  // reports per probe outcome
};

struct FailureView {
  std::vector<std::pair<std::int64_t, OutcomeCounts>> perDay;  // local day number, outcomes
  std::vector<SchoolEgress> schools;                            // reused for names and report counts
  std::map<std::string, OutcomeCounts> bySchool;                // group key -> outcomes
};

struct TrendDay {
  std::int64_t day = 0;
  std::int64_t reports = 0;
  CarrierCounts carriers;  // answers per label
  EgressCounts counts;
};

// The survey views read the rollups wherever they answer the filter.
EgressView egressView(Store& store, const ViewFilter& filter, ReadPath path = ReadPath::rollups);
// Group key -> egress counts, under the report list's filter (the schools
// table's column).
std::map<std::string, EgressCounts> egressCountsBySchool(Store& store, const ReportFilter& filter,
                                                         ReadPath path = ReadPath::rollups);
// Every school with its egress counts, most reports first.
std::vector<SchoolEgress> egressBySchool(Store& store, const ViewFilter& filter, ReadPath path = ReadPath::rollups);
// One row per school and probe server, most reports first.
std::vector<ResolverRow> resolverRows(Store& store, const ViewFilter& filter, ReadPath path = ReadPath::rollups);
// Days in the viewer's time zone, utcOffsetMinutes east of UTC. The charts
// read the rollups for zones a whole number of quarter hours (every school)
// or hours (one school) from UTC.
FailureView failureView(Store& store, const ViewFilter& filter, std::int64_t utcOffsetMinutes,
                        ReadPath path = ReadPath::rollups);
std::vector<TrendDay> trendView(Store& store, const ViewFilter& filter, std::int64_t utcOffsetMinutes,
                                ReadPath path = ReadPath::rollups);

}  // namespace collector
