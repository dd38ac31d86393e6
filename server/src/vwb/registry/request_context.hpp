#pragma once

// What a client request handler receives and returns. Handlers run under the registry
// lock with the state itself: a handler that changes bindings together with the
// database works on a copy of `state.table` and installs it after its COMMIT.

#include <cstdint>
#include <expected>

#include "registry/session_handle.hpp"
#include "vwb/context/vwb_registry_context.hpp"
#include "vwb/database/vwb_registry_error.hpp"
#include "vwb/registry/registry_state.hpp"
#include "vwb/requests/error_replies.hpp"

namespace kestrum {

struct VwbRequestContext {
  VwbRegistryTables& state;
  const VwbRegistryContext& call;
  SessionHandle session;
  std::uint16_t message_type = 0;
};

// A handler's answer, or the failure the dispatcher answers with code 4.
using VwbHandlerResult = std::expected<VwbRequestOutcome, VwbRegistryError>;

} // namespace kestrum
