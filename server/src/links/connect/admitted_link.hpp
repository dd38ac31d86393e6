#pragma once

// run_admitted_link: what both sides of a link do once the peer has authenticated (the
// LinkAdmissionPort of the link connection code), in this order:
//   1. admission: register_link for the reservation the attempt or the acceptance made,
//      then the claim (registered -> handshaking); a refusal ends the link at once;
//   2. under the desk's link change lock: the login reply (accepted links), the initial
//      sync towards the peer while the peer's own sync is read ahead (link_read_ahead.hpp;
//      at most the sink's sync budget, capped as the receive loop caps a sync), and
//      activate_link with the peer's publication (the peer as a server directly behind
//      this one); only once activated does the link publish its "linked" topology
//      event ("Linked to" on a dialled link, "Server ... linked." on an accepted one),
//      while a sync that failed publishes the connect failure naming its cause instead
//      (none while the links stop);
//   3. the running link: the stop watch, the receive side (given the stream with the
//      bytes read ahead in front) and the send loop (the outbox writer) raced; the first
//      to end ends the link; beside them the answer watch (link_answer_watch.hpp) pings
//      a quiet peer and marks it stalled while it answers nothing;
//   4. retire_link, which takes the server and everything behind it out.
// The link's lease goes with the run: a link that ends anywhere before it is retired
// (a refusal, a failed write, a cancelled task) is cleaned up by the desk's worker, so
// no reservation or session of this generation outlives it.
//
// The receive side and the initial sync are seams: until they are supplied the sync
// sends nothing (it succeeds at once) and the receive side reads and drops the peer's
// frames, stamping the link's activity slot.
//
// Outcomes (link_outcome): NotAdmitted when the registration or the claim is refused
// (and, on an accepted link, when activation is), StepFailed when the reply or the sync
// fails (and on a dialled link when activation is refused), Shutdown when the stop watch
// ended the running link. A link that ran and ended on its own: on an accepted link the
// number its receive side ended with (LinkClose: the stream's end, a failed read, the
// peer's sync past its limit), or 2 when its send loop ended first; on a dialled link
// always 2, because the dialling task only tells a stop and a refusal from an end.
//
// Parameters by value: the run is the connection's (or the attempt's) own task.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "links/admission/link_admission_desk.hpp"
#include "links/connect/link_admission_port.hpp"
#include "links/frames/server_publication.hpp"
#include "links/registry/link_registry.hpp"

namespace kestrum {

// What the receive side of a running link is given.
struct LinkInboundStart {
  std::shared_ptr<LinkStream> reader;
  std::string server_name;
  std::uint64_t generation = 0;
  std::int32_t peer_server_id = 0;
  LinkDialect dialect = LinkDialect::RozuzUdo23;
  bool inbound = false;
  bool tls = false;
  bool big_endian = true;
  std::size_t frame_limit = 0;
  std::shared_ptr<LinkActivitySlot> activity;
  std::weak_ptr<LinkAdmissionDesk> desk;
  std::chrono::steady_clock::duration sync_time_limit{}; // for the peer's initial sync
};

// How the receive side of a link ended. The values are fixed: an accepted link's run ends
// with its number, beside the link_outcome numbers (link_admission_port.hpp).
enum class LinkClose : std::uint16_t {
  SyncLimit = 2,   // the sync's deadline or budget passed
  Ended = 4,       // the stream ended or the link is not current
  ReadFailed = 17, // a read failed other than by the stream's end
};

// Reads the peer until the link ends (its end ends the link); how it ended.
using LinkInboundRunner = std::function<boost::asio::awaitable<LinkClose>(LinkInboundStart)>;

// What the initial sync towards the peer is given: the write side and the session.
struct InitialLinkSyncStart {
  std::shared_ptr<LinkStream> writer;
  std::string server_name;
  std::uint64_t generation = 0;
  LinkDialect dialect = LinkDialect::RozuzUdo23;
  bool inbound = false;
  bool tls = false;
  bool big_endian = true;
  LinkCompressionMode compression = LinkCompressionMode::Auto;
  std::size_t frame_limit = 0;
  std::chrono::steady_clock::duration time_limit{};
  std::weak_ptr<LinkAdmissionDesk> desk;
};

// The end of this server's initial sync: sent, or why not (the error id of the line it
// wrote, or what it lacked), which the operators are told.
using InitialSyncOutcome = std::expected<void, std::string>;

// Sends this server's initial sync; a failure drops the link.
using InitialLinkSync =
    std::function<boost::asio::awaitable<InitialSyncOutcome>(InitialLinkSyncStart)>;

struct AdmittedLinkServices {
  // Held weakly: the runtime owns, through its seams, the port that holds these services.
  std::weak_ptr<LinkAdmissionDesk> desk;
  boost::asio::any_io_executor executor; // where the desk's cleanup worker runs
  LinkInboundRunner run_inbound;         // empty: drop_link_frames
  InitialLinkSync run_sync;              // empty: nothing is sent
};

[[nodiscard]] boost::asio::awaitable<std::uint16_t>
run_admitted_link(std::shared_ptr<const AdmittedLinkServices> services, AuthenticatedLinkPeer peer);

// The port over `services`.
[[nodiscard]] LinkAdmissionPort make_link_admission_port(std::shared_ptr<const AdmittedLinkServices> services);

// The peer as a server directly behind this one (`own_server_id`), as activation
// publishes it to the other links.
[[nodiscard]] ServerPublication peer_publication(const AuthenticatedLinkPeer& peer,
                                                 std::int32_t own_server_id);

// The receive side until one exists: reads whole frames and drops them, stamping the
// activity slot, until the peer closes or a read fails; the code as the receive loop's.
[[nodiscard]] boost::asio::awaitable<LinkClose> drop_link_frames(LinkInboundStart start);

} // namespace kestrum
