#pragma once

// What every linked command execution shares: the session runtime's services and the
// link side (link_command_links.hpp). A plain record of shared handles.

#include <memory>

#include "delivery/egress/user_egress.hpp"
#include "linked_commands/link_command_links.hpp"
#include "linked_commands/link_search_desk.hpp"
#include "links/link_command_origin.hpp"

namespace kestrum {

struct SessionRuntime;

// What every execution shares: the session runtime's services and the link side.
struct LinkedCommandContext {
  std::shared_ptr<const SessionRuntime> runtime;
  std::shared_ptr<LinkCommandLinks> links; // null: nothing is sent over links
  // Searches and browses across links (200, 211, 8018, 8019); null: not answered.
  std::shared_ptr<LinkSearchDesk> search{};

  // The runtime's delivery service (over its registry and directory).
  [[nodiscard]] UserEgress egress() const;
  [[nodiscard]] const UserDirectory* directory() const;
};

} // namespace kestrum
