#pragma once

// OperationEvent: one event of the operation log named by its key ("local2global.
// login_notified") with its fields in order, and the callable through which the session
// runtime records such events. The operation log decides how an event is stored; the
// runtime only hands it over.
//
// The fields are views and owned values that live for the duration of the call; a
// recorder copies what it keeps. A recorder answers false when the event could not be
// recorded; it must be thread-safe.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum {

struct OperationEvent {
  std::string_view key;
  std::vector<std::pair<std::string_view, std::string>> fields;
};

using OperationEventRecorder = std::function<bool(const OperationEvent& event)>;

// Records `event` when there is a recorder; a refused event writes
// "KESTRUM_OPERATION_LOG_DEGRADED event=<key>". Without a recorder nothing happens.
void record_operation_event(const OperationEventRecorder& recorder, const OperationEvent& event);

} // namespace kestrum
