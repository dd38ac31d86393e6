#include "observability/metric_sink.hpp"

namespace kestrum {

std::string error_text(MetricError error) {
  switch (error) {
  case MetricError::QueueClosed:
    return "metric command queue is closed";
  case MetricError::DatabaseBusy:
    return "metric database is busy";
  case MetricError::ConstraintFailed:
    return "metric constraint failed";
  case MetricError::StorageFailed:
    return "metric storage failed";
  case MetricError::TaskFailed:
    return "metric worker task failed";
  }
  return "metric worker failed";
}

std::string error_debug(MetricError error) {
  switch (error) {
  case MetricError::QueueClosed:
    return "QueueClosed";
  case MetricError::DatabaseBusy:
    return "DatabaseBusy";
  case MetricError::ConstraintFailed:
    return "ConstraintFailed";
  case MetricError::StorageFailed:
    return "StorageFailed";
  case MetricError::TaskFailed:
    return "TaskFailed";
  }
  return "MetricError(?)";
}

} // namespace kestrum
