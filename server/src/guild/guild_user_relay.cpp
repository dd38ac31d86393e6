#include "guild/guild_user_relay.hpp"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "delivery/user_egress.hpp"
#include "delivery/user_egress_delivery.hpp"
#include "protocol/session_text.hpp"
#include "registry/session_registry.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

namespace guild_user_relay_detail {
namespace {

enum : std::uint8_t { kUnreachable = 1, kIgnored = 2, kUnwritable = 7, kNoVisibleName = 11 };

std::string_view outcome_name(EgressOutcome outcome) noexcept {
  switch (outcome) {
  case EgressOutcome::Local: return "Local";
  case EgressOutcome::Linked: return "Linked";
  case EgressOutcome::Offline: return "Offline";
  case EgressOutcome::Unavailable: return "Unavailable";
  case EgressOutcome::PayloadTooLarge: return "PayloadTooLarge";
  }
  return "Unavailable";
}

} // namespace
} // namespace guild_user_relay_detail

bool is_relayed_user_notice(std::uint16_t type) noexcept { return type == 626 || type == 751 || type == 752; }

boost::asio::awaitable<std::optional<std::uint8_t>>
relay_user_notice(const UserEgress& egress, GuildUser sender, std::uint16_t type, std::string_view body) {
  namespace d = guild_user_relay_detail;
  const std::size_t space = body.find(' ');
  const std::string target(body.substr(0, space));
  const std::optional<std::string_view> text =
      space == std::string_view::npos ? std::nullopt : std::optional(body.substr(space + 1));
  const std::optional<ResolvedUser> found = resolve_user_location(egress, target);
  if (!found) {
    co_return d::kUnreachable;
  }
  const auto* local = std::get_if<LocalUserLocation>(&found->user.location);
  const std::optional<std::string>& shown = local != nullptr ? sender.visible_name : sender.qualified_name;
  if (!shown) {
    co_return local != nullptr ? d::kNoVisibleName : d::kUnreachable;
  }
  if (local != nullptr && type == 751 && egress.registry().ignore_list_contains(local->username_key, *shown)) {
    co_return d::kIgnored;
  }
  bool handled = false;
  std::optional<std::uint8_t> first_failure;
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
      first_failure = first_failure.value_or(d::kUnwritable);
      continue;
    }
    auto delivery =
        deliver_frames_to_location(egress, location, protocol::Frame{type, protocol::SharedBytes::copy_of(*payload)});
    const EgressOutcome outcome = co_await std::move(delivery);
    if (outcome == EgressOutcome::Offline) {
      first_failure = first_failure.value_or(d::kUnreachable);
      continue;
    }
    if (outcome == EgressOutcome::Unavailable || outcome == EgressOutcome::PayloadTooLarge) {
      DiagnosticLine("KESTRUM_GUILD_DEGRADED")
          .field("error_id", "relay-delivery")
          .field("outcome", d::outcome_name(outcome))
          .emit();
    }
    handled = true;
  }
  if (handled) {
    co_return std::nullopt;
  }
  co_return first_failure.value_or(d::kUnreachable);
}

boost::asio::awaitable<std::optional<std::uint8_t>>
relay_user_invite(const UserEgress& egress, std::shared_ptr<GuildChannelServices> channels,
                  ProtocolLanguage language, GuildUser sender, std::string body) {
  namespace d = guild_user_relay_detail;
  enum : std::uint8_t { kNoChannel = 3, kHiddenChannel = 12 };
  const std::size_t space = body.find(' ');
  const std::string target = body.substr(0, space);
  const std::string written = space == std::string::npos ? std::string() : body.substr(space + 1);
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
  if (!found || !std::holds_alternative<LocalUserLocation>(found->user.location)) {
    co_return d::kUnreachable;
  }
  if (!sender.visible_name) {
    co_return d::kNoVisibleName;
  }
  const std::string notice = render_protocol_text(ProtocolTextKey::CHANNEL_INVITE_NOTICE, language,
                                                  {{"channel", channel.name}, {"inviter", *sender.visible_name}});
  bool handled = false;
  std::optional<std::uint8_t> first_failure;
  const std::vector<UserLocation> targets = collect_user_delivery_targets(egress, target);
  for (const UserLocation& location : targets) {
    const bool utf8 = guild_target_utf8(egress, location, found->text_encoding != 0);
    const auto inviter = protocol::encode_session_text_strict(utf8, *sender.visible_name);
    const auto name = protocol::encode_session_text_strict(utf8, channel.name);
    const auto topic = protocol::encode_session_text_strict(utf8, channel.topic);
    const auto text = protocol::encode_session_text_strict(utf8, notice);
    if (!inviter || !name || !topic || !text) {
      first_failure = first_failure.value_or(d::kUnwritable);
      continue;
    }
    const std::string invitation = *inviter + ' ' + *name + " \"" + *topic + "\" 0 0";
    std::vector<protocol::Frame> frames{protocol::Frame{404, protocol::SharedBytes::copy_of(*text)},
                                        protocol::Frame{430, protocol::SharedBytes::copy_of(invitation)}};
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
            .field("outcome", d::outcome_name(outcome))
            .emit();
      }
    }
    if (gone) {
      first_failure = first_failure.value_or(d::kUnreachable);
      continue;
    }
    handled = true;
  }
  if (handled) {
    co_return std::nullopt;
  }
  co_return first_failure.value_or(d::kUnreachable);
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
