#include "ingest/pipeline.h"

#include "ingest/derive.h"
#include "ingest/school_name.h"

namespace collector {

ReportPipeline::ReportPipeline(std::shared_ptr<const netcheck::CarrierPrefixes> prefixes, std::size_t maxBodyBytes)
    : prefixes_(prefixes ? std::move(prefixes) : std::make_shared<const netcheck::CarrierPrefixes>()),
      maxBodyBytes_(maxBodyBytes) {}

std::variant<ReportFields, BodyError> ReportPipeline::read(std::string_view body) const {
  if (body.size() > maxBodyBytes_)
    return BodyError{"the report is larger than " + std::to_string(maxBodyBytes_) + " bytes", "too_large"};
  return parseReportBody(body);
}

DerivedColumns ReportPipeline::derive(const ReportFields& fields) const {
  const DerivedFields d = deriveFields(fields, *prefixes_);
  DerivedColumns out;
  out.publicCarrier = d.publicCarrier;
  // The server is whatever text the report held there: cut like the school
  // key, for the same index limit.
  out.probeServer = cutUtf8(d.probeServer, kMaxSchoolKeyBytes);
  out.probeOutcome = std::string(outcomeName(d.probeOutcome));
  out.egressMatch = std::string(egressMatchName(d.egressMatch));
  static_assert(kReportKeys[0] == "school");
  out.schoolKey = schoolKey(fields.values[0]);
  return out;
}

std::variant<NewReport, BodyError> ReportPipeline::accept(std::string body, std::int64_t receivedAtMs,
                                                          std::string clientAddress) const {
  auto read = this->read(body);
  if (auto* error = std::get_if<BodyError>(&read)) return std::move(*error);
  NewReport report{receivedAtMs, std::move(clientAddress), std::move(body), std::move(std::get<ReportFields>(read)), {}, {}};
  report.derived = derive(report.fields);
  return report;
}

RelabelSummary ReportPipeline::relabel(Store& store, bool onlyMissing, std::size_t batchSize,
                                       const std::function<void(const RelabelSummary&)>& progress) const {
  // From the texts, as at ingest: the answer rows a store holds are what it
  // counts, not what the report said.
  const auto fromTexts = [this](const ReportFields& stored) {
    ReportFields fields;
    fields.values = stored.values;
    fields.probe = parseProbeResult(fields.values[7]);
    return derive(fields);
  };
  return relabelReports(store, fromTexts, onlyMissing, batchSize, progress);
}

std::unique_ptr<Store> openReportStore(const StoreSettings& settings, const ReportPipeline& pipeline) {
  auto store = openStore(settings);
  pipeline.relabel(*store, true);
  return store;
}

}  // namespace collector
