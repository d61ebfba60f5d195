#pragma once
// One way in for a report, whether it came over HTTP or from an import
// line: read the body (one parse), check it against every limit ingest has,
// work out the derived columns, and hand the store a complete row.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "carrier_prefixes.h"
#include "ingest/report_body.h"
#include "store/store.h"

namespace collector {

// The largest body ingest takes unless told otherwise (--max-body).
inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{1} << 20;

class ReportPipeline {
 public:
  // Without prefix lists every public address is labelled 未知.
  explicit ReportPipeline(std::shared_ptr<const netcheck::CarrierPrefixes> prefixes = nullptr,
                          std::size_t maxBodyBytes = kDefaultMaxBodyBytes);

  std::size_t maxBodyBytes() const { return maxBodyBytes_; }

  // Read and check: the members, or why the body is refused (the reason
  // "too_large" for a body over the limit).
  std::variant<ReportFields, BodyError> read(std::string_view body) const;
  // The derived columns of a report under this collector's prefix lists.
  DerivedColumns derive(const ReportFields& fields) const;
  // The whole way: a complete row, or why there is none.
  std::variant<NewReport, BodyError> accept(std::string body, std::int64_t receivedAtMs,
                                            std::string clientAddress) const;
  // Works the derived columns of stored reports out again (see relabelReports).
  RelabelSummary relabel(Store& store, bool onlyMissing, std::size_t batchSize = 1000,
                         const std::function<void(const RelabelSummary&)>& progress = {}) const;

 private:
  std::shared_ptr<const netcheck::CarrierPrefixes> prefixes_;
  std::size_t maxBodyBytes_;
};

// Opens the store the settings name (see openStore), then gives reports
// stored before the derived columns existed theirs, a batch at a time.
std::unique_ptr<Store> openReportStore(const StoreSettings& settings, const ReportPipeline& pipeline);

}  // namespace collector
