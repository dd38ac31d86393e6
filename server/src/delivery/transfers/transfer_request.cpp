/*
 * Carries a transfer request, or a sharer's answer to one, from its sender to the user it names.
 * Checks that need only the sender come first, then the nick and file are decoded and the
 * recipients here are looked up. With recipients here, points, consent, flood and ignore checks
 * follow before delivery; without them the message goes to a linked server, a guild peer, or back
 * as not online. Downloads leave a return route behind, and the answers find their way to the
 * downloader by it. Refusals travel as frames in the outcome for the sender.
 */
#include "delivery/transfers/transfer_request.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "delivery/gates/membership_gate.hpp"
#include "delivery/egress/return_routes.hpp"
#include "delivery/egress/user_egress_delivery.hpp"
#include "delivery/transfers/xkp_companion_frames.hpp"
#include "extension/punch_tracker.hpp"
#include "extension/xkp_session_flags.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/session_text.hpp"
#include "protocol/shares/share.hpp"
#include "registry/session_registry.hpp"
#include "texts/text_providers.hpp"

namespace kestrum {
namespace {

using protocol::TransferKind;

// The channel membership gate applies to downloads only.
MembershipGateAnswer membership_gate(const TransferRelay& relay, const SenderView& sender,
                                     TransferKind kind) {
  const SessionHandle* handle = sender.handle();
  // A sender without a session handle here passes, since the check below needs one.
  if (!is_download(kind) || handle == nullptr) {
    return MembershipGateAnswer::Allowed;
  }
  return check_membership_gate(*relay.context, relay.channels.get(), *handle, sender.level);
}

// The hole-punch request for the terminal that owns `table`: connect to (or accept from)
// `nick` at `peer`, the nick written in the terminal's encoding as the token the client
// answers with. None when the terminal takes no punch requests or the nick cannot be
// written in its encoding.
std::optional<protocol::Frame> punch_request_for(const std::shared_ptr<XkpPunchTable>& table,
                                                 bool utf8, std::string_view nick,
                                                 const PublicEndpoint& peer, bool connect) {
  if (!table) {
    return std::nullopt;
  }
  auto token = protocol::encode_session_text_strict(utf8, nick);
  // Encoded before the tracker is called, so a nick that cannot be written leaves the tracker
  // untouched.
  if (!token) {
    return std::nullopt;
  }
  return send_punch_request(table->tracker, std::move(*token), peer.address, peer.port, connect,
                            std::chrono::steady_clock::now());
}

// Without a consent hook nobody is blocked. The request path asks twice: for the sender before
// decoding, and for the named user once recipients are found.
bool consent_blocks(const TransferContext& context, std::string_view nick) {
  return context.consent && context.consent->blocks_transfer(nick);
}

// The frame the recipient terminal gets (see the header's table), in its encoding; none
// when the sender's nick or the file name cannot be written in it.
std::optional<protocol::Frame> recipient_frame(const SenderView& sender,
                                               const TransferMessage& message, bool to_utf8) {
  auto nick = protocol::encode_session_text_strict(to_utf8, sender.nick);
  auto file = protocol::encode_session_text_strict(to_utf8, message.file);
  // Checked for every kind, so even a refusal, which sends the re-encoded rest and not this file
  // text, is dropped when the file name cannot be written.
  if (!nick || !file) {
    return std::nullopt;
  }
  const protocol::TransferOffer offer{*nick,     sender.advertised_ipv4, sender.data_port,
                                      *file,     protocol::kUnknownChecksum,       sender.link_speed};
  // The roles turn round on the way: a download reaches the sharer as a request to upload. That
  // frame carries no address, while the two offer frames carry the sender's advertised address and
  // data port.
  switch (message.kind) {
  case TransferKind::Download:
    return protocol::build_upload_request(*nick, *file, sender.link_speed);
  case TransferKind::DownloadFirewall:
    return protocol::build_alternate_download_ack(offer);
  case TransferKind::UploadAccepted:
    return protocol::build_download_ack(offer);
  case TransferKind::UploadFailed: {
    const std::optional<std::string> rest = reencode_payload(sender.utf8, to_utf8, message.rest);
    if (!rest) {
      return std::nullopt;
    }
    return protocol::encode_upload_refused(*nick, *rest);
  }
  }
  return std::nullopt;
}

// The running outcome over the recipients tried: 255 until one is tried; a delivered
// terminal (0) wins over everything, then 1; an earlier 2 (or nothing yet) gives way.
std::uint8_t combine_outcome(std::uint8_t running, EgressOutcome next) {
  // Among values above 1, a 2 yields to a later value but other values stay: 2, 3, 2 ends as 3,
  // and 4, 3 ends as 4. A 0 anywhere makes the result 0.
  const auto value = static_cast<std::uint8_t>(next);
  if (running == 0 || value == 0) {
    return 0;
  }
  if (running == 1 || value == 1) {
    return 1;
  }
  return running == 255 || running == 2 ? value : running;
}

// Whether two firewalled users cannot reach each other: both have data port 0 and an
// advertised address, and their public addresses do not tell them apart.
struct FirewallPair {
  bool unreachable = false;
  bool distinct_public = false; // both public addresses valid and different
};
// The two flags are never both true. Two users with data port 0, advertised addresses and the same
// public address are unreachable; with different public addresses they are distinct_public
// instead. A missing public address counts as not distinct, and an advertised address of 0 on
// either side keeps the pair from being called unreachable.
FirewallPair firewall_pair(const SenderView& sender, const SessionSnapshot& terminal) {
  FirewallPair pair;
  const bool both_firewalled = sender.data_port == 0 && terminal.identity.data_port == 0;
  const std::optional<PublicEndpoint> theirs = public_endpoint_of(terminal);
  pair.distinct_public = both_firewalled && sender.public_endpoint && theirs &&
                         sender.public_endpoint->address != theirs->address;
  pair.unreachable = both_firewalled && sender.advertised_ipv4 != 0 &&
                     advertised_ipv4_of(terminal) != 0 && !pair.distinct_public;
  return pair;
}

void log_transfer_line(std::string_view error_id, TransferKind kind,
                       std::optional<EgressOutcome> outcome, std::string_view target) {
  DiagnosticLine line("KESTRUM_P2P_DELIVERY_DEGRADED");
  line.field("error_id", error_id).field("kind", transfer_kind_name(kind));
  // The field appears only when a delivery was tried; an encoding failure has no outcome to name.
  if (outcome) {
    line.field("outcome", egress_outcome_name(*outcome));
  }
  line.field("target", target).emit();
}

// Step 9: each recipient terminal in order, then the verdict over all of them.
boost::asio::awaitable<TransferOutcome>
deliver_to_recipients(const TransferRelay& relay, const SenderView& sender,
                      const TransferMessage& message, std::vector<SessionSnapshot> recipients) {
  TransferOutcome result;
  // 255 means that no terminal has been tried. Skipped terminals leave it unchanged, and the
  // verdict after the loop depends on that.
  std::uint8_t running = 255;
  bool both_firewalled = false;
  for (SessionSnapshot& terminal : recipients) {
    const FirewallPair pair = firewall_pair(sender, terminal);
    if (pair.unreachable) {
      both_firewalled = true;
      continue;
    }
    // Read before the terminal is moved into the delivery call, because the punch request back to
    // the downloader needs it afterwards.
    const std::optional<PublicEndpoint> theirs = public_endpoint_of(terminal);
    // distinct_public is set only when both public endpoints exist, so punch_pair also guards the
    // dereferences of both endpoints below.
    const bool punch_pair = message.kind == TransferKind::DownloadFirewall && pair.distinct_public;
    // Either request may be answered with 608 or 609, which find the downloader by it.
    if (is_download(message.kind) && sender.handle() != nullptr) {
      // Recorded before the frame is sent, so that a sharer who answers at once already finds the
      // route. The requester comes first and the sharer second, the same order as in the lookup
      // for answers.
      record_return_route(relay.egress, sender.nick, LocalReturnRoute{*sender.handle()},
                          terminal.identity.name, message.file);
    }
    const bool to_utf8 = terminal.identity.text_encoding == 1;
    std::optional<protocol::Frame> frame = recipient_frame(sender, message, to_utf8);
    if (!frame) {
      log_transfer_line("recipient-encoding-failed", message.kind, std::nullopt, message.nick);
      // The other terminals still get their chance. If this was the last one and none was tried,
      // the sender hears nothing about the encoding.
      continue;
    }
    std::vector<protocol::Frame> frames{std::move(*frame)};
    // Companion frames need the sender's own snapshot, which exists only for a sender connected
    // here. They follow the main frame in the same delivery.
    if (const auto* local = std::get_if<LocalUserLocation>(&sender.location)) {
      for (protocol::Frame& companion :
           xkp_companion_frames(terminal, local->snapshot, frames.front().payload.view())) {
        frames.push_back(std::move(companion));
      }
    }
    // Two firewalled users on distinct public addresses: the sharer is asked to connect
    // to the downloader, and (once the sharer has the request) the downloader to accept.
    if (punch_pair) {
      if (auto punch_frame = punch_request_for(terminal.xkp_punch_table, to_utf8, sender.nick,
                                               *sender.public_endpoint, true)) {
        frames.push_back(std::move(*punch_frame));
      }
    }
    // Copied because the terminal is moved away in the delivery call, and the punch request for
    // the downloader still has to name the sharer.
    const std::string recipient_nick = terminal.identity.name;
    std::string key = nick_key(recipient_nick);
    const EgressOutcome outcome =
        deliver_to_local_terminal(relay.egress, local_location_of(std::move(terminal), std::move(key)),
                                  frames);
    const auto* local_sender = std::get_if<LocalUserLocation>(&sender.location);
    // The downloader is asked to accept only after the sharer's frames were delivered here. This
    // request joins the sender's own reply list, as the sender is the downloader.
    if (outcome == EgressOutcome::Local && punch_pair && local_sender != nullptr) {
      if (auto back = punch_request_for(local_sender->snapshot.xkp_punch_table, sender.utf8,
                                        recipient_nick, *theirs, false)) {
        if (auto encoded = protocol::encode_frame(*back, relay.egress.max_payload())) {
          result.frames.push_back(std::move(*encoded));
        }
      }
    }
    running = combine_outcome(running, outcome);
  }
  // Nothing was tried: each terminal was unreachable or could not hold the text. One unreachable
  // terminal is enough for the firewall reply, and it is sent once however many there were.
  if (running == 255) {
    if (both_firewalled) {
      result.frames =
          co_await reply_transfer_failure(relay, TransferFailure::BothFirewalled, sender, message);
    }
    co_return result;
  }
  // Outcomes 0 and 1 count as success, so one terminal that took the frames hides failures at the
  // others. Above 1 the sender gets no frames, only the log line is written.
  if (running > 1) {
    log_transfer_line("destination-delivery-failed", message.kind,
                      static_cast<EgressOutcome>(running), message.nick);
    result.frames.clear();
    co_return result;
  }
  // Runs once for the whole set of terminals and only after a successful verdict, so an acceptance
  // that reached nobody is not recorded.
  if (message.kind == TransferKind::UploadAccepted) {
    record_transfer_accepted(relay, sender.nick, message.nick, message.file,
                             sender.is_local() ? 0 : 1);
  }
  co_return result;
}

// Wraps the refusal frames in an outcome that is always present. The request path returns an empty
// optional for a different case, an unreadable membership answer.
boost::asio::awaitable<std::optional<TransferOutcome>>
failed_outcome(const TransferRelay& relay, TransferFailure failure, const SenderView& sender,
               const TransferMessage& message) {
  TransferOutcome failed;
  failed.frames = co_await reply_transfer_failure(relay, failure, sender, message);
  co_return failed;
}

} // namespace

boost::asio::awaitable<std::optional<TransferOutcome>>
run_transfer_request(const TransferRelay& relay, SessionHandle sender,
                     const protocol::TransferRequest& request, bool utf8, bool points_exempt) {
  std::optional<SessionSnapshot> snapshot = relay.egress.registry().snapshot_by_session(sender);
  // A sender that has left gives an empty outcome, which still counts as an outcome, unlike
  // nullopt.
  if (!snapshot) {
    co_return TransferOutcome{};
  }
  const SenderView view = build_sender_view(std::move(*snapshot), utf8, points_exempt);
  TransferMessage message = transfer_message_of(request);
  // The view is passed by reference and lives in this coroutine's frame, so the call must be
  // awaited here and not handed on.
  co_return co_await deliver_transfer_request(relay, view, std::move(message));
}

boost::asio::awaitable<std::optional<TransferOutcome>>
deliver_transfer_request(const TransferRelay& relay, const SenderView& sender,
                         TransferMessage message) {
  const TransferContext& context = *relay.context;
  TransferOutcome outcome;

  switch (membership_gate(relay, sender, message.kind)) {
  case MembershipGateAnswer::Refused:
    co_return co_await failed_outcome(relay, TransferFailure::NoChannel, sender, message);
  case MembershipGateAnswer::Unreadable:
    // No outcome at all, as opposed to an empty one, so the caller can tell an unreadable gate
    // from a request that ended in silence.
    co_return std::nullopt;
  case MembershipGateAnswer::Allowed:
    break;
  }
  if (message.kind == TransferKind::Download && sender.level == UserLevel::Leech) {
    co_return co_await failed_outcome(relay, TransferFailure::Leech, sender, message);
  }
  if (consent_blocks(context, sender.nick)) {
    co_return co_await failed_outcome(relay, TransferFailure::Consent, sender, message);
  }
  std::optional<std::string> nick = protocol::decode_session_text(sender.utf8, message.nick_bytes);
  std::optional<std::string> file = protocol::decode_session_text(sender.utf8, message.file_bytes);
  // Bytes that do not read in the sender's encoding end the request without an answer. The code
  // below relies on the decoded nick and file set here.
  if (!nick || !file) {
    co_return outcome;
  }
  message.nick = std::move(*nick);
  message.file = std::move(*file);
  const std::string key = nick_key(message.nick);
  SessionRegistry& registry = relay.egress.registry();
  const UserDirectory* directory = relay.egress.directory();

  // The recipients here.
  std::vector<SessionSnapshot> recipients;
  std::optional<RemoteReturnRoute> answer_link;
  if (is_download(message.kind)) {
    // A download has at most one recipient, the terminal the registry picks for the file, whereas
    // an answer may go to several.
    if (std::optional<SessionSnapshot> sharer = registry.terminal_for_file(
            key, message.file, message.kind == TransferKind::DownloadFirewall)) {
      recipients.push_back(std::move(*sharer));
    }
    // A nick also seen behind links is asked there when no terminal here has the file.
    if (!recipients.empty() && sender.is_local() && directory != nullptr &&
        directory->lookup_network_user(message.nick) &&
        registry.user_shares_file(key, message.file) == ShareAnswer::No) {
      recipients.clear();
    }
  } else {
    // Only the downloader who asked for this file hears the sharer's answer, once.
    TransferReplyRoute route =
        find_recorded_reply_route(relay.egress, key, sender.nick, message.file, true);
    recipients = std::move(route.terminals);
    // Used only when no terminal here takes the answer and the downloader is known behind a link.
    answer_link = route.remote;
  }
  // Asking one's own nick is refused once it has two or more terminals here, whether or not a
  // recipient was found; with a single terminal the request goes on.
  if (sender.is_local() && is_download(message.kind) && key == nick_key(sender.nick) &&
      registry.terminal_handles_by_username(key).size() > 1) {
    co_return co_await failed_outcome(relay, TransferFailure::OwnShares, sender, message);
  }

  if (!recipients.empty()) {
    // The recipients are copies, so they stay valid while this check suspends. Whether a terminal
    // still takes frames is settled by its delivery outcome.
    if (const std::optional<std::int64_t> credit =
            co_await check_transfer_points(relay, sender, message)) {
      outcome.frames =
          co_await reply_transfer_failure(relay, TransferFailure::Points, sender, message, *credit);
      co_return outcome;
    }
    if (consent_blocks(context, message.nick)) {
      co_return co_await failed_outcome(relay, TransferFailure::Consent, sender, message);
    }
    // Comes after points and consent, so a request refused by those never reaches the flood check.
    // A dropped request gets no frames; its flood slot goes to the caller in the outcome.
    if (FloodCheck flood = check_transfer_flood(relay, sender, message); flood.dropped) {
      outcome.flood = std::move(flood.slot);
      co_return outcome;
    }
    // The list belongs to the named user and is searched for the sender's nick. Senders above the
    // user level are not held back by it.
    if (is_user_or_below(sender.level) && registry.ignore_list_contains(key, sender.nick)) {
      co_return co_await failed_outcome(relay, TransferFailure::Ignored, sender, message);
    }
    co_return co_await deliver_to_recipients(relay, sender, message, std::move(recipients));
  }

  // Nobody here: a linked server, a guild peer, or nowhere.
  const bool known_behind_link = directory != nullptr && directory->lookup_network_user(message.nick);
  if (known_behind_link) {
    // Relaying such a request again could send it round between linked servers.
    if (!sender.is_local()) {
      co_return outcome; // requests from links are not relayed onwards
    }
    // answer_link is empty for downloads, because only the lookup for answers fills it.
    co_return co_await relay_transfer_over_link(relay, sender, message, answer_link);
  }
  if (GuildTransferRoad* guild = context.guild.get()) {
    // Both conditions must hold: a guild peer that hosts the user but offers no transfers leads to
    // the not-online reply, just like an unknown nick.
    if (const std::optional<GuildUserRoute> route = guild->route_of(message.nick);
        route && guild->offers_transfers(*route)) {
      co_return co_await relay_transfer_to_guild(relay, sender, message, *route);
    }
  }
  co_return co_await failed_outcome(relay, TransferFailure::NotOnline, sender, message);
}

} // namespace kestrum
