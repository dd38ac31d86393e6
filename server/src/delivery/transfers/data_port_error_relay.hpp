#pragma once

// A logged-in user could not reach another user's data port (626 "nick [rest]"): the
// named user is told wherever it is, so its client can try another way.
//
// relay_data_port_error, in order:
//   1. the requester's session is gone: none (nothing anywhere);
//   2. every terminal of the target (collect_user_delivery_targets: local terminals,
//      then its entries behind links) gets a 626 "requester [rest]": the requester's
//      nick written strictly in the terminal's encoding (a terminal behind a link: its
//      link route's encoding), the rest leniently. A terminal that cannot read the nick
//      is skipped; if every one was skipped: none;
//   3. when the target has no terminal, or every delivery found its terminal gone, it is
//      not reachable: a target named "server" (any ASCII case) is dropped silently; a
//      user the guild relays gets it through the guild; otherwise the requester gets
//      the not-online 404 ("user <nick> is not online", the nick shortened to fit);
//   4. otherwise an empty list (a delivery refused for another reason is not answered).
// Thread-safe; the runtime outlives the awaited call.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "registry/session_handle.hpp"
#include "runtime/session_event_handler.hpp"
#include "runtime/session_small_replies.hpp"

namespace kestrum {

struct SessionRuntime;

struct DataPortErrorRequest {
  SessionHandle requester;
  std::string target;              // UTF-8
  std::optional<std::string> rest; // UTF-8
  bool utf8 = true;                // the requester's encoding
};

// None: nothing to send back; otherwise the frames for the requester (empty or one 404).
[[nodiscard]] boost::asio::awaitable<std::optional<FrameList>>
relay_data_port_error(const SessionRuntime& runtime, DataPortErrorRequest request);

// DataPortError: the 626 of the event's frame through relay_data_port_error.
[[nodiscard]] SessionEventHandler run_data_port_error_event;

} // namespace kestrum
