#pragma once

// Small pieces of link work that other services hand to the link runtime instead of
// touching the link registry themselves (through ServerLinkRuntime::hand_off_link_work):
// the point-delta job (a local user's new point figure told to
// the links that understand it) and the frame batch job (prepared frames queued on
// their links in one pass).
//
// Each job takes the registry lock only for its queueing step and holds no lock while it
// awaits anything; the point-delta job reads the user directory (under the directory's
// own lock) before it takes the registry lock, never both at once.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "delivery/user_directory.hpp"
#include "links/frames/link_frame.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "protocol/link_user_state.hpp"

namespace kestrum {

// The inputs of publish_point_delta.
struct PointDeltaJob {
  std::shared_ptr<ServerLinkRuntime> runtime;
  std::shared_ptr<const UserDirectory> directory; // null: nothing to look the user up in
  std::string user_name;
  protocol::LinkUserState state; // written unchanged into both updates
  std::uint32_t figure = 0;      // the new point figure
};

enum class PointDeltaResult : std::uint8_t {
  NotPublished = 0,  // an update could not be built or does not fit a link message
  Published = 1,     // queued for the links that take it (or no link identity: no links)
  NotApplicable = 2, // no directory, or not a local user of this server
};

// Tells the links a local user's new point figure: a Kestrum link gets the 8017 of kind 1
// with the figure, a Vantrel link the 8017 of kind 3 without it, the RozuzUdo links
// nothing; each wrapped in an 8003 from this server. Writes
// "KESTRUM_SERVER_LINK_USER_SYNC_DEGRADED error_id=point-delta-encode" when an update
// cannot be built.
boost::asio::awaitable<PointDeltaResult> publish_point_delta(PointDeltaJob job);

// One prepared frame for one link.
struct LinkFrameBatchEntry {
  std::string server_name;
  std::uint64_t generation = 0;
  LinkFrame frame;
};

// The inputs of queue_link_frames; `companion` belongs to the requester and is only
// dropped with the job.
struct FrameBatchJob {
  std::shared_ptr<ServerLinkRuntime> runtime;
  std::vector<LinkFrameBatchEntry> entries;
  std::map<std::string, std::string> companion;
};

// Queues each entry in order on its link: sent when the link is synchronized, held while
// it handshakes or syncs (and sent when it is synchronized), dropped when no link of that
// name and generation exists.
boost::asio::awaitable<void> queue_link_frames(FrameBatchJob job);

} // namespace kestrum
