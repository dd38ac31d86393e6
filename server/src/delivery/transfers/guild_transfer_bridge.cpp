/*
 * Turns guild download requests into client frames, and guild answers into frames for whoever
 * asked. A request takes one road: a terminal here is preferred, and only without one is the
 * directory searched for a user behind a link. Each road runs its refusals in a fixed order and
 * then sends at most one frame. An answer first looks up the return route recorded for the
 * request, then goes to the terminals found or to a single link. Names stay decoded until the
 * target is known, because each target may read a different encoding.
 */
#include "delivery/transfers/guild_transfer_bridge.hpp"

#include <memory>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "delivery/egress/return_routes.hpp"
#include "delivery/gates/transfer_roads.hpp"
#include "delivery/directory/user_directory.hpp"
#include "delivery/egress/user_egress_delivery.hpp"
#include "encoding/unicode_case.hpp"
#include "protocol/session/login.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "protocol/shares/transfer.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_small_replies.hpp"
#include "texts/bounded_payload.hpp"
#include "texts/message_replies.hpp"

namespace kestrum {

using protocol::MessageType;
namespace {

// These numbers are used in both directions: the request half returns them as the reason, and
// answer_frames compares an incoming refusal with kIgnored and kBothFirewalled to choose its
// notice. Renumbering one changes both halves.
enum : std::uint8_t {
  kIgnored = 2,
  kConsent = 3,
  kUnwritable = 7,
  kNoName = 11,
  kOverLimit = 15,
  kBothFirewalled = 16,
};

constexpr GuildTransferResult kDelivered{0, 0};
constexpr GuildTransferResult kFailed{1, 0};

// Status 2 is the only one here that carries a reason; the two constants above leave it 0.
GuildTransferResult refused(std::uint8_t reason) { return GuildTransferResult{2, reason}; }

// The outcome field is written only when a delivery was tried; presentation and encoding failures
// have none to report.
void delivery_degraded(std::string_view error_id, std::optional<EgressOutcome> outcome = std::nullopt) {
  DiagnosticLine line("KESTRUM_P2P_DELIVERY_DEGRADED");
  line.field("error_id", error_id);
  if (outcome) {
    line.field("outcome", egress_outcome_name(*outcome));
  }
  line.emit();
}

// The limit's pair: the downloader's peer and its nick as announced (the limiter folds
// the whole key; a space never occurs in either part).
bool over_limit(const TransferRelay& relay, const GuildTransferRequest& request, bool count) {
  // Without a transfer context or a limiter in it, nothing is limited.
  const std::shared_ptr<TransferFloodCheck> flood = relay.context ? relay.context->flood : nullptr;
  if (!flood) {
    return false;
  }
  // Peer "p1" and announced nick "ann" give the key "p1 ann", so the same nick coming from another
  // peer has its own allowance.
  const std::string key = request.presentation[0] + ' ' + request.presentation[2];
  return flood->check(key, /*exempt=*/false, count).kind != TransferFloodKind::Allowed;
}

// The order of the checks decides what is counted and which reason is seen: a request stopped by
// consent or a missing name never reaches the limiter, while one from an ignored downloader does,
// and it can read 15 before it would read 2.
boost::asio::awaitable<GuildTransferResult> to_local_uploader(const TransferRelay& relay,
                                                              const GuildTransferRequest& request,
                                                              SessionSnapshot uploader, std::string key) {
  if (relay.context && relay.context->consent && relay.context->consent->blocks_transfer(uploader.identity.name)) {
    co_return refused(kConsent);
  }
  if (!request.requester_nick) {
    co_return refused(kNoName);
  }
  const std::string& downloader = *request.requester_nick;
  SessionRegistry& registry = relay.egress.registry();
  if (!request.push) {
    // A hotlisted downloader is still put to the limiter, only with count false, so a verdict
    // other than Allowed refuses it too. The hotlist is asked for the lowercased nick, whereas the
    // ignore list below gets the nick unchanged.
    const bool counted = !registry.hotlist_contains(key, encoding::unicode_lowercase(downloader));
    if (over_limit(relay, request, counted)) {
      co_return refused(kOverLimit);
    }
  }
  if (registry.ignore_list_contains(key, downloader)) {
    co_return refused(kIgnored);
  }
  // All four conditions must hold. A push with port 0 and a nonzero address, to an uploader with
  // data port 0 and a nonzero advertised address, is refused with 16; if either address is 0 the
  // request goes on.
  if (request.push && request.push->port == 0 && request.push->ip != 0 && uploader.identity.data_port == 0 &&
      advertised_ipv4_of(uploader) != 0) {
    co_return refused(kBothFirewalled);
  }
  // Read before the snapshot is moved into the location below, as are the other uploader fields.
  const bool utf8 = uploader.identity.text_encoding != 0;
  const auto nick = protocol::encode_session_text_strict(utf8, downloader);
  const auto file = protocol::encode_session_text_strict(utf8, request.filename);
  if (!nick || !file) {
    co_return refused(kUnwritable);
  }
  // A push carries the downloader's own address, checksum and speed, so it becomes an offer; a
  // plain request has only the speed to pass on.
  protocol::Frame frame =
      request.push ? protocol::build_alternate_download_ack(protocol::TransferOffer{
                         *nick, request.push->ip, request.push->port, *file, request.push->checksum,
                         request.push->speed})
                   : protocol::build_upload_request(*nick, *file, request.requester_speed);
  auto delivery = deliver_frames_to_location(relay.egress, local_location_of(std::move(uploader), std::move(key)),
                                             std::move(frame));
  const EgressOutcome outcome = co_await std::move(delivery);
  // The uploader was found as a terminal here, so only Local counts as delivered, unlike in the
  // answer half, where Linked does too.
  if (outcome != EgressOutcome::Local) {
    delivery_degraded("guild-request-delivery-failed", outcome);
    co_return kFailed;
  }
  co_return kDelivered;
}

// The limiter is asked before the link is looked up, so a request that then fails for want of a
// usable link has already been counted.
boost::asio::awaitable<GuildTransferResult> to_linked_uploader(const TransferRelay& relay,
                                                               const GuildTransferRequest& request,
                                                               NetworkUserView uploader) {
  if (!request.requester_link_nick) {
    co_return refused(kNoName);
  }
  if (request.push) {
    // The same firewall rule as for a terminal here, read from the directory entry instead of a
    // session snapshot. It comes first so that such a pair gets reason 16 rather than a plain
    // failure.
    if (request.push->port == 0 && request.push->ip != 0 && uploader.data_port == 0 && uploader.ipv4_address != 0) {
      co_return refused(kBothFirewalled);
    }
    // No presentation of a guild user's push exists for a server behind a link.
    delivery_degraded("guild-push-presentation");
    co_return kFailed;
  }
  if (over_limit(relay, request, true)) {
    co_return refused(kOverLimit);
  }
  const std::shared_ptr<LinkEgress> link = relay.egress.link_egress();
  const UserDirectory* directory = relay.egress.directory();
  const std::optional<LinkRoute> route =
      directory != nullptr ? directory->route_for_link(uploader.link_slot) : std::nullopt;
  // The route is found by slot, so its link id must also match the one in the uploader's entry;
  // otherwise the frame would go to a different link now holding that slot.
  if (!link || !route || route->link_id != uploader.link_id || route->text_encoding == kLinkRouteNoEncoding) {
    co_return kFailed;
  }
  const bool utf8 = route->text_encoding == kLinkRouteUtf8;
  const auto nick = protocol::encode_session_text_strict(utf8, *request.requester_link_nick);
  // Uploader and file are encoded as one text, for example bob "a.mp3", so one check covers both
  // names.
  const auto rest = protocol::encode_session_text_strict(utf8, uploader.name + " \"" + request.filename + '"');
  if (!nick || !rest) {
    co_return refused(kUnwritable);
  }
  auto sending = link->send_to_link(uploader.link_id, uploader.link_slot,
                                    protocol::build_transfer_request(protocol::TransferKind::Download, *nick, *rest));
  const bool sent = co_await std::move(sending);
  co_return sent ? kDelivered : kFailed;
}

// The frames one target of an answer gets; empty when the names cannot be written.
std::vector<protocol::Frame> answer_frames(const TransferRelay& relay, const GuildTransferAnswer& answer,
                                           const UserLocation& target, bool utf8) {
  const auto* local = std::get_if<LocalUserLocation>(&target);
  // The visible name and the link name can differ, so the target decides which one is written, in
  // the frames and in the notice alike.
  const std::string& shown = local != nullptr ? answer.uploader_nick : answer.uploader_link_nick;
  const auto name = protocol::encode_session_text_strict(utf8, shown);
  const auto file = protocol::encode_session_text_strict(utf8, answer.filename);
  if (!name || !file) {
    delivery_degraded("guild-answer-unrepresentable");
    return {};
  }
  const std::string quoted = *name + " \"" + *file + '"';
  std::vector<protocol::Frame> frames;
  // Accepted and GetError are complete with one frame and return at once. The other two share the
  // UploadRefused frame and leave the switch, because a refusal may still need a notice.
  switch (answer.kind) {
  case GuildTransferAnswerKind::Accepted:
    frames.push_back(protocol::build_download_ack(
        protocol::TransferOffer{*name, answer.ip, answer.port, *file, answer.checksum, answer.speed}));
    return frames;
  case GuildTransferAnswerKind::GetError:
    frames.push_back(protocol::build_transfer_error(*name, *file));
    return frames;
  case GuildTransferAnswerKind::AcceptFailed:
  case GuildTransferAnswerKind::Refused:
    frames.push_back(
        protocol::Frame{wire(MessageType::UploadRefused), protocol::SharedBytes::copy_of(quoted)});
    break;
  }
  // A refusal with code 16 thus gives a terminal with notices on two frames, UploadRefused and
  // then the error message; a target behind a link gets the first alone.
  if (answer.kind != GuildTransferAnswerKind::Refused || local == nullptr ||
      local->snapshot.identity.error_notice_off) {
    return frames;
  }
  std::optional<std::string> notice;
  if (answer.refusal == kIgnored) {
    notice = compose_bounded_text_payload(offline_user_wrap(relay.language), shown, utf8, relay.egress.max_payload());
  } else if (answer.refusal == kBothFirewalled) {
    notice = render_transfer_firewall(relay.language, utf8);
  } else {
    notice = render_guild_transfer_refused(relay.language, utf8);
  }
  // A notice that could not be rendered is dropped, and the refusal frame still goes out.
  if (notice) {
    frames.push_back(protocol::build_error_message_frame(protocol::SharedBytes::copy_of(*notice)));
  }
  return frames;
}

} // namespace

// The request is held by value in this coroutine, since the helpers take it by reference and are
// awaited before it ends.
boost::asio::awaitable<GuildTransferResult>
GuildTransferBridge::deliver_guild_transfer_request(GuildTransferRequest request) {
  std::string key = nick_key(request.uploader_nick);
  std::optional<SessionSnapshot> uploader =
      relay_.egress.registry().terminal_for_file(key, request.filename, request.push.has_value());
  if (uploader) {
    auto delivering = to_local_uploader(relay_, request, std::move(*uploader), std::move(key));
    co_return co_await std::move(delivering);
  }
  const UserDirectory* directory = relay_.egress.directory();
  std::optional<NetworkUserView> linked =
      directory != nullptr ? directory->lookup_network_user(request.uploader_nick) : std::nullopt;
  if (!linked) {
    co_return kFailed;
  }
  auto relaying = to_linked_uploader(relay_, request, std::move(*linked));
  co_return co_await std::move(relaying);
}

boost::asio::awaitable<void> GuildTransferBridge::deliver_guild_transfer_answer(GuildTransferAnswer answer) {
  const std::string key = nick_key(answer.downloader_nick);
  // The route is taken here, unlike in the queue limit report, which only looks at it.
  TransferReplyRoute route =
      find_transfer_reply_route(relay_.egress, key, answer.uploader_nick, answer.filename, /*take=*/true);
  std::vector<std::pair<UserLocation, bool>> targets; // with whether it reads UTF-8
  for (SessionSnapshot& terminal : route.terminals) {
    // The encoding has to be read before the terminal is moved into its location.
    const bool utf8 = terminal.identity.text_encoding != 0;
    targets.emplace_back(local_location_of(std::move(terminal), key), utf8);
  }
  std::optional<std::string> server;
  if (targets.empty()) {
    const UserDirectory* directory = relay_.egress.directory();
    const std::optional<NetworkUserView> entry =
        directory != nullptr ? directory->lookup_network_user(answer.downloader_nick) : std::nullopt;
    if (!entry) {
      co_return;
    }
    // The recorded way back is preferred to the directory's link, because the request may have
    // arrived over another one. The directory is known to exist at this point: without it there
    // would be no entry.
    const RemoteReturnRoute via = route.remote.value_or(RemoteReturnRoute{entry->link_id, entry->link_slot});
    const std::optional<LinkRoute> link = directory->route_for_link(via.link_slot);
    if (!relay_.egress.link_egress() || !link || link->link_id != via.link_id ||
        link->text_encoding == kLinkRouteNoEncoding) {
      co_return;
    }
    targets.emplace_back(RemoteUserLocation{entry->name, via.link_id, via.link_slot},
                         link->text_encoding == kLinkRouteUtf8);
    server = link->first_text;
  }
  // One frame that gets through is enough. A failure is logged and the loop goes on, so one
  // terminal's full outbox does not cost the others their answer.
  bool reached = false;
  for (auto& [target, utf8] : targets) {
    std::vector<protocol::Frame> frames = answer_frames(relay_, answer, target, utf8);
    for (protocol::Frame& frame : frames) {
      auto delivery = deliver_frames_to_location(relay_.egress, target, std::move(frame));
      const EgressOutcome outcome = co_await std::move(delivery);
      if (outcome == EgressOutcome::Local || outcome == EgressOutcome::Linked) {
        reached = true;
      } else {
        delivery_degraded("guild-answer-delivery-failed", outcome);
      }
    }
  }
  // Recorded once after the loop, not once per terminal: with three terminals of which one fails,
  // there is still a single record. The server text is set only when the answer went over a link.
  if (reached && answer.kind == GuildTransferAnswerKind::Accepted && relay_.context) {
    record_transfer_accepted(relay_, answer.uploader_nick, answer.downloader_nick, answer.filename,
                             static_cast<std::uint8_t>(TransferTopology::GuildLocal), std::move(server));
  }
}

} // namespace kestrum
