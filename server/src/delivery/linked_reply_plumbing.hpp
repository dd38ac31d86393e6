#pragma once

// The bookkeeping of replies that come back over server links for a local requester,
// held by the delivery service (UserEgress) and shared by its copies:
//
//   - link browse plans, by request id: which local terminal waits for a browse that a
//     linked server answers, with the closing frame used when a reply carries none. A
//     reply is handed to the requester once (take_link_browse_reply), and only while the
//     plan's requester is the same terminal and the plan is not stopped; a reply frame
//     over the maximum payload cancels the plan.
//   - share-query mailboxes, by nick key: the queue through which linked share queries
//     hand results to the one query a nick may have waiting. Unregistering closes the
//     queue, which ends the waiting receiver.
//
// Each map has its own mutex, held for one lookup or change; none is held while frames
// are queued. Thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "delivery/linked_reply_tables.hpp"
#include "delivery/user_egress.hpp"
#include "protocol/frame.hpp"
#include "registry/session_record.hpp"

namespace kestrum {

// A reply to deliver to the plan's requester (for closing frames with a forced push).
struct LinkBrowseDelivery {
  SessionSnapshot requester;
  std::string requester_key;
  protocol::SharedBytes frame; // encoded
  SessionHandle handle;
  std::uint64_t request_id = 0;
  std::uint64_t first = 0; // passed through
  std::uint64_t second = 0;
};

// Opens (or replaces) the plan of `request_id` for the requester's terminal.
void open_link_browse_plan(const UserEgress& egress, std::uint64_t request_id,
                           SessionSnapshot requester, protocol::Frame default_closing);
// Marks the plan stopped: its replies are refused from then on.
void stop_link_browse_plan(const UserEgress& egress, std::uint64_t request_id);
// The reply (or, without one, the plan's closing frame) for the requester, once; none
// when the plan is missing, belongs to another nick or terminal, is stopped, was already
// answered, or the frame does not fit the maximum payload (the plan is then cancelled).
[[nodiscard]] std::optional<LinkBrowseDelivery>
take_link_browse_reply(const UserEgress& egress, std::string_view requester_nick,
                       const SessionHandle& handle, std::uint64_t request_id,
                       std::optional<protocol::Frame> reply, std::uint64_t first,
                       std::uint64_t second);
// Removes the plan when its nick, requester and handle all match.
void cancel_link_browse_plan(const UserEgress& egress, std::string_view requester_nick,
                             const SessionHandle& handle, std::uint64_t request_id);

// A new mailbox of `capacity` places (at least 1) for the nick; none while the nick (in
// any letter case) already has one.
[[nodiscard]] std::shared_ptr<ShareQueryMailbox>
register_share_query_mailbox(const UserEgress& egress, const boost::asio::any_io_executor& executor,
                             std::string_view nick, std::uint32_t tag, std::size_t capacity);
// The nick's mailbox and its tag, for a linked result to hand over.
[[nodiscard]] std::optional<LinkedReplyPlumbing::Mailbox>
find_share_query_mailbox(const UserEgress& egress, std::string_view nick);
void unregister_share_query_mailbox(const UserEgress& egress, std::string_view nick);

} // namespace kestrum
