#pragma once

// LinkedUserRecord: what the link receive side keeps about a user known through a linked
// server. So far the fields the link sink operations read; the receive side fills in the
// rest.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "registry/session_handle.hpp"

namespace kestrum {

struct LinkedUserRecord {
  std::string name;
  std::uint8_t link_speed = 0; // the speed the sign-on notice carries
  // The name as shared with the receive side's other tables.
  std::shared_ptr<const std::string> shared_name;
  std::optional<SessionHandle> session; // the local session, when one is bound
  std::uint64_t shared_files = 0;       // one of the counters the receive side keeps
};

} // namespace kestrum
