/*
 * Relays a user's queue limit report about a file to the user it names. For a reporter here the
 * roads are tried in order: the requester's terminals, its link, the guild, and at last a "not
 * online" reply to the reporter. Finding terminals or a directory entry ends the search even if
 * the delivery then fails. A report that came over a link shares the decoding and the terminal
 * delivery, but is never passed to another link, and its caller gets a result instead of frames.
 * The return route is only looked at, not taken, so it stays for later messages about the same
 * file.
 */
#include "delivery/transfers/queue_limit_report.hpp"

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "delivery/egress/return_routes.hpp"
#include "delivery/transfers/transfer_events.hpp"
#include "delivery/gates/transfer_roads.hpp"
#include "delivery/directory/user_directory.hpp"
#include "delivery/egress/user_egress_delivery.hpp"
#include "protocol/users/queue_limit.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/session_small_replies.hpp"
#include "texts/message_replies.hpp"

namespace kestrum {
namespace {

using Frames = std::vector<protocol::SharedBytes>;

// For lines that need only an id; those with an error text or an outcome build their own.
void queue_limit_degraded(std::string_view error_id) {
  DiagnosticLine("KESTRUM_QUEUE_LIMIT_DEGRADED").field("error_id", error_id).emit();
}

// What every step needs of the report, decoded once.
struct QueueLimitReport {
  // Held decoded, because it is encoded anew for each terminal or link.
  std::string reporter; // the reporter's nick
  // The reporter's session here; none for a reporter behind a link, whose share this
  // server's catalogue does not hold.
  std::optional<SessionHandle> reporter_session;
  // Read only when the "not online" reply is built.
  bool error_notice_off = false;
  // The encoding in which limit_bytes and payload still are; both need it when they are re-encoded
  // or decoded later.
  bool utf8 = false;
  std::string requester; // decoded
  std::string file;      // decoded
  // When absent, terminals are sent "0" and the guild gets no limit at all.
  std::optional<std::string> limit_bytes; // the third field as received
  // A link is sent this text instead of the separate fields, so no size is looked up on that road.
  std::string payload;                    // the whole payload as received
};

// The file's size in the reporter's share; 0 when the catalogue holds none, there is
// no catalogue, the reporter is not here, or the lookup fails.
boost::asio::awaitable<std::int32_t> shared_size(const TransferRelay& relay,
                                                 const QueueLimitReport& report) {
  const std::shared_ptr<SharedFileSizeLookup> sizes =
      relay.context ? relay.context->file_sizes : nullptr;
  if (!sizes || !report.reporter_session) {
    co_return 0;
  }
  // A lookup that succeeds without finding the file also gives 0. A size of 3000000000 does not
  // fit the signed field and goes out as -1294967296.
  auto size = co_await sizes->shared_file_size(*report.reporter_session, report.file);
  // A failed lookup costs only the size: it is logged and the report still goes out with 0.
  if (!size) {
    const bool task = size.error().kind == SharedFileSizeError::Kind::Task;
    DiagnosticLine("KESTRUM_QUEUE_LIMIT_DEGRADED")
        .field("error_id", task ? "share-size-task" : "share-size-lookup")
        .field("error", size.error().text)
        .emit();
    co_return 0;
  }
  // The wire field is a signed 32-bit number; larger sizes wrap as they always have.
  co_return *size ? static_cast<std::int32_t>(static_cast<std::uint32_t>(**size)) : 0;
}

// True when a terminal took it.
boost::asio::awaitable<bool> deliver_to_terminals(const TransferRelay& relay,
                                                  const QueueLimitReport& report,
                                                  const std::string& requester_key,
                                                  std::vector<SessionSnapshot> terminals) {
  // Looked up once before the loop, since the size depends on the reporter's share and not on the
  // terminal that reads it.
  const std::int32_t size = co_await shared_size(relay, report);
  bool delivered = false;
  for (SessionSnapshot& terminal : terminals) {
    const bool target_utf8 = terminal.identity.text_encoding != 0;
    auto nick = protocol::encode_session_text_strict(target_utf8, report.reporter);
    auto file = protocol::encode_session_text_strict(target_utf8, report.file);
    std::optional<std::string> limit = std::string("0");
    if (report.limit_bytes) {
      // The limit is carried over as text and not parsed, so whatever the reporter wrote there
      // reaches the terminal if its encoding can hold it.
      limit = reencode_payload(report.utf8, target_utf8, *report.limit_bytes);
    }
    // A terminal whose encoding cannot hold one of the texts is passed over without a diagnostic
    // line; the others still get the report.
    if (!nick || !file || !limit) {
      continue;
    }
    protocol::Frame frame = protocol::encode_queue_limit_reply(*nick, *file, size, *limit);
    const EgressOutcome outcome = co_await deliver_frames_to_location(
        relay.egress, local_location_of(std::move(terminal), requester_key), std::move(frame));
    // One Local outcome makes the whole delivery true, and later failures do not take that back.
    delivered = delivered || outcome == EgressOutcome::Local;
    if (outcome != EgressOutcome::Local) {
      DiagnosticLine("KESTRUM_QUEUE_LIMIT_DEGRADED")
          .field("error_id", "target-delivery")
          .field("outcome", egress_outcome_name(outcome))
          .emit();
    }
  }
  co_return delivered;
}

// The report with its texts decoded; none when the requester or the file does not read.
std::optional<QueueLimitReport> read_report(std::string reporter, bool error_notice_off,
                                            const protocol::QueueLimitRequest& request, bool utf8) {
  std::optional<std::string> requester = protocol::decode_session_text(utf8, request.first);
  std::optional<std::string> file = protocol::decode_session_text(utf8, request.second);
  if (!requester || !file) {
    return std::nullopt;
  }
  // The values are given by position and must follow the order of the struct's fields. The session
  // starts empty, to be filled in by handle_queue_limit alone, and the limit is set below. The
  // payload and the third field are copied, so the report owns all its texts.
  QueueLimitReport report{std::move(reporter), std::nullopt, error_notice_off, utf8,
                          std::move(*requester), std::move(*file), std::nullopt,
                          std::string(request.payload)};
  if (request.third) {
    report.limit_bytes = std::string(*request.third);
  }
  return report;
}

// Each step that can fail has its own error id and ends the relay. Nothing is returned, so a
// reporter here is not told that the link did not take its report.
boost::asio::awaitable<void> relay_over_link(const TransferRelay& relay,
                                             const QueueLimitReport& report,
                                             const RemoteReturnRoute& target) {
  const std::shared_ptr<LinkEgress> link = relay.egress.link_egress();
  if (!link) {
    queue_limit_degraded("link-owner-unavailable");
    co_return;
  }
  const UserDirectory* directory = relay.egress.directory();
  const std::optional<LinkRoute> route =
      directory != nullptr ? directory->route_for_link(target.link_slot) : std::nullopt;
  // The slot alone does not identify a link: if it now belongs to one with another id, the report
  // must not be sent there. A link without a known encoding is refused as well, because the texts
  // could not be written for it.
  if (!route || route->link_id != target.link_id || route->text_encoding == kLinkRouteNoEncoding) {
    queue_limit_degraded("link-egress-unavailable");
    co_return;
  }
  const bool link_utf8 = route->text_encoding == kLinkRouteUtf8;
  auto nick = protocol::encode_session_text_strict(link_utf8, report.reporter);
  if (!nick) {
    queue_limit_degraded("sender-transcode");
    co_return;
  }
  // The payload goes straight from the reporter's encoding to the link's, while the nick, already
  // decoded, only has to be encoded.
  const std::optional<std::string> payload = reencode_payload(report.utf8, link_utf8, report.payload);
  if (!payload) {
    queue_limit_degraded("payload-transcode");
    co_return;
  }
  protocol::Frame frame = protocol::encode_queue_limit(*nick, *payload);
  const bool sent = co_await link->send_to_link(target.link_id, target.link_slot, std::move(frame));
  if (!sent) {
    queue_limit_degraded("linked-send-failed");
  }
}

// An unsigned decimal with an optional leading "+"; anything else, or an overflow, is
// no limit.
std::optional<std::uint64_t> guild_limit(std::string_view text) {
  // "+25" and "25" both give 25. A lone "+", "-1", "12k" and 18446744073709551616, one above the
  // largest 64-bit value, all give none.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check is what rejects trailing text: from_chars reads "12k" as 12 without an error and
  // stops at the "k".
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// False covers three cases alike: there is no guild road, the guild has no route to the requester,
// or the road did not take the message. A local reporter then gets the "not online" reply.
bool relay_to_guild(const TransferRelay& relay, const QueueLimitReport& report) {
  const std::shared_ptr<GuildTransferRoad> guild = relay.context ? relay.context->guild : nullptr;
  if (!guild) {
    return false;
  }
  std::optional<GuildUserRoute> route = guild->route_of(report.requester);
  if (!route) {
    return false;
  }
  GuildQueueLimitMessage message{std::move(*route), report.reporter,
                                 report.requester, report.file, std::nullopt};
  // A limit that cannot be decoded or is not a number is left out, and the message goes to the
  // guild without it.
  if (report.limit_bytes) {
    if (const auto decoded = protocol::decode_session_text(report.utf8, *report.limit_bytes)) {
      message.limit = guild_limit(*decoded);
    }
  }
  return guild->relay_queue_limit(message);
}

// The nick is written back in the reporter's own encoding, the one it was decoded from.
Frames not_online_reply(const TransferRelay& relay, const QueueLimitReport& report) {
  return offline_user_frames(offline_user_wrap(relay.language), relay.egress.max_payload(),
                             protocol::encode_session_text(report.utf8, report.requester),
                             report.utf8, report.error_notice_off);
}

} // namespace

boost::asio::awaitable<Frames> handle_queue_limit(const TransferRelay& relay, SessionHandle reporter,
                                                  protocol::Frame frame, bool utf8) {
  const auto decoded = protocol::decode_queue_limit(frame);
  std::optional<SessionSnapshot> snapshot = relay.egress.registry().snapshot_by_session(reporter);
  // A malformed message, or a reporter whose session is already gone, ends silently.
  if (!decoded.is_parsed() || !snapshot) {
    co_return Frames{};
  }
  std::optional<QueueLimitReport> read =
      read_report(snapshot->identity.name, snapshot->identity.error_notice_off, decoded.value(), utf8);
  if (!read) {
    co_return Frames{};
  }
  // This is what makes the size lookup possible; without a session shared_size gives 0.
  read->reporter_session = reporter;
  const QueueLimitReport& report = *read;
  const std::string requester_key = nick_key(report.requester);
  TransferReplyRoute route = find_transfer_reply_route(
      relay.egress, requester_key, report.reporter, report.file, /*take=*/false);
  // The delivery result is dropped on purpose: a requester with terminals here is online, so
  // neither another road nor a "not online" reply applies.
  if (!route.terminals.empty()) {
    (void)co_await deliver_to_terminals(relay, report, requester_key, std::move(route.terminals));
    co_return Frames{};
  }
  std::optional<NetworkUserView> remote;
  if (const UserDirectory* directory = relay.egress.directory()) {
    remote = directory->lookup_network_user_location(report.requester);
  }
  if (remote) {
    // The link recorded for the request goes before the directory's. It is used only while the
    // directory still knows the requester; without an entry the guild is tried next.
    const RemoteReturnRoute target =
        route.remote ? *route.remote : RemoteReturnRoute{remote->link_id, remote->link_slot};
    co_await relay_over_link(relay, report, target);
    co_return Frames{};
  }
  if (relay_to_guild(relay, report)) {
    co_return Frames{};
  }
  co_return not_online_reply(relay, report);
}

boost::asio::awaitable<LinkedQueueLimit>
handle_linked_queue_limit(const TransferRelay& relay, std::string reporter,
                          protocol::QueueLimitRequest request, bool utf8) {
  // Notices are marked off because no reply to the reporter is built on this road. The session
  // stays empty as well, so terminals are sent size 0.
  std::optional<QueueLimitReport> report = read_report(std::move(reporter), true, request, utf8);
  if (!report) {
    co_return LinkedQueueLimit::Unreadable;
  }
  const std::string requester_key = nick_key(report->requester);
  TransferReplyRoute route = find_transfer_reply_route(relay.egress, requester_key, report->reporter,
                                                       report->file, /*take=*/false);
  // NotHere speaks of terminals only: it is returned even when the guild took the report, whose
  // result is ignored.
  if (route.terminals.empty()) {
    (void)relay_to_guild(relay, *report);
    co_return LinkedQueueLimit::NotHere;
  }
  const bool delivered =
      co_await deliver_to_terminals(relay, *report, requester_key, std::move(route.terminals));
  // NotDelivered means that terminals were found but none of them took the frame.
  co_return delivered ? LinkedQueueLimit::Delivered : LinkedQueueLimit::NotDelivered;
}

boost::asio::awaitable<EventCompletion>
run_queue_limit_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/, SessionEvent event) {
  const protocol::Frame* frame = event_frame(event);
  // An event without a frame or a session, or a runtime without a registry, is still completed,
  // with no frames.
  if (frame == nullptr || !event.session || !runtime.registry) {
    co_return complete_with_frames(event, {});
  }
  const TransferRelay relay = transfer_relay_of(runtime);
  Frames frames = co_await handle_queue_limit(relay, *event.session, *frame, event.utf8);
  co_return complete_with_frames(event, std::move(frames));
}

boost::asio::awaitable<EventCompletion>
run_queue_limit_invalid_arguments_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                                        SessionEvent event) {
  const std::optional<SessionSnapshot> reporter = event_sender_snapshot(runtime, event);
  // Nothing is sent when the sender's session is gone or its error notices are off, but the event
  // is completed all the same.
  if (!reporter || reporter->identity.error_notice_off) {
    co_return complete_with_frames(event, {});
  }
  co_return complete_with_frames(
      event, encode_error_frames(runtime.max_payload,
                                 render_invalid_arguments(runtime.language, event.utf8), true));
}

} // namespace kestrum
