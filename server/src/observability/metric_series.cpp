#include "observability/metric_series.hpp"

namespace kestrum {

const JsonDocumentType<MetricPoint>& MetricPoint::json_type() {
  using D = MetricPoint;
  static const JsonDocumentType<D> type("MetricPoint", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::sampled_at_utc>("sampledAtUtc"),
                                            json_field<&D::value>("value"),
                                        });
  return type;
}

const JsonDocumentType<MetricSeries>& MetricSeries::json_type() {
  using D = MetricSeries;
  static const JsonDocumentType<D> type(
      "MetricSeries", JsonUnknownKeys::Reject,
      {
          json_field<&D::id>("id"),
          json_field<&D::expected_cadence_seconds>("expectedCadenceSeconds"),
          json_field<&D::points>("points"),
      });
  return type;
}

const JsonDocumentType<DashboardHistoryDocument>& DashboardHistoryDocument::json_type() {
  using D = DashboardHistoryDocument;
  static const JsonDocumentType<D> type("DashboardHistoryDocument", JsonUnknownKeys::Reject,
                                        {json_field<&D::series>("series")});
  return type;
}

} // namespace kestrum
