/*
 * Introduces two users to each other for a direct browse, or tells the sender why that failed. A
 * request passes the leech and gate checks, records the way back and looks for the target's
 * terminals; an answer looks up the route recorded for it instead. Terminals here are served
 * first, then the network directory decides between a link and the guild, and the not-online error
 * comes last. Errors to a local sender travel back as the returned frames, while a sender behind a
 * link gets them delivered, so an empty result does not mean that nothing was sent.
 */
#include "delivery/transfers/direct_browse_relay.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "delivery/egress/return_routes.hpp"
#include "delivery/egress/user_egress_delivery.hpp"
#include "delivery/transfers/xkp_companion_frames.hpp"
#include "encoding/ascii_case.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_small_replies.hpp"
#include "texts/message_replies.hpp"

namespace kestrum {
namespace {

using protocol::DirectBrowseKind;

// Codes 0 and 1 both report that neither side can be connected to: 0 when a request met this, 1
// when an accept did.
constexpr std::uint8_t kBrowseFirewalled = 0;
constexpr std::uint8_t kAnswerFirewalled = 1;
constexpr std::uint8_t kBrowseNotOnline = 3;
constexpr std::uint8_t kBrowseLeech = 5;

// The outcome is written only where a delivery was tried; the link failures pass just an error id.
void browse_degraded(std::string_view error_id, std::optional<EgressOutcome> outcome = {}) {
  DiagnosticLine line("KESTRUM_DIRECT_BROWSE_DEGRADED");
  line.field("error_id", error_id);
  if (outcome) {
    line.field("outcome", egress_outcome_name(*outcome));
  }
  line.emit();
}

// The 642 payload of an error code, or none when its text or the nick cannot be encoded.
std::optional<protocol::Frame> browse_error_frame(const TransferRelay& relay, std::uint8_t code,
                                                  const SenderView& sender, std::string_view nick) {
  // The nick is encoded strictly because the error frame carries it as the name of the other
  // party; a damaged one would match nobody.
  auto nick_bytes = protocol::encode_session_text_strict(sender.utf8, nick);
  if (!nick_bytes) {
    return std::nullopt;
  }
  std::optional<std::string> text;
  if (code == kBrowseNotOnline) {
    // The nick, a space and the two quotes come around the text.
    const std::size_t around = nick_bytes->size() + 3;
    // The sizes are unsigned, so the comparison keeps a long nick from wrapping round to a huge
    // room. With a limit of 100 bytes, a 5-byte nick takes 8 and leaves 92 for the text; a 98-byte
    // nick leaves 0.
    const std::size_t room =
        relay.egress.max_payload() > around ? relay.egress.max_payload() - around : 0;
    text = compose_bounded_payload(offline_user_wrap(relay.language), *nick_bytes, sender.utf8, room);
  } else if (code == kBrowseLeech) {
    text = render_direct_browse_leech(relay.language, sender.utf8);
  } else {
    // Codes 0 and 1 share this text, but only 0 puts the nick in; 1 hands over the literal "$1" in
    // its place.
    text = render_both_firewalled(relay.language, code == kBrowseFirewalled ? nick : "$1",
                                  sender.utf8);
  }
  if (!text) {
    return std::nullopt;
  }
  return protocol::encode_direct_browse_error(*nick_bytes, *text);
}

// The frame the recipient terminal gets, or none when the sender's nick cannot be
// written in its encoding.
std::optional<protocol::Frame> recipient_browse_frame(const SenderView& sender,
                                                      DirectBrowseKind kind,
                                                      const SessionSnapshot& terminal) {
  auto nick = protocol::encode_session_text_strict(terminal.identity.text_encoding == 1, sender.nick);
  if (!nick) {
    return std::nullopt;
  }
  std::optional<protocol::DirectBrowseAddress> address;
  // An accept carries the sender's address and port to every terminal it is built for. A request
  // carries them only to a terminal whose own data port is 0; one with port 6699 gets the nick
  // alone.
  if (kind == DirectBrowseKind::Accept || terminal.identity.data_port == 0) {
    address = protocol::DirectBrowseAddress{sender.advertised_ipv4, sender.data_port};
  }
  return protocol::encode_direct_browse(kind, *nick, address);
}

// Step 6: the other party's terminals here.
boost::asio::awaitable<TransferFrames>
introduce_to_terminals(const TransferRelay& relay, const SenderView& sender, DirectBrowseKind kind,
                       std::string_view nick, std::vector<SessionSnapshot> terminals) {
  const std::string key = nick_key(nick);
  // The target's ignore list binds only senders at user level or below. An ignored sender gets the
  // same not-online error as for an absent user, so the reply does not reveal the list.
  if (is_user_or_below(sender.level) &&
      relay.egress.registry().ignore_list_contains(key, sender.nick)) {
    co_return co_await reply_direct_browse_error(relay, kBrowseNotOnline, sender, nick);
  }
  bool built = false;
  bool both_firewalled = false;
  for (SessionSnapshot& terminal : terminals) {
    // Both data ports must be 0 and both addresses known before a terminal counts as unreachable.
    // If either address is 0, the frame is still sent.
    if (sender.data_port == 0 && terminal.identity.data_port == 0 && sender.advertised_ipv4 != 0 &&
        advertised_ipv4_of(terminal) != 0) {
      both_firewalled = true;
      continue;
    }
    std::optional<protocol::Frame> frame = recipient_browse_frame(sender, kind, terminal);
    if (!frame) {
      continue;
    }
    // Set before the delivery, so a terminal that turns out to be gone leads to a diagnostic line
    // and not to a firewall error.
    built = true;
    std::vector<protocol::Frame> frames{std::move(*frame)};
    // The companion frames are made from the sender's own session snapshot, which exists only for
    // a local sender; one behind a link sends the browse frame alone.
    if (const auto* local = std::get_if<LocalUserLocation>(&sender.location)) {
      for (protocol::Frame& companion :
           xkp_companion_frames(terminal, local->snapshot, frames.front().payload.view())) {
        frames.push_back(std::move(companion));
      }
    }
    // The key must be taken before the call below. Inside it, the terminal might be moved before
    // its name is read, as the order of arguments is not fixed.
    std::string terminal_key = nick_key(terminal.identity.name);
    const EgressOutcome outcome = deliver_to_local_terminal(
        relay.egress, local_location_of(std::move(terminal), std::move(terminal_key)), frames);
    if (outcome != EgressOutcome::Local) {
      browse_degraded("target-delivery", outcome);
    }
  }
  // One terminal that got a frame is enough to suppress the error: with ports 0 and 6699 against a
  // sender on port 0, the first is skipped, the second is served and the sender hears nothing.
  // Terminals skipped only because of the nick's encoding give no error either.
  if (!built && both_firewalled) {
    const std::uint8_t code =
        kind == DirectBrowseKind::Request ? kBrowseFirewalled : kAnswerFirewalled;
    co_return co_await reply_direct_browse_error(relay, code, sender, nick);
  }
  co_return TransferFrames{};
}

// Step 8: the request goes over the link that reaches the other party.
boost::asio::awaitable<void> relay_browse_over_link(const TransferRelay& relay,
                                                    const SenderView& sender, DirectBrowseKind kind,
                                                    std::string_view payload,
                                                    RemoteReturnRoute target) {
  const std::shared_ptr<LinkEgress> link = relay.egress.link_egress();
  if (!link) {
    browse_degraded("link-owner-unavailable");
    co_return;
  }
  const UserDirectory* directory = relay.egress.directory();
  const std::optional<LinkRoute> route =
      directory != nullptr ? directory->route_for_link(target.link_slot) : std::nullopt;
  // A slot number alone does not identify a link, since the slot may hold another one by now.
  // Comparing the link id as well keeps the frame from going to the wrong server.
  if (!route || route->link_id != target.link_id ||
      route->text_encoding == kLinkRouteNoEncoding) {
    browse_degraded("link-egress-unavailable");
    co_return;
  }
  const bool link_utf8 = route->text_encoding == kLinkRouteUtf8;
  auto nick = protocol::encode_session_text_strict(link_utf8, sender.nick);
  // The payload is still in the sender's encoding and has to be converted as a whole for the link.
  // If it or the nick cannot be written there, the browse is dropped without a diagnostic line.
  const std::optional<std::string> body = reencode_payload(sender.utf8, link_utf8, payload);
  if (!nick || !body) {
    co_return;
  }
  protocol::Frame frame = protocol::encode_direct_browse_pair(kind, *nick, *body);
  const bool accepted =
      co_await link->send_to_link(target.link_id, target.link_slot, std::move(frame));
  if (!accepted) {
    browse_degraded("linked-send-failed");
  }
}

} // namespace

boost::asio::awaitable<TransferFrames>
reply_direct_browse_error(const TransferRelay& relay, std::uint8_t code, const SenderView& sender,
                          std::string_view nick) {
  std::optional<protocol::Frame> frame = browse_error_frame(relay, code, sender, nick);
  TransferFrames reply;
  if (!frame) {
    co_return reply;
  }
  if (sender.is_local()) {
    // A frame that cannot be encoded within the payload limit leaves the reply empty instead of
    // being cut.
    if (auto encoded = protocol::encode_frame(*frame, relay.egress.max_payload())) {
      reply.push_back(std::move(*encoded));
    }
    co_return reply;
  }
  // The delivery takes its arguments over, while relay and sender are only borrowed as const here,
  // so it gets copies.
  UserEgress egress = relay.egress;
  UserLocation location = sender.location;
  const EgressOutcome outcome =
      co_await deliver_frames_to_location(std::move(egress), std::move(location), std::move(*frame));
  // The sender is behind a link on this path, so Linked is the one outcome that counts as success.
  if (outcome != EgressOutcome::Linked) {
    browse_degraded("remote-error-delivery", outcome);
  }
  co_return reply;
}

boost::asio::awaitable<TransferFrames>
relay_direct_browse(const TransferRelay& relay, SessionHandle sender_handle,
                    const protocol::DirectBrowseRequest& request, bool utf8) {
  std::optional<SessionSnapshot> snapshot = relay.egress.registry().snapshot_by_session(sender_handle);
  if (!snapshot) {
    co_return TransferFrames{};
  }
  // The sender's details are fixed at this moment; later steps use this view and do not look the
  // session up again.
  const SenderView sender = build_sender_view(std::move(*snapshot), utf8, false);
  // The awaited call holds the sender by reference. It lives in this coroutine's frame, so the
  // call must be awaited here and not detached.
  co_return co_await relay_direct_browse_of(relay, sender, request);
}

boost::asio::awaitable<TransferFrames> relay_direct_browse_of(const TransferRelay& relay,
                                                              const SenderView& sender,
                                                              const protocol::DirectBrowseRequest& request) {
  // Errors are only produced by this relay, not passed on, so one that arrives as a request ends
  // here.
  if (request.kind == DirectBrowseKind::Error) {
    co_return TransferFrames{};
  }
  const std::optional<std::string> nick = protocol::decode_session_text(sender.utf8, request.nick);
  if (!nick) {
    co_return TransferFrames{};
  }
  const TransferContext& context = *relay.context;
  // Only a request is checked against the level and the gate; an accept skips both. A leech is
  // told the reason, while a refusal by the gate stays silent.
  if (request.kind == DirectBrowseKind::Request) {
    if (sender.level == UserLevel::Leech) {
      co_return co_await reply_direct_browse_error(relay, kBrowseLeech, sender, *nick);
    }
    if (context.browse_gate && !context.browse_gate->admits(sender.nick, sender.level)) {
      co_return TransferFrames{};
    }
  }
  const std::string key = nick_key(*nick);
  std::vector<SessionSnapshot> terminals;
  std::optional<RemoteReturnRoute> answer_link;
  if (request.kind == DirectBrowseKind::Request) {
    const auto* remote = std::get_if<RemoteUserLocation>(&sender.location);
    const ReturnRoute back = remote != nullptr
                                 ? ReturnRoute(RemoteReturnRoute{remote->link_id, remote->link_slot})
                                 : ReturnRoute(LocalReturnRoute{*sender.handle()});
    // The way back is recorded before the target is looked up, so it is in place when an accept
    // comes in. It is recorded even if the target then proves to be offline.
    record_return_route(relay.egress, sender.nick, back, *nick, std::nullopt);
    terminals = relay.egress.registry().snapshots_by_username(key);
  } else {
    // For an accept, the nick is the user who asked and the sender is the one answering, so the
    // names swap roles compared with the recorded request. The route found may give terminals
    // here, a link, or neither.
    TransferReplyRoute route =
        find_transfer_reply_route(relay.egress, key, sender.nick, std::nullopt, false);
    terminals = std::move(route.terminals);
    answer_link = route.remote;
  }
  // Terminals on this server win: once there is one, neither the directory nor the guild is
  // consulted, even if all of them are skipped.
  if (!terminals.empty()) {
    co_return co_await introduce_to_terminals(relay, sender, request.kind, *nick,
                                              std::move(terminals));
  }
  const UserDirectory* directory = relay.egress.directory();
  const std::optional<NetworkUserView> entry =
      directory != nullptr ? directory->lookup_network_user(*nick) : std::nullopt;
  // The directory entry is required even when the reply route already named a link. An accept
  // whose requester has left the directory therefore goes to the guild or ends as not online.
  if (!entry) {
    GuildTransferRoad* guild = context.guild.get();
    const GuildBrowseMessage message{static_cast<std::uint8_t>(request.kind), sender.nick, *nick,
                                     sender.advertised_ipv4, sender.data_port};
    // The guild is asked to relay only when it knows a route for the nick, and if it declines, the
    // not-online error still follows.
    if (guild != nullptr && guild->route_of(*nick) && guild->relay_direct_browse(message)) {
      co_return TransferFrames{};
    }
    // Only an accept to "server" is dropped silently; a request to that name gets the not-online
    // error.
    if (request.kind == DirectBrowseKind::Accept && encoding::ascii_iequals(*nick, "server")) {
      co_return TransferFrames{};
    }
    co_return co_await reply_direct_browse_error(relay, kBrowseNotOnline, sender, *nick);
  }
  // A request from behind a link ends here: it is not passed on to a further link.
  if (!sender.is_local()) {
    co_return TransferFrames{};
  }
  // An accept goes back over the link found with its return route, which may differ from the one
  // in the directory entry. A request has no such link and uses the entry.
  const RemoteReturnRoute target =
      answer_link.value_or(RemoteReturnRoute{entry->link_id, entry->link_slot});
  co_await relay_browse_over_link(relay, sender, request.kind, request.payload, target);
  co_return TransferFrames{};
}

} // namespace kestrum
