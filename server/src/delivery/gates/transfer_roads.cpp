/*
 * Carries a transfer request out of this server, over a server link or through a guild peer, and
 * builds the replies for requests that fail. On both roads a local download passes the points
 * check, then the flood check, and has its return route recorded before it is sent. A send that
 * fails becomes the not-online reply, and an accepted upload is recorded only once its message has
 * gone out. The relay carries the shared state: its egress gives the directory, the links and the
 * registry, its context the optional ports, where a null points, flood or activity port skips its
 * step.
 */
#include "delivery/gates/transfer_roads.hpp"

#include <utility>

#include "core/diagnostic_line.hpp"
#include "delivery/egress/return_routes.hpp"
#include "delivery/egress/user_egress_delivery.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/session/login.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_small_replies.hpp"
#include "texts/message_builders.hpp"
#include "texts/message_replies.hpp"
#include "texts/text_providers.hpp"

namespace kestrum {
namespace {

using protocol::TransferKind;

// The 404 text of a failure code in the sender's encoding; none when the code has none
// or the text cannot be encoded.
std::optional<std::string> failure_text(const TransferRelay& relay, TransferFailure failure,
                                        const TransferMessage& message, bool utf8,
                                        std::int64_t credit) {
  // The switch has no default, so a compiler that warns about unhandled enumerators can point here
  // when a failure code is added. The return after it covers values outside the enum.
  switch (failure) {
  case TransferFailure::NotOnline:
  case TransferFailure::Ignored:
    return std::nullopt; // composed with the nick, see offline_frames
  case TransferFailure::BothFirewalled:
    return render_transfer_firewall(relay.language, utf8);
  case TransferFailure::Leech:
    return render_transfer_leech(relay.language, relay.leech_name, utf8);
  case TransferFailure::NoChannel:
    return render_membership_gate(relay.language, utf8);
  // A consent refusal has no text, so a download gets the 609 frame alone and any other kind gets
  // no frame at all.
  case TransferFailure::Consent:
    return std::nullopt;
  case TransferFailure::Points:
    // The last number picks the text by request kind: 0 for a plain Download, 1 for everything
    // else, which includes DownloadFirewall.
    return render_points_refusal(relay.language, credit,
                                 message.kind == TransferKind::Download ? 0 : 1, utf8);
  case TransferFailure::OwnShares:
    return render_transfer_own_share(relay.language, utf8);
  }
  return std::nullopt;
}

// The failure's frames, unencoded.
std::vector<protocol::Frame> failure_frames(const TransferRelay& relay, TransferFailure failure,
                                            const SenderView& sender,
                                            const TransferMessage& message, std::int64_t credit) {
  std::vector<protocol::Frame> frames;
  // Only a download waits for an answer about the file, so a failed upload message skips this
  // frame and gets at most the error text. NotOnline names the nick and file from their raw bytes;
  // the other codes hand the received payload back unchanged.
  if (is_download(message.kind)) {
    frames.push_back(failure == TransferFailure::NotOnline
                         ? protocol::build_transfer_error(message.nick_bytes, message.file_bytes)
                         : protocol::encode_upload_refused(std::nullopt, message.payload));
  }
  // Both codes share one text built around the raw nick bytes and bounded by the largest payload.
  // When it cannot be composed, the error message is left out and the frame above still goes.
  if (failure == TransferFailure::NotOnline || failure == TransferFailure::Ignored) {
    std::optional<std::string> text = compose_bounded_payload(
        offline_user_wrap(relay.language), message.nick_bytes, sender.utf8,
        relay.egress.max_payload());
    if (text) {
      frames.push_back(
          protocol::build_error_message_frame(protocol::SharedBytes::freeze(std::move(*text))));
    }
  } else if (std::optional<std::string> text =
                 failure_text(relay, failure, message, sender.utf8, credit)) {
    frames.push_back(
        protocol::build_error_message_frame(protocol::SharedBytes::freeze(std::move(*text))));
  }
  return frames;
}

// The file name's last path component.
std::string_view last_path_component(std::string_view file_name) {
  // Both separators count, whichever comes last: "a/b\c.mp3" gives "c.mp3", and a name without one
  // is returned whole. The result views the caller's characters, so it must be copied before they
  // go away.
  const std::size_t slash = file_name.find_last_of("/\\");
  return slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
}

// The link a download for the nick goes over: the first remote entry its server prefers,
// else the first remote entry, else the directory entry.
std::optional<RemoteReturnRoute> choose_download_link(const UserEgress& egress,
                                                      std::string_view nick) {
  const UserDirectory* directory = egress.directory();
  if (directory == nullptr) {
    return std::nullopt;
  }
  // With entries on links A and B where only B is preferred, B is chosen; with neither preferred,
  // A is, as the first in the list. The single directory entry is asked for only when this list is
  // empty.
  const std::vector<NetworkUserView> entries = directory->remote_user_entries(nick);
  for (const NetworkUserView& entry : entries) {
    if (entry.preferred_link) {
      return RemoteReturnRoute{entry.link_id, entry.link_slot};
    }
  }
  if (!entries.empty()) {
    return RemoteReturnRoute{entries.front().link_id, entries.front().link_slot};
  }
  if (const auto entry = directory->lookup_network_user(nick)) {
    return RemoteReturnRoute{entry->link_id, entry->link_slot};
  }
  return std::nullopt;
}

// Points, then the flood limit, before a request leaves this server: the outcome when
// the request stops there (a points refusal's reply, or a drop with its verdict).
boost::asio::awaitable<std::optional<TransferOutcome>>
stop_before_leaving(const TransferRelay& relay, const SenderView& sender,
                    const TransferMessage& message) {
  // Points come first, and a points refusal returns at once, so a request refused there never
  // reaches the flood limiter. An empty result means the request may leave.
  TransferOutcome stopped;
  if (const std::optional<std::int64_t> credit =
          co_await check_transfer_points(relay, sender, message)) {
    stopped.frames =
        co_await reply_transfer_failure(relay, TransferFailure::Points, sender, message, *credit);
    co_return stopped;
  }
  // A flood drop sends no frames to the sender. The slot is moved along as it is and stays empty
  // for a plain block.
  if (FloodCheck flood = check_transfer_flood(relay, sender, message); flood.dropped) {
    stopped.flood = std::move(flood.slot);
    co_return stopped;
  }
  co_return std::nullopt;
}

// The return route of the sender's own download, so that the answer finds this terminal.
void record_download_route(const TransferRelay& relay, const SenderView& sender,
                           const TransferMessage& message) {
  ReturnRoute route;
  // A sender without a local handle must be behind a link: std::get throws for any other location.
  if (const SessionHandle* handle = sender.handle()) {
    route = LocalReturnRoute{*handle};
  } else {
    const auto& remote = std::get<RemoteUserLocation>(sender.location);
    route = RemoteReturnRoute{remote.link_id, remote.link_slot};
  }
  record_return_route(relay.egress, sender.nick, route, message.nick, message.file);
}

} // namespace

std::optional<std::string> reencode_payload(bool from_utf8, bool to_utf8, std::string_view bytes) {
  // With equal encodings the bytes pass through unchecked, even if they would not decode. Only a
  // real conversion can fail.
  if (from_utf8 == to_utf8) {
    return std::string(bytes);
  }
  const std::optional<std::string> text = protocol::decode_session_text(from_utf8, bytes);
  if (!text) {
    return std::nullopt;
  }
  auto encoded = protocol::encode_session_text_strict(to_utf8, *text);
  return encoded ? std::optional(std::move(*encoded)) : std::nullopt;
}

// Copies the raw fields, so the message can outlive the request while a relay is suspended. The
// decoded nick and file stay empty here and must be filled in before a road is taken, since both
// roads look up, address and record by them.
TransferMessage transfer_message_of(const protocol::TransferRequest& request) {
  TransferMessage message;
  message.kind = request.kind;
  message.nick_bytes = std::string(request.nick);
  message.file_bytes = std::string(request.filename);
  message.payload = std::string(request.payload);
  message.rest = std::string(request.rest);
  return message;
}

bool is_download(TransferKind kind) noexcept {
  return kind == TransferKind::Download || kind == TransferKind::DownloadFirewall;
}

boost::asio::awaitable<TransferFrames>
reply_transfer_failure(const TransferRelay& relay, TransferFailure failure,
                       const SenderView& sender, const TransferMessage& message,
                       std::int64_t credit) {
  // The frames are the same for every sender; only the way they travel differs below.
  const std::vector<protocol::Frame> frames =
      failure_frames(relay, failure, sender, message, credit);
  TransferFrames reply;
  if (sender.is_local()) {
    for (const protocol::Frame& frame : frames) {
      // A frame that cannot be encoded within the payload limit is skipped, and the remaining ones
      // are still returned.
      if (auto encoded = protocol::encode_frame(frame, relay.egress.max_payload())) {
        reply.push_back(std::move(*encoded));
      }
    }
    co_return reply;
  }
  // A sender behind a link gets no failure reply for an upload message, so the frames built above
  // are dropped.
  if (!is_download(message.kind)) {
    co_return reply;
  }
  for (const protocol::Frame& frame : frames) {
    // The delivery takes its arguments by move while the relay and sender are const and needed
    // again for the next frame, so each round makes its own copies.
    UserEgress egress = relay.egress;
    UserLocation location = sender.location;
    protocol::Frame copy = frame;
    const EgressOutcome outcome =
        co_await deliver_frames_to_location(std::move(egress), std::move(location), std::move(copy));
    // A failed delivery is only reported. The loop goes on, so the error text is still tried when
    // the first frame was not accepted.
    if (outcome != EgressOutcome::Linked) {
      DiagnosticLine("KESTRUM_P2P_DELIVERY_DEGRADED")
          .field("error_id", "remote-failure-delivery-failed")
          .field("kind", transfer_kind_name(message.kind))
          .field("outcome", egress_outcome_name(outcome))
          .field("target", sender.nick)
          .emit();
    }
  }
  co_return reply;
}

boost::asio::awaitable<std::optional<std::int64_t>>
check_transfer_points(const TransferRelay& relay, const SenderView& sender,
                      const TransferMessage& message) {
  TransferPointsHook* points = relay.context->points.get();
  // Both download kinds are checked for points, unlike the flood check below, which takes plain
  // Download alone.
  if (points == nullptr || !sender.is_local() || !is_download(message.kind) ||
      !is_user_or_below(sender.level) || sender.points_exempt) {
    co_return std::nullopt;
  }
  co_return co_await points->check_download(sender.nick);
}

FloodCheck check_transfer_flood(const TransferRelay& relay, const SenderView& sender,
                                const TransferMessage& message) {
  FloodCheck check;
  TransferFloodCheck* flood = relay.context->flood.get();
  if (flood == nullptr || !sender.is_local() || message.kind != TransferKind::Download) {
    return check;
  }
  // An exempt sender is still passed to the limiter, because its requests are counted even though
  // they are not limited.
  const bool exempt = !is_user_or_below(sender.level) || sender.points_exempt;
  // A download from someone on the sharer's hotlist is expected and does not count.
  const bool count =
      !relay.egress.registry().hotlist_contains(nick_key(message.nick), nick_key(sender.nick));
  const TransferFloodVerdict verdict = flood->check(sender.nick, exempt, count);
  if (verdict.kind != TransferFloodKind::Allowed) {
    check.dropped = true;
    // Blocked needs nothing beyond the drop, so it leaves no slot. A Ban of 30 minutes sets
    // dropped and a slot with the sender's nick and that verdict, which the runtime enforces
    // later.
    if (verdict.kind != TransferFloodKind::Blocked) {
      check.slot = FloodVerdictSlot{sender.nick, verdict};
    }
  }
  return check;
}

void record_transfer_accepted(const TransferRelay& relay, std::string_view uploader,
                              std::string_view downloader, std::string_view file_name,
                              std::uint8_t route_code, std::optional<std::string> server) {
  // The counter and the event are independent: without an activity history the event is still
  // handed to the recorder.
  if (relay.context->activity) {
    relay.context->activity->transfers.add(1);
  }
  // The route code is cast without a range check, so callers must pass a value that
  // TransferTopology defines. Only the last path component is recorded, which keeps the sharer's
  // folders out of the event.
  record_operation_event(relay.context->operation_events,
                         TransferAccepted{std::string(uploader), std::string(downloader),
                                          std::string(last_path_component(file_name)),
                                          static_cast<TransferTopology>(route_code), std::move(server)});
}

boost::asio::awaitable<TransferOutcome>
relay_transfer_over_link(const TransferRelay& relay, const SenderView& sender,
                         const TransferMessage& message,
                         std::optional<RemoteReturnRoute> target_link) {
  // This runs for every kind and sender; the checks themselves let upload messages and senders
  // behind a link pass.
  if (std::optional<TransferOutcome> stopped = co_await stop_before_leaving(relay, sender, message)) {
    co_return std::move(*stopped);
  }
  TransferOutcome outcome;
  // A download picks its own link and replaces the one the caller passed. Another kind keeps the
  // caller's link and asks the directory only when there is none. The return route is recorded
  // before the send suspends, so an answer arriving early can already find it.
  if (is_download(message.kind)) {
    record_download_route(relay, sender, message);
    target_link = choose_download_link(relay.egress, message.nick);
  } else if (!target_link) {
    if (const UserDirectory* directory = relay.egress.directory()) {
      if (const auto entry = directory->lookup_network_user(message.nick)) {
        target_link = RemoteReturnRoute{entry->link_id, entry->link_slot};
      }
    }
  }
  const std::shared_ptr<LinkEgress> link = relay.egress.link_egress();
  const UserDirectory* directory = relay.egress.directory();
  std::optional<LinkRoute> route;
  // The route is looked up by slot alone, so its link id is compared below; otherwise a slot now
  // held by another link would receive the request. A route exists only when target_link does,
  // which is why the test for a missing route must come before target_link is read.
  if (target_link && directory != nullptr) {
    route = directory->route_for_link(target_link->link_slot);
  }
  // The link must still route the user and know its text encoding.
  if (!link || !route || route->link_id != target_link->link_id ||
      route->text_encoding == kLinkRouteNoEncoding) {
    outcome.frames = co_await reply_transfer_failure(relay, TransferFailure::NotOnline, sender, message);
    co_return outcome;
  }
  const bool link_utf8 = route->text_encoding == kLinkRouteUtf8;
  // The nick is encoded from text, the payload converted from the sender's own encoding. If either
  // does not fit the link's encoding, the request fails as not online instead of going out with
  // altered names.
  auto nick = protocol::encode_session_text_strict(link_utf8, sender.nick);
  const std::optional<std::string> payload = reencode_payload(sender.utf8, link_utf8, message.payload);
  if (!nick || !payload) {
    outcome.frames = co_await reply_transfer_failure(relay, TransferFailure::NotOnline, sender, message);
    co_return outcome;
  }
  protocol::Frame frame = protocol::build_transfer_request(message.kind, *nick, *payload);
  const bool accepted =
      co_await link->send_to_link(target_link->link_id, target_link->link_slot, std::move(frame));
  if (!accepted) {
    outcome.frames = co_await reply_transfer_failure(relay, TransferFailure::NotOnline, sender, message);
    co_return outcome;
  }
  // In an acceptance the sender is the uploader and the addressed nick the downloader. Code 2
  // stands for a transfer to a link.
  if (message.kind == TransferKind::UploadAccepted) {
    record_transfer_accepted(relay, sender.nick, message.nick, message.file, 2);
  }
  co_return outcome;
}

boost::asio::awaitable<TransferOutcome>
relay_transfer_to_guild(const TransferRelay& relay, const SenderView& sender,
                        const TransferMessage& message, const GuildUserRoute& route) {
  TransferOutcome outcome;
  // Other kinds, and senders behind a link, skip both the checks and the route record and go
  // straight to the peer.
  if (is_download(message.kind) && sender.is_local()) {
    if (std::optional<TransferOutcome> stopped =
            co_await stop_before_leaving(relay, sender, message)) {
      co_return std::move(*stopped);
    }
    record_download_route(relay, sender, message);
  }
  GuildTransferMessage guild_message;
  guild_message.kind = message.kind;
  guild_message.route = route;
  guild_message.sender_nick = sender.nick;
  guild_message.target_nick = message.nick;
  guild_message.file_name = message.file;
  // For the other kinds the address, port and link speed keep their zero defaults.
  if (message.kind == TransferKind::DownloadFirewall ||
      message.kind == TransferKind::UploadAccepted) {
    guild_message.address = sender.advertised_ipv4;
    guild_message.port = sender.data_port;
    guild_message.link_speed = sender.link_speed;
  }
  GuildTransferRoad* guild = relay.context->guild.get();
  // A null guild port ends like a failed send, with the not-online reply.
  if (guild == nullptr || !guild->send_transfer(guild_message)) {
    outcome.frames = co_await reply_transfer_failure(relay, TransferFailure::NotOnline, sender, message);
    co_return outcome;
  }
  // Unlike the link road, this one records only acceptances from local senders; one from behind a
  // link is sent on without a record here.
  if (message.kind == TransferKind::UploadAccepted && sender.is_local()) {
    record_transfer_accepted(relay, sender.nick, message.nick, message.file, 3);
  }
  co_return outcome;
}

} // namespace kestrum
