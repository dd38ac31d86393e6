/*
 * Handles relayed messages arriving from a guild peer: a private or client message is taken to its
 * recipient here or behind a link, and a failure report becomes a notice for the user whose
 * message failed. The two deliver functions run a series of checks and stop at the first that
 * fails; some answer the peer with a code, others end silently. The two notify functions resolve
 * the sender, choose the names to show and hand a builder to tell_sender. Guild and link are held
 * as shared pointers and messages by value, because the coroutines use them after suspending.
 */
#include "guild/guild_relay_delivery.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "core/text_trim.hpp"
#include "guild/guild_relay_codes.hpp"
#include "delivery/egress/user_egress.hpp"
#include "delivery/egress/user_egress_delivery.hpp"
#include "encoding/space_words.hpp"
#include "guild/guild_peer_checks.hpp"
#include "guild/guild_peer_link.hpp"
#include "guild/guild_service.hpp"
#include "guild/guild_user_relay.hpp"
#include "protocol/shares/direct_browse.hpp"
#include "protocol/guild/guild_codec.hpp"
#include "protocol/guild/guild_names.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "texts/bounded_payload.hpp"
#include "texts/message_replies.hpp"

namespace kestrum {

using protocol::MessageType;
using protocol::wire;

namespace asio = boost::asio;
using protocol::CapabilityCode;

namespace {

using namespace guild_relay_codes;

void answer(const GuildPeerLink& link, const protocol::GuildMessage& message) {
  (void)link.sender.send(message); // a refused answer is dropped
}

void degraded(std::string_view error_id) { DiagnosticLine("KESTRUM_GUILD_DEGRADED").field("error_id", error_id).emit(); }

bool is_direct_browse(std::uint16_t type) {
  return type == wire(MessageType::DirectBrowseRequest) ||
         type == wire(MessageType::DirectBrowseAccept);
}

protocol::Frame frame_of(protocol::MessageType type, std::string_view payload) {
  return protocol::Frame{protocol::wire(type), protocol::SharedBytes::copy_of(payload)};
}

// The guild user a failure report names, as the sender's terminal is to see it: its
// visible name locally, its qualified name behind a link; the nick as its peer
// announced it when the user has left or has no such name.
struct ReportedNames {
  std::string visible;
  std::string qualified;
};
ReportedNames reported_names(const GuildService& guild, const GuildPeerLink& link, std::string_view nick) {
  const std::optional<GuildUser> user = guild.presence().user_of_peer(link.peer_key, link.generation, nick);
  // Both names start as the announced nick and are replaced one by one: a user with a visible name
  // but no qualified one is shown by the nick behind a link.
  ReportedNames names{std::string(nick), std::string(nick)};
  if (user && user->visible_name) {
    names.visible = *user->visible_name;
  }
  if (user && user->qualified_name) {
    names.qualified = *user->qualified_name;
  }
  return names;
}


// One notice frame per terminal: none for a terminal that is to get nothing.
using NoticeBuilder = std::function<std::optional<protocol::Frame>(const UserLocation& target, bool utf8)>;

// The notices to every terminal of `sender`, their outcomes merged; the line when no
// terminal took one.
asio::awaitable<void> tell_sender(UserEgress egress, ResolvedUser sender, NoticeBuilder build,
                                  std::string error_id) {
  // The nick is looked up again here to get all terminals; the resolved user supplies only that
  // nick and its text encoding.
  const std::vector<UserLocation> targets = collect_user_delivery_targets(egress, sender.user.nick);
  std::optional<EgressOutcome> merged;
  for (const UserLocation& target : targets) {
    // Each terminal gets its own frame, because the name shown and the encoding can differ from
    // one to the next.
    std::optional<protocol::Frame> frame = build(target, guild_target_utf8(egress, target, sender.text_encoding != 0));
    if (!frame) {
      continue;
    }
    auto delivery = deliver_frames_to_location(egress, target, std::move(*frame));
    const EgressOutcome outcome = co_await std::move(delivery);
    merged = merged ? merge_egress_outcomes(*merged, outcome) : outcome;
  }
  // merged stays empty when no frame was built; that case and an Offline outcome write no line.
  if (merged && (*merged == EgressOutcome::Unavailable || *merged == EgressOutcome::PayloadTooLarge)) {
    degraded(error_id);
  }
}

// The "user is not online" notice around `name` for one terminal, as a 404; none for a
// local terminal that withholds error notices, or when the fixed texts alone do not fit.
std::optional<protocol::Frame> offline_notice(const GuildService& guild, const UserLocation& target,
                                              std::string_view name, bool utf8) {
  if (const auto* local = std::get_if<LocalUserLocation>(&target); local && local->snapshot.identity.error_notice_off) {
    return std::nullopt;
  }
  auto [before, after] = guild.user_offline_texts();
  const PayloadWrap wrap{std::move(before), std::move(after)};
  const std::optional<std::string> payload =
      compose_bounded_text_payload(wrap, name, utf8, static_cast<std::size_t>(guild.max_payload()));
  if (!payload) {
    return std::nullopt;
  }
  return frame_of(protocol::MessageType::ErrorMessage, *payload);
}

std::string_view name_for(const UserLocation& target, const ReportedNames& names) {
  return std::holds_alternative<LocalUserLocation>(target) ? names.visible : names.qualified;
}

} // namespace

asio::awaitable<void> deliver_guild_private_message(std::shared_ptr<GuildService> guild,
                                                    std::shared_ptr<GuildPeerLink> link,
                                                    protocol::GuildPrivateMessage message, GuildUser sender) {
  // The report returns the message's own from and to, so the peer can tell which message failed.
  // The references stay valid because the parameters live in the coroutine frame until it ends.
  const auto refuse = [&](std::uint8_t code) {
    answer(*link, protocol::GuildPrivateMessageFailure{guild->local_identity().server_name, message.from, message.to,
                                                       code});
  };
  const std::shared_ptr<UserEgress> egress = guild->user_egress();
  if (!egress) {
    // No delivery service to look the recipient up in.
    degraded("im-target");
    refuse(kUnreachable);
    co_return;
  }
  const std::optional<PrivateMessageRoute> route = resolve_private_message_route(*egress, message.to);
  if (!route) {
    // Nowhere: left as an offline message when it can be, answered in every case.
    const std::optional<MsgServDrop> drop = guild->offline_messages();
    // The qualified name is preferred as the author, with the visible name as the fallback; a
    // sender with neither, or a blank text, leaves no offline message.
    const std::optional<std::string>& author = sender.qualified_name ? sender.qualified_name : sender.visible_name;
    if (drop && author && !trim_white_space(message.text).empty()) {
      auto leaving = drop_offline_message(*drop, *author, message.to, message.text);
      co_await std::move(leaving);
    }
    refuse(kUnreachable);
    co_return;
  }
  const auto* local = std::get_if<LocalUserLocation>(&route->user.location);
  // The recipient's place decides which name must exist: a local recipient needs the visible name
  // and the message fails with 11 without it, one behind a link needs the qualified name and it
  // fails with 1.
  const std::optional<std::string>& name = local != nullptr ? sender.visible_name : sender.qualified_name;
  if (!name) {
    refuse(local != nullptr ? kNoVisibleName : kUnreachable);
    co_return;
  }
  // The peer gets no failure in this case.
  if (route->refuses_messages) {
    co_return;
  }
  // A cloaked moderator gets the same code 1 as a recipient who is nowhere. The test stands before
  // the ignore list, whose code 2 would tell the peer that the user is online.
  if (is_moderator_or_above(route->user.level) && route->cloaked) {
    refuse(kUnreachable);
    co_return;
  }
  // Only a local recipient's ignore list is asked, with the visible name, the one that recipient
  // sees.
  if (local != nullptr && egress->registry().ignore_list_contains(local->username_key, *name)) {
    refuse(kIgnored);
    co_return;
  }
  // Blank text is dropped without an answer, but only after the refusals above: blank text to
  // someone who ignores the sender still gets 2.
  if (trim_white_space(message.text).empty()) {
    co_return;
  }
  const bool utf8 = route->text_encoding != 0;
  // The name has to survive strict encoding or the message is refused, while the text is written
  // with the non-strict encoder. For a local recipient the encoded name serves only as this test.
  const auto written_name = protocol::encode_session_text_strict(utf8, *name);
  if (!written_name) {
    refuse(kUnwritableName);
    co_return;
  }
  EgressOutcome outcome = EgressOutcome::Unavailable;
  if (local != nullptr) {
    outcome = deliver_text_to_user(*egress, local->username_key, *name, message.text, false);
  } else {
    const std::string payload = *written_name + ' ' + protocol::encode_session_text(utf8, message.text);
    // The limit covers name, space and text together: a 12-byte name and 500 bytes of text make
    // 513 bytes. A payload over the limit is not cut but counted as PayloadTooLarge.
    if (payload.size() > egress->max_payload()) {
      outcome = EgressOutcome::PayloadTooLarge;
    } else {
      auto delivery = deliver_frames_to_location(*egress, route->user.location,
                                                 frame_of(protocol::MessageType::PrivateMessage, payload));
      outcome = co_await std::move(delivery);
    }
  }
  // The recipient can go offline between the lookup and the delivery, and the peer is then told 1
  // as if nobody had been found. Unavailable and PayloadTooLarge only write a diagnostic line.
  if (outcome == EgressOutcome::Offline) {
    refuse(kUnreachable);
  } else if (outcome == EgressOutcome::Unavailable || outcome == EgressOutcome::PayloadTooLarge) {
    degraded("im-delivery");
  }
}

asio::awaitable<void> notify_private_message_failure(std::shared_ptr<GuildService> guild,
                                                     std::shared_ptr<GuildPeerLink> link,
                                                     protocol::GuildPrivateMessageFailure failure) {
  // The quiet pair is asked for before any lookup, so this happens even when the sender is no
  // longer here.
  if (guild->consume_quiet_pair(link->peer_key, link->generation, failure.sender, failure.recipient)) {
    co_return;
  }
  const std::shared_ptr<UserEgress> egress = guild->user_egress();
  std::optional<ResolvedUser> sender = egress ? resolve_user_location(*egress, failure.sender) : std::nullopt;
  if (!sender) {
    co_return;
  }
  ReportedNames names = reported_names(*guild, *link, failure.recipient);
  NoticeBuilder build = [guild, names = std::move(names)](const UserLocation& target, bool utf8) {
    return offline_notice(*guild, target, name_for(target, names), utf8);
  };
  auto telling = tell_sender(*egress, std::move(*sender), std::move(build), "im-failure-notice");
  co_await std::move(telling);
}

asio::awaitable<void> deliver_guild_relayed_message(std::shared_ptr<GuildService> guild,
                                                    std::shared_ptr<GuildPeerLink> link,
                                                    protocol::GuildRelayedMessage message, GuildUser sender) {
  const std::string server = guild->local_identity().server_name;
  const std::optional<CapabilityCode> needs = relay_capability(message.type);
  const std::string_view body = message.body;
  // Copied out of the body now, because the body is moved into some of the relay calls below while
  // the failure report after them still needs the target.
  const std::string target(encoding::first_word(body));
  if (!needs) {
    // A type without a capability is not relayed. The failure report names the target, so it is
    // sent only when the body's first word is a guild token; otherwise the peer gets a
    // GuildPeerError, whose 6 and 8 are not values of guild_relay_codes.
    if (!target.empty() && protocol::is_guild_token(target)) {
      answer(*link, protocol::GuildRelayFailure{server, message.type, message.nick, target, kNotRelayable});
    } else {
      answer(*link, protocol::GuildPeerError{wire(MessageType::GuildRelayedMessage), 6, {}});
    }
    co_return;
  }
  // The agreement is tested before the body, so a peer without the capability gets 8 even when its
  // body is malformed as well.
  if (!holds_capability(link->capabilities, *needs)) {
    answer(*link, protocol::GuildPeerError{wire(MessageType::GuildRelayedMessage), 8, {}});
    co_return;
  }
  if (!protocol::is_valid_relayed_body(message.type, message.body)) {
    answer(*link, protocol::GuildPeerError{wire(MessageType::GuildRelayedMessage), 6, {}});
    co_return;
  }
  const std::shared_ptr<UserEgress> egress = guild->user_egress();
  // Without a delivery service nothing is relayed.
  if (!egress) {
    answer(*link, protocol::GuildRelayFailure{server, message.type, message.nick, target, kNoRelay});
    co_return;
  }
  // Stays empty unless a relay call returns a code, and an empty value sends the peer nothing.
  std::optional<std::uint8_t> failed;
  if (message.type == wire(MessageType::ChannelInvite)) {
    auto inviting = relay_user_invite(*egress, guild->channel_services(), guild->language(), std::move(sender),
                                      std::move(message.body));
    failed = co_await std::move(inviting);
  } else if (message.type == wire(MessageType::QueueLimit)) {
    auto reporting = relay_user_queue_limit(*egress, std::move(sender), std::move(message.body));
    failed = co_await std::move(reporting);
  } else if (is_direct_browse(message.type)) {
    // No registry of direct browses is asked first: the target's terminals are judged
    // here (ignore list, two firewalled users), and its 641 reaches the guild user by the
    // guild road, which needs nothing recorded.
    auto browsing = relay_user_direct_browse(*egress, std::move(sender), message.type, std::move(message.body),
                                             message.ip, message.port);
    failed = co_await std::move(browsing);
  } else {
    auto relaying = relay_user_notice(*egress, std::move(sender), message.type, message.body);
    failed = co_await std::move(relaying);
  }
  if (failed) {
    answer(*link, protocol::GuildRelayFailure{server, message.type, message.nick, target, *failed});
  }
}

asio::awaitable<void> notify_relay_failure(std::shared_ptr<GuildService> guild, std::shared_ptr<GuildPeerLink> link,
                                           protocol::GuildRelayFailure failure) {
  // A report counts only for a type this link agreed to carry; a type without a capability gets
  // the same 8.
  const std::optional<CapabilityCode> needs = relay_capability(failure.type);
  if (!needs || !holds_capability(link->capabilities, *needs)) {
    answer(*link, protocol::GuildPeerError{wire(MessageType::GuildRelayFailure), 8, {}});
    co_return;
  }
  const std::shared_ptr<UserEgress> egress = guild->user_egress();
  if (!egress) {
    co_return;
  }
  const bool browse = is_direct_browse(failure.type);
  std::optional<ResolvedUser> sender = resolve_user_location(*egress, failure.sender);
  // For other types the notice goes only to a sender on this server; a direct browse report also
  // reaches one behind a link.
  if (!sender || (!browse && !std::holds_alternative<LocalUserLocation>(sender->user.location))) {
    co_return;
  }
  ReportedNames names = reported_names(*guild, *link, failure.target);
  NoticeBuilder build = [guild, names = std::move(names), type = failure.type, code = failure.code,
                         browse](const UserLocation& target, bool utf8) -> std::optional<protocol::Frame> {
    const std::string_view name = name_for(target, names);
    if (!browse) {
      return offline_notice(*guild, target, name, utf8);
    }
    // The browse error carries the encoded name, so a terminal whose encoding cannot hold it gets
    // no frame, while the sender's other terminals are still served.
    const auto written = protocol::encode_session_text_strict(utf8, name);
    if (!written) {
      return std::nullopt;
    }
    std::optional<std::string> text;
    // Only code 16 has a text of its own; 1, 2 and the rest read as the user being offline. The
    // firewall text is given the other user's name when a request failed and an empty name for an
    // accept.
    if (code == kBothFirewalled) {
      const bool request = type == wire(MessageType::DirectBrowseRequest);
      text = render_both_firewalled(guild->language(), request ? name : std::string_view(), utf8);
    } else {
      auto [before, after] = guild->user_offline_texts();
      const PayloadWrap wrap{std::move(before), std::move(after)};
      text = compose_bounded_text_payload(wrap, name, utf8, static_cast<std::size_t>(guild->max_payload()));
    }
    if (!text) {
      return std::nullopt;
    }
    return protocol::encode_direct_browse_error(*written, *text);
  };
  auto telling = tell_sender(*egress, std::move(*sender), std::move(build), "relay-failure-notice");
  co_await std::move(telling);
}

} // namespace kestrum
