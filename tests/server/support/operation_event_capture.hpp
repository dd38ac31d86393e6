#pragma once

// A recorder for tests of the services that record operation events: it keeps each
// event's message key and its `fields` as compact JSON text (members in name order), and
// answers `accept`.

#include <string>
#include <vector>

#include "observability/operation_event_kind.hpp"

namespace kestrum::testing {

struct CapturedOperationEvent {
  std::string key;
  std::string fields; // JSON text

  friend bool operator==(const CapturedOperationEvent&, const CapturedOperationEvent&) = default;
};

struct OperationEventCapture {
  std::vector<CapturedOperationEvent> events;
  bool accept = true;

  OperationEventRecorder recorder() {
    return [this](OperationEventKind kind) {
      const OperationEvent event = build_operation_event(std::move(kind));
      events.push_back({event.message_key, event.fields.to_json_text()});
      return accept;
    };
  }
};

} // namespace kestrum::testing
