#pragma once

// The runtime fields nearly every session-event test sets alike: the registry its users log into,
// the payload limit, the protocol language and, where its replies carry one, the server name.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum::testing {

struct EventRuntimeBasics {
  std::size_t max_payload = 2048;
  ProtocolLanguage language = ProtocolLanguage::English;
  std::string server_name{}; // empty: the runtime's own is left
};

inline void set_up_event_runtime(SessionRuntime& runtime, std::shared_ptr<SessionRegistry> registry,
                                 EventRuntimeBasics basics = {}) {
  runtime.registry = std::move(registry);
  runtime.max_payload = basics.max_payload;
  runtime.language = basics.language;
  if (!basics.server_name.empty()) {
    runtime.server_name = std::move(basics.server_name);
  }
}

} // namespace kestrum::testing
