#pragma once

// The port through which the link receive loop hands commands of linked servers to the
// linked command executor (linked_commands/, a floor above).
//
// The service start installs the executor in the command handler's cell once the
// session runtime exists; until then (and after it is gone) the loop treats every
// command as handled and passes a broadcast on.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "links/frames/link_frame.hpp"
#include "links/link_command_origin.hpp"

namespace kestrum {

class LinkCommandExecutor {
public:
  virtual ~LinkCommandExecutor() = default;
  // One command of the pass-through group. Parameters by value: the execution outlives
  // the caller's expression.
  [[nodiscard]] virtual boost::asio::awaitable<LinkCommandOutcome>
  execute(LinkCommandOrigin origin, LinkFrame frame) = 0;
  // One relayed user message (8100) for a user here or behind another link.
  [[nodiscard]] virtual boost::asio::awaitable<void> deliver_relayed(LinkCommandOrigin origin,
                                                                     LinkFrame frame) = 0;
};

} // namespace kestrum
