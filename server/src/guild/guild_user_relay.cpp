#include "guild/guild_user_relay.hpp"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "delivery/egress/return_routes.hpp"
#include "delivery/gates/transfer_sender_view.hpp"
#include "delivery/egress/user_egress.hpp"
#include "delivery/egress/user_egress_delivery.hpp"
#include "encoding/space_words.hpp"
#include "guild/guild_relay_codes.hpp"
#include "protocol/shares/direct_browse.hpp"
#include "protocol/session/login.hpp"
#include "protocol/frames/notice.hpp"
#include "protocol/users/queue_limit.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "texts/message_replies.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

namespace guild_user_relay_detail {
namespace {

using namespace guild_relay_codes;

// The link that carries a user behind one, with the encoding it writes in; none (after
// the line `error_id=<step>` under `event`) when the link egress is missing or the link
// no longer routes the user.
struct LinkTarget {
  std::shared_ptr<LinkEgress> egress;
  std::int64_t link_id = 0;
  std::int32_t link_slot = 0;
  bool utf8 = true;
};
std::optional<LinkTarget> link_target(const UserEgress& egress, const NetworkUserView& entry, std::string_view event) {
  std::shared_ptr<LinkEgress> link = egress.link_egress();
  if (!link) {
    DiagnosticLine(event).field("error_id", "link-owner-unavailable").emit();
    return std::nullopt;
  }
  const std::optional<LinkRoute> route =
      egress.directory() != nullptr ? egress.directory()->route_for_link(entry.link_slot) : std::nullopt;
  if (!route || route->link_id != entry.link_id || route->text_encoding == kLinkRouteNoEncoding) {
    DiagnosticLine(event).field("error_id", "link-egress-unavailable").emit();
    return std::nullopt;
  }
  return LinkTarget{std::move(link), entry.link_id, entry.link_slot, route->text_encoding == kLinkRouteUtf8};
}

std::optional<NetworkUserView> network_user(const UserEgress& egress, std::string_view nick) {
  return egress.directory() != nullptr ? egress.directory()->lookup_network_user(nick) : std::nullopt;
}

// The answer of a relay tried on each terminal of its target: none (relayed) once any
// terminal took it, else the first terminal's refusal, else unreachable.
class TerminalAnswers {
public:
  void refused(std::uint8_t code) noexcept { first_refusal_ = first_refusal_.value_or(code); }
  void taken() noexcept { taken_ = true; }
  [[nodiscard]] std::optional<std::uint8_t> answer() const noexcept {
    if (taken_) {
      return std::nullopt;
    }
    return first_refusal_.value_or(kUnreachable);
  }

private:
  bool taken_ = false;
  std::optional<std::uint8_t> first_refusal_;
};

// The relayed report, its parts taken from a body of the checked form.
struct QueueLimitBody {
  std::string requester;
  std::string file;
  std::optional<std::string> limit;
};
QueueLimitBody queue_limit_body(std::string_view body) {
  QueueLimitBody parts{std::string(encoding::first_word(body)), {}, std::nullopt};
  const std::string_view rest = encoding::after_first_word(body);
  const std::size_t close = rest.size() > 1 ? rest.find('"', 1) : std::string_view::npos;
  if (close == std::string_view::npos) {
    return parts;
  }
  parts.file = std::string(rest.substr(1, close - 1));
  if (close + 2 <= rest.size()) {
    parts.limit = std::string(rest.substr(close + 2));
  }
  return parts;
}

} // namespace
} // namespace guild_user_relay_detail

boost::asio::awaitable<std::optional<std::uint8_t>>
relay_user_notice(const UserEgress& egress, GuildUser sender, std::uint16_t type, std::string_view body) {
  namespace d = guild_user_relay_detail;
  const std::optional<encoding::WordAndRest> parts = encoding::split_first_word(body);
  const std::string target(encoding::first_word(body));
  const std::optional<std::string_view> text =
      parts ? std::optional<std::string_view>(parts->rest) : std::nullopt;
  const std::optional<ResolvedUser> found = resolve_user_location(egress, target);
  if (!found) {
    co_return d::kUnreachable;
  }
  const auto* local = std::get_if<LocalUserLocation>(&found->user.location);
  const std::optional<std::string>& shown = local != nullptr ? sender.visible_name : sender.qualified_name;
  if (!shown) {
    co_return local != nullptr ? d::kNoVisibleName : d::kUnreachable;
  }
  if (local != nullptr && type == wire(MessageType::UserPing) &&
      egress.registry().ignore_list_contains(local->username_key, *shown)) {
    co_return d::kIgnored;
  }
  d::TerminalAnswers answers;
  const std::vector<UserLocation> targets = collect_user_delivery_targets(egress, target);
  for (const UserLocation& location : targets) {
    const bool utf8 = guild_target_utf8(egress, location, found->text_encoding != 0);
    auto payload = protocol::encode_session_text_strict(utf8, *shown);
    if (payload && text) {
      auto written = protocol::encode_session_text_strict(utf8, *text);
      if (written) {
        payload->append(" ").append(*written);
      } else {
        payload = std::unexpected(written.error());
      }
    }
    if (!payload) {
      answers.refused(d::kUnwritableName);
      continue;
    }
    auto delivery =
        deliver_frames_to_location(egress, location, protocol::Frame{type, protocol::SharedBytes::copy_of(*payload)});
    const EgressOutcome outcome = co_await std::move(delivery);
    if (outcome == EgressOutcome::Offline) {
      answers.refused(d::kUnreachable);
      continue;
    }
    if (outcome == EgressOutcome::Unavailable || outcome == EgressOutcome::PayloadTooLarge) {
      DiagnosticLine("KESTRUM_GUILD_DEGRADED")
          .field("error_id", "relay-delivery")
          .field("outcome", egress_outcome_name(outcome))
          .emit();
    }
    answers.taken();
  }
  co_return answers.answer();
}

boost::asio::awaitable<std::optional<std::uint8_t>>
relay_user_invite(const UserEgress& egress, std::shared_ptr<GuildChannelServices> channels,
                  ProtocolLanguage language, GuildUser sender, std::string body) {
  namespace d = guild_user_relay_detail;
  enum : std::uint8_t { kNoChannel = 3, kHiddenChannel = 12 };
  const std::string target(encoding::first_word(body));
  const std::string written(encoding::after_first_word(body));
  if (!channels) {
    co_return kNoChannel;
  }
  const GuildChannelServices::InviteLookup lookup = channels->invite_channel(written);
  if (!lookup.ok) {
    co_return kNoChannel;
  }
  GuildInviteChannel channel{written, {}};
  if (lookup.channel) {
    if (!channels->visible_channel_name(written)) {
      co_return kHiddenChannel;
    }
    channel = *lookup.channel;
  }
  const std::optional<ResolvedUser> found = resolve_user_location(egress, target);
  if (!found) {
    co_return d::kUnreachable;
  }
  if (!std::holds_alternative<LocalUserLocation>(found->user.location)) {
    // A user behind a classic link is invited by its own server, which gets the
    // inviter's command as a user of that link sent it: "<qualified name> <nick> <channel>".
    const std::optional<NetworkUserView> entry = d::network_user(egress, target);
    if (!entry || !sender.qualified_name) {
      co_return d::kUnreachable;
    }
    const std::optional<d::LinkTarget> link = d::link_target(egress, *entry, "KESTRUM_GUILD_DEGRADED");
    if (!link) {
      co_return d::kUnreachable;
    }
    const auto inviter = protocol::encode_session_text_strict(link->utf8, *sender.qualified_name);
    const auto invitation = protocol::encode_session_text_strict(link->utf8, entry->name + ' ' + channel.name);
    if (!inviter || !invitation) {
      co_return d::kUnwritableName;
    }
    auto sending = link->egress->send_to_link(
        link->link_id, link->link_slot,
        protocol::encode_sender_text(wire(MessageType::ChannelInvite), *inviter, *invitation));
    if (!co_await std::move(sending)) {
      co_return d::kUnreachable;
    }
    co_return std::nullopt;
  }
  if (!sender.visible_name) {
    co_return d::kNoVisibleName;
  }
  d::TerminalAnswers answers;
  const std::vector<UserLocation> targets = collect_user_delivery_targets(egress, target);
  for (const UserLocation& location : targets) {
    const bool utf8 = guild_target_utf8(egress, location, found->text_encoding != 0);
    const auto inviter = protocol::encode_session_text_strict(utf8, *sender.visible_name);
    const auto name = protocol::encode_session_text_strict(utf8, channel.name);
    const auto topic = protocol::encode_session_text_strict(utf8, channel.topic);
    const auto text = render_channel_invite_notice(language, *sender.visible_name, channel.name, utf8);
    if (!inviter || !name || !topic || !text) {
      answers.refused(d::kUnwritableName);
      continue;
    }
    const std::string invitation = *inviter + ' ' + *name + " \"" + *topic + "\" 0 0";
    std::vector<protocol::Frame> frames{
        protocol::build_error_message_frame(protocol::SharedBytes::copy_of(*text)),
        protocol::Frame{wire(MessageType::ChannelInvite),
                        protocol::SharedBytes::copy_of(invitation)}};
    bool gone = false;
    for (protocol::Frame& frame : frames) {
      auto delivery = deliver_frames_to_location(egress, location, std::move(frame));
      const EgressOutcome outcome = co_await std::move(delivery);
      if (outcome == EgressOutcome::Offline) {
        gone = true;
        break; // the terminal's other frame is not sent
      }
      if (outcome != EgressOutcome::Local) {
        DiagnosticLine("KESTRUM_GUILD_DEGRADED")
            .field("error_id", "invite-delivery")
            .field("outcome", egress_outcome_name(outcome))
            .emit();
      }
    }
    if (gone) {
      answers.refused(d::kUnreachable);
      continue;
    }
    answers.taken();
  }
  co_return answers.answer();
}

boost::asio::awaitable<std::optional<std::uint8_t>>
relay_user_queue_limit(const UserEgress& egress, GuildUser sender, std::string body) {
  namespace d = guild_user_relay_detail;
  const d::QueueLimitBody report = d::queue_limit_body(body);
  const std::string key = nick_key(report.requester);
  TransferReplyRoute route = find_transfer_reply_route(egress, key, sender.visible_name.value_or(std::string()),
                                                       report.file, /*take=*/false);
  if (route.terminals.empty()) {
    const std::optional<NetworkUserView> entry = d::network_user(egress, report.requester);
    if (!entry || !sender.qualified_name) {
      co_return d::kUnreachable;
    }
    const std::optional<d::LinkTarget> link = d::link_target(egress, *entry, "KESTRUM_QUEUE_LIMIT_DEGRADED");
    if (!link) {
      co_return std::nullopt;
    }
    std::string rest = entry->name + " \"" + report.file + '"';
    if (report.limit) {
      rest.append(" ").append(*report.limit);
    }
    const auto reporter = protocol::encode_session_text_strict(link->utf8, *sender.qualified_name);
    const auto payload = protocol::encode_session_text_strict(link->utf8, rest);
    if (!reporter || !payload) {
      DiagnosticLine("KESTRUM_QUEUE_LIMIT_DEGRADED").field("error_id", "sender-transcode").emit();
      co_return std::nullopt;
    }
    auto sending = link->egress->send_to_link(link->link_id, link->link_slot,
                                              protocol::encode_queue_limit(*reporter, *payload));
    if (!co_await std::move(sending)) {
      DiagnosticLine("KESTRUM_QUEUE_LIMIT_DEGRADED").field("error_id", "linked-send-failed").emit();
    }
    co_return std::nullopt;
  }
  if (!sender.visible_name) {
    co_return d::kNoVisibleName;
  }
  std::optional<std::uint8_t> result = d::kUnwritableName;
  for (SessionSnapshot& terminal : route.terminals) {
    const bool utf8 = terminal.identity.text_encoding != 0;
    const auto reporter = protocol::encode_session_text_strict(utf8, *sender.visible_name);
    const auto file = protocol::encode_session_text_strict(utf8, report.file);
    if (!reporter || !file) {
      continue;
    }
    // The guild user's share is not indexed here: its file size reads 0.
    protocol::Frame frame = protocol::encode_queue_limit_reply(*reporter, *file, 0, report.limit.value_or("0"));
    auto delivery = deliver_frames_to_location(egress, local_location_of(std::move(terminal), key), std::move(frame));
    const EgressOutcome outcome = co_await std::move(delivery);
    if (outcome == EgressOutcome::Local) {
      result = std::nullopt;
    } else {
      DiagnosticLine("KESTRUM_QUEUE_LIMIT_DEGRADED")
          .field("error_id", "target-delivery")
          .field("outcome", egress_outcome_name(outcome))
          .emit();
      if (result == d::kUnwritableName) {
        result = d::kUnreachable;
      }
    }
  }
  co_return result;
}

boost::asio::awaitable<std::optional<std::uint8_t>>
relay_user_direct_browse(const UserEgress& egress, GuildUser sender, std::uint16_t type, std::string body,
                         std::uint32_t address, std::uint16_t port) {
  namespace d = guild_user_relay_detail;
  using protocol::DirectBrowseKind;
  if (type != wire(MessageType::DirectBrowseRequest) &&
      type != wire(MessageType::DirectBrowseAccept)) {
    co_return d::kNotRelayable;
  }
  const DirectBrowseKind kind = type == wire(MessageType::DirectBrowseRequest)
                                    ? DirectBrowseKind::Request
                                    : DirectBrowseKind::Accept;
  const std::string target(encoding::first_word(body));
  const std::string key = nick_key(target);
  std::vector<SessionSnapshot> terminals =
      kind == DirectBrowseKind::Accept && sender.visible_name
          ? find_transfer_reply_route(egress, key, *sender.visible_name, std::nullopt, /*take=*/false).terminals
          : egress.registry().snapshots_by_username(key);
  if (terminals.empty()) {
    const std::optional<NetworkUserView> entry = d::network_user(egress, target);
    if (!entry || !sender.qualified_name) {
      co_return d::kUnreachable;
    }
    const std::optional<d::LinkTarget> link = d::link_target(egress, *entry, "KESTRUM_DIRECT_BROWSE_DEGRADED");
    if (!link) {
      co_return std::nullopt;
    }
    const auto name = protocol::encode_session_text_strict(link->utf8, *sender.qualified_name);
    const auto nick = protocol::encode_session_text_strict(link->utf8, entry->name);
    if (!name || !nick) {
      co_return std::nullopt;
    }
    auto sending = link->egress->send_to_link(link->link_id, link->link_slot,
                                              protocol::encode_direct_browse_pair(kind, *name, *nick));
    if (!co_await std::move(sending)) {
      DiagnosticLine("KESTRUM_DIRECT_BROWSE_DEGRADED").field("error_id", "linked-send-failed").emit();
    }
    co_return std::nullopt;
  }
  if (!sender.visible_name) {
    co_return d::kNoVisibleName;
  }
  if (egress.registry().ignore_list_contains(key, *sender.visible_name)) {
    co_return d::kIgnored;
  }
  const bool sender_firewalled = port == 0 && address != 0;
  d::TerminalAnswers answers;
  for (SessionSnapshot& terminal : terminals) {
    const bool terminal_firewalled = terminal.identity.data_port == 0;
    if (sender_firewalled && terminal_firewalled && advertised_ipv4_of(terminal) != 0) {
      answers.refused(d::kBothFirewalled);
      continue;
    }
    const auto name = protocol::encode_session_text_strict(terminal.identity.text_encoding != 0, *sender.visible_name);
    if (!name) {
      answers.refused(d::kUnwritableName);
      continue;
    }
    std::optional<protocol::DirectBrowseAddress> where;
    if (kind == DirectBrowseKind::Accept || terminal_firewalled) {
      where = protocol::DirectBrowseAddress{address, port};
    }
    protocol::Frame frame = protocol::encode_direct_browse(kind, *name, where);
    auto delivery = deliver_frames_to_location(egress, local_location_of(std::move(terminal), key), std::move(frame));
    const EgressOutcome outcome = co_await std::move(delivery);
    if (outcome == EgressOutcome::Offline) {
      answers.refused(d::kUnreachable);
      continue;
    }
    if (outcome != EgressOutcome::Local) {
      DiagnosticLine("KESTRUM_DIRECT_BROWSE_DEGRADED")
          .field("error_id", "guild-delivery")
          .field("outcome", egress_outcome_name(outcome))
          .emit();
    }
    answers.taken();
  }
  co_return answers.answer();
}

bool guild_target_utf8(const UserEgress& egress, const UserLocation& target, bool fallback) {
  if (const auto* local = std::get_if<LocalUserLocation>(&target)) {
    return local->snapshot.identity.text_encoding != 0;
  }
  const auto& remote = std::get<RemoteUserLocation>(target);
  const std::optional<LinkRoute> route =
      egress.directory() != nullptr ? egress.directory()->route_for_link(remote.link_slot) : std::nullopt;
  if (!route || route->text_encoding == kLinkRouteNoEncoding) {
    return fallback;
  }
  return route->text_encoding != kLinkRouteCp932;
}

} // namespace kestrum
