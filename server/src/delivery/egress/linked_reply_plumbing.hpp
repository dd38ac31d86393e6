#pragma once

// Browse reply plans: the browses of local requesters that a linked server answers.
//
// A plan is registered (register_browse_reply_plan) before the browse request goes out
// over a link, for the requesting terminal, the browsed nick, the link it goes out on
// (its source: the neighbour's server id and the link's generation) and the end frame
// to send when the browse ends other than by the source's own 213. At most one plan
// exists per (requester, target) pair, compared after lower-casing; ids come from a
// counter and are never reused.
//
// Replies (212 entries and the 213 end, from a relayed user message for the requester)
// go through relay_link_browse_response: the first plan of the (requester, target) pair
// decides; it takes the reply only from its source, while it is not finishing. A reply
// no plan takes is dropped with "KESTRUM_LINK_BROWSE_DEGRADED
// error_id=response-source-mismatch" (a plan of the pair with another source) or
// "...=response-plan-missing" (none, or one finishing).
//
// The requester gets the source's answer whole or not at all. Entries are held with the
// plan; the source's 213 sends them and itself as one item into the requester's outbox,
// without waiting. When the outbox cannot take it all (its byte budget or its queue is
// full), or the entries outgrew the outbox's limit while they came (from then on the
// rest is dropped as it comes), no entry goes: the browse ends with the plan's own end
// and "KESTRUM_LINK_BROWSE_DEGRADED error_id=dispatch-queue-full".
//
// A browse ends exactly once: by the source's 213, the response time-out
// ("response-timeout"), the requester's logout ("response-requester-cleanup") or the
// loss of the source link ("response-link-disconnected"), whichever comes first; the
// later ones find the plan finishing or gone and do nothing. Every end but an answer
// queued whole is the plan's own end (or the source's 213 of an answer without
// entries), alone: entries held so far are let go. That end waits for room in the
// requester's queue, then goes to the terminal while it is the one that asked; the error
// id, when there is one, is written after it.
//
// Entries and the source's 213 reach the requester in its own text encoding: read
// strictly in the link's, written strictly in the requester's (a CP932 client is not
// handed UTF-8 file names). An entry that does not convert is dropped with
// "error_id=entry-encoding-failed"; a source's 213 that does not convert ends the browse
// with the plan's own end. One mutex over the table, held for one lookup or change,
// never across a wait; every step that acts on a plan looks it up again by id.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "delivery/egress/link_source.hpp"
#include "delivery/egress/linked_reply_tables.hpp"
#include "delivery/egress/user_egress.hpp"
#include "protocol/frames/frame.hpp"
#include "registry/session_handle.hpp"

namespace kestrum {

enum class BrowsePlanRefusal : std::uint8_t {
  TerminalGone,   // the requester's terminal is not in the registry
  DuplicatePair,  // a plan of the same requester and target is pending
  IdsExhausted,   // the id counter reached its end
};

[[nodiscard]] std::expected<std::uint64_t, BrowsePlanRefusal>
register_browse_reply_plan(const UserEgress& egress, std::string_view requester_nick,
                           const SessionHandle& handle, std::string_view target_nick,
                           LinkSource source, protocol::Frame end_frame);

// Removes the plan without a message to the requester (its request could not be sent).
void cancel_browse_reply_plan(const UserEgress& egress, std::string_view requester_nick,
                              const SessionHandle& handle, std::uint64_t id);

// 0: the first plan of the pair has `source`; 1: it has another; 2: no plan of the pair
// (or no target). Finishing plans count.
[[nodiscard]] std::uint8_t match_browse_source(const UserEgress& egress, std::string_view requester_key,
                                               std::optional<std::string_view> target_key,
                                               const LinkSource& source);

// A 212 or 213 for the local requester `requester_nick`, from `source`; `payload_utf8`:
// the link's text encoding, used to read the target's nick. Local when the entry was
// taken into the plan's answer or the end was delivered, Unavailable when dropped,
// PayloadTooLarge when it does not fit the maximum payload.
[[nodiscard]] boost::asio::awaitable<EgressOutcome>
relay_link_browse_response(UserEgress egress, LinkSource source, std::string requester_nick,
                           protocol::Frame frame, bool payload_utf8);

// Ends the plan `id` with `frame` (none: its stored end frame) and `error_id` (written
// after the end when given); nothing when the plan is gone or already finishing.
[[nodiscard]] boost::asio::awaitable<void>
finish_link_browse(UserEgress egress, std::string requester_nick, SessionHandle handle,
                   std::uint64_t id, std::optional<protocol::Frame> frame,
                   std::optional<std::string> error_id);

// Ends every plan whose source is among `lost`, one after another, with
// "response-link-disconnected"; plans of other links, or of the same server under
// another generation, are untouched.
[[nodiscard]] boost::asio::awaitable<void> fail_link_browse_on_disconnect(UserEgress egress,
                                                                          std::vector<LinkSource> lost);

// Ends every plan of the terminal, in table order, with "response-requester-cleanup".
[[nodiscard]] boost::asio::awaitable<void>
end_browses_of_terminal(UserEgress egress, std::string requester_nick, SessionHandle handle);

// Whether the plan `id` is still in the table (finishing or not).
[[nodiscard]] bool browse_plan_pending(const UserEgress& egress, std::uint64_t id);

// ---- Browses for requesters that are no sessions here ----
//
// A guild peer's user may browse a user behind a link: the request goes out under a
// browse relay registration for the (requester, target) pair and its link, and the
// link's answers (212 entries, the 213 end) addressed to a requester without a terminal
// here go into the registration's queue (offer_link_browse_relay), the payload read as
// text in the link's encoding (a payload that does not decode is dropped). Only the
// registration's own link is heard; a full queue loses the answer ("KESTRUM_LINK_BROWSE_DEGRADED
// error_id=relay-queue-full"). At most one registration per pair, compared after
// lower-casing; its owner closes it (close_link_browse_relay), which also closes its queue.

struct LinkBrowseRelay {
  std::uint64_t id = 0;
  std::shared_ptr<LinkBrowseRelayQueue> lines;
};

// None when the pair has a registration already.
[[nodiscard]] std::optional<LinkBrowseRelay>
open_link_browse_relay(const UserEgress& egress, std::string_view requester_nick, std::string_view target_nick,
                       LinkSource source, const boost::asio::any_io_executor& executor, std::size_t capacity);
void close_link_browse_relay(const UserEgress& egress, std::uint64_t id);
// True when a registration of the pair (the target read from the reply) heard from
// `source` took the reply, or lost it to a full queue.
[[nodiscard]] bool offer_link_browse_relay(const UserEgress& egress, const LinkSource& source,
                                           std::string_view requester_nick, const protocol::Frame& frame,
                                           bool payload_utf8);

} // namespace kestrum
