#include "observability/metric_sink.hpp"

#include <array>
#include <string_view>

#include "core/enum_words.hpp"

namespace kestrum {
namespace {

constexpr std::array<std::string_view, 5> kMetricErrorTexts{
    "metric command queue is closed", "metric database is busy",   "metric constraint failed",
    "metric storage failed",          "metric worker task failed",
};

constexpr std::array<std::string_view, 5> kMetricErrorNames{
    "QueueClosed", "DatabaseBusy", "ConstraintFailed", "StorageFailed", "TaskFailed",
};

} // namespace

std::string error_text(MetricError error) {
  return std::string(enum_word(kMetricErrorTexts, error, "metric worker failed"));
}

std::string error_debug(MetricError error) {
  return std::string(enum_word(kMetricErrorNames, error, "MetricError(?)"));
}

} // namespace kestrum
