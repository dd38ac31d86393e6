#include "guild/guild_peer_dispatch.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <variant>

#include "async/blocking_pool.hpp"
#include "core/diagnostic_line.hpp"
#include "guild/guild_service.hpp"
#include "persistence/registered_users.hpp"
#include "protocol/guild_codec.hpp"
#include "registry/session_record.hpp"

namespace kestrum {

namespace asio = boost::asio;
using protocol::CapabilityCode;

namespace guild_dispatch_detail {
namespace {

enum : std::uint8_t { kMalformed = 6, kNotAllowed = 8, kUnknownUser = 13, kWrongOrigin = 14 };

// The capability a message family needs; none for the session's own messages.
std::optional<CapabilityCode> needed_capability(std::uint16_t type, const GuildPeerLink& link) {
  const auto holds = [&link](CapabilityCode code) {
    return std::find(link.capabilities.begin(), link.capabilities.end(), code) != link.capabilities.end();
  };
  if (type >= 9020 && type <= 9024) {
    return CapabilityCode::Chat;
  }
  if (type == 9030 || type == 9031) {
    return CapabilityCode::Im;
  }
  if (type == 9043) {
    return holds(CapabilityCode::Search) ? CapabilityCode::Search : CapabilityCode::Browse;
  }
  if (type >= 9040 && type <= 9042) {
    return CapabilityCode::Browse;
  }
  if (type >= 9050 && type <= 9052) {
    return CapabilityCode::Search;
  }
  if (type >= 9060 && type <= 9065) {
    return CapabilityCode::Xfer;
  }
  return std::nullopt;
}

// The nick a message acts for, which must be a user the peer announced; none for
// messages that act for nobody here.
std::optional<std::string_view> acting_nick(const protocol::GuildMessage& message) {
  return std::visit(
      [](const auto& m) -> std::optional<std::string_view> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, protocol::GuildChannelJoin> || std::is_same_v<M, protocol::GuildChannelPart> ||
                      std::is_same_v<M, protocol::GuildChannelText> ||
                      std::is_same_v<M, protocol::GuildChannelEmote> ||
                      std::is_same_v<M, protocol::GuildRelayedMessage>) {
          return m.nick;
        } else if constexpr (std::is_same_v<M, protocol::GuildPrivateMessage> ||
                             std::is_same_v<M, protocol::GuildDownloadRequest> ||
                             std::is_same_v<M, protocol::GuildFirewalledDownloadRequest>) {
          return m.from;
        } else if constexpr (std::is_same_v<M, protocol::GuildDownloadAck> ||
                             std::is_same_v<M, protocol::GuildFirewalledDownloadAck>) {
          return m.entry.nick;
        } else {
          return std::nullopt;
        }
      },
      message);
}

std::string_view origin_of(const protocol::GuildMessage& message) {
  return std::visit(
      [](const auto& m) -> std::string_view {
        if constexpr (requires { m.srv; }) {
          return m.srv;
        } else {
          return {};
        }
      },
      message);
}

bool same_ascii_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

void answer_error(const GuildPeerLink& link, std::uint16_t type, std::uint8_t code) {
  const protocol::GuildMessage error = protocol::GuildPeerError{type, code, {}};
  (void)link.sender.send(error); // a refused answer is dropped
}

// The name keys among the user's candidate names that must not be chosen: registered
// accounts, and any whose lookup failed.
std::set<std::string, std::less<>> registered_candidates(const Database& db, const std::vector<std::string>& keys) {
  std::set<std::string, std::less<>> reserved;
  for (const std::string& key : keys) {
    const auto account = load_registered_user(db, key);
    if (!account || account->has_value()) {
      reserved.insert(key);
    }
  }
  return reserved;
}

asio::awaitable<void> apply_announce(std::shared_ptr<GuildService> guild, std::shared_ptr<GuildPeerLink> link,
                                     protocol::GuildUserAnnounce announce) {
  GuildPresence& presence = guild->presence();
  if (presence.peer_user_count(link->peer_key) >= kMaxPeerUsers &&
      !presence.user_of_peer(link->peer_key, link->generation, announce.nick)) {
    if (!link->user_limit_reported) {
      link->user_limit_reported = true;
      DiagnosticLine("KESTRUM_GUILD_DEGRADED").field("error_id", "peer-user-limit").field("peer", link->hostname).emit();
    }
    co_return;
  }
  std::vector<std::string> keys{nick_key(announce.nick), nick_key(suffixed_name(announce.nick, link->hostname))};
  if (link->abbreviation) {
    keys.push_back(nick_key(suffixed_name(announce.nick, *link->abbreviation)));
  }
  std::set<std::string, std::less<>> reserved;
  if (guild->database() && guild->pool() != nullptr) {
    try {
      auto job = [db = *guild->database(), keys = std::move(keys)] { return registered_candidates(db, keys); };
      reserved = co_await guild->pool()->run(std::move(job));
    } catch (const std::exception&) {
      reserved.clear(); // the pool is gone: nothing is known to be registered
    }
  }
  (void)guild->apply_peer_announce(link->peer_key, link->generation, announce, reserved);
}

// The answer to a request no local service can serve yet.
void answer_unserved(const GuildService& guild, const GuildPeerLink& link, const protocol::GuildMessage& message) {
  const std::string server = guild.local_identity().server_name;
  protocol::GuildMessage answer;
  if (const auto* browse = std::get_if<protocol::GuildBrowseRequest>(&message)) {
    const bool known = guild.presence().user_of_peer(link.peer_key, link.generation, browse->nick).has_value();
    answer = protocol::GuildBrowseEnd{server, browse->request_id,
                                      static_cast<std::uint8_t>(known ? 3 : kUnknownUser), browse->target, 0};
  } else if (const auto* search = std::get_if<protocol::GuildSearchRequest>(&message)) {
    const bool known = guild.presence().user_of_peer(link.peer_key, link.generation, search->nick).has_value();
    answer = protocol::GuildSearchEnd{server, search->request_id, static_cast<std::uint8_t>(known ? 3 : kUnknownUser),
                                      0};
  } else if (const auto* download = std::get_if<protocol::GuildDownloadRequest>(&message)) {
    answer = protocol::GuildUploadFailed{server, download->from, 3, download->to, download->filename};
  } else if (const auto* ack = std::get_if<protocol::GuildFirewalledDownloadAck>(&message)) {
    answer = protocol::GuildUploadFailed{server, ack->entry.nick, 3, ack->to, ack->entry.filename};
  } else {
    return;
  }
  (void)link.sender.send(answer);
}

// What a decoded message leaves to do after its immediate steps: the session's end, or
// an announcement to apply after its account lookups.
struct DispatchStep {
  std::optional<GuildFailure> end;
  std::optional<protocol::GuildUserAnnounce> announce;
};

DispatchStep dispatch(GuildService& guild, GuildPeerLink& link, protocol::GuildMessage& message) {
  const std::uint16_t type = protocol::message_type(message);
  if (type <= 9003) {
    answer_error(link, type, kNotAllowed);
    return {};
  }
  if (const auto* ping = std::get_if<protocol::GuildPing>(&message)) {
    const protocol::GuildMessage pong = protocol::GuildPong{ping->cookie};
    if (!link.sender.send(pong)) {
      return {GuildFailure::local(protocol::GuildCloseKind::ResourceLimit, "send-queue-overflow",
                                  guild.clock().unix_seconds()),
              std::nullopt};
    }
    return {};
  }
  if (const auto* close = std::get_if<protocol::GuildClose>(&message)) {
    return {GuildFailure::remote(close->reason, close->description, guild.clock().unix_seconds()), std::nullopt};
  }
  if (const auto* error = std::get_if<protocol::GuildPeerError>(&message)) {
    DiagnosticLine("KESTRUM_GUILD_PEER_ERROR")
        .field("peer", link.hostname)
        .field("target_type", error->target_type)
        .field("reason", error->code)
        .field("detail", error->description)
        .emit();
    return {};
  }
  if (std::holds_alternative<protocol::GuildPong>(message)) {
    return {};
  }
  if (!same_ascii_name(origin_of(message), link.hostname)) {
    answer_error(link, type, kWrongOrigin);
    return {};
  }
  if (const auto needs = needed_capability(type, link)) {
    if (std::find(link.capabilities.begin(), link.capabilities.end(), *needs) == link.capabilities.end()) {
      answer_error(link, type, kNotAllowed);
      return {};
    }
  }
  if (const auto nick = acting_nick(message)) {
    if (!guild.presence().user_of_peer(link.peer_key, link.generation, *nick)) {
      answer_error(link, type, kUnknownUser);
      return {};
    }
  }
  if (auto* cluster = std::get_if<protocol::GuildClusterServers>(&message)) {
    guild.store_peer_cluster(link.peer_key, link.generation, std::move(cluster->servers));
  } else if (auto* announce = std::get_if<protocol::GuildUserAnnounce>(&message)) {
    ++link.announced_users;
    return {std::nullopt, std::move(*announce)};
  } else if (const auto* departure = std::get_if<protocol::GuildUserDeparture>(&message)) {
    guild.apply_peer_departure(link.peer_key, link.generation, departure->nick);
  } else if (const auto* sync = std::get_if<protocol::GuildUserSyncComplete>(&message)) {
    if (sync->count != link.announced_users) {
      DiagnosticLine("KESTRUM_GUILD_SYNC_COUNT_MISMATCH")
          .field("peer", link.hostname)
          .field("announced", sync->count)
          .field("received", link.announced_users)
          .emit();
    }
  } else {
    answer_unserved(guild, link, message);
  }
  return {};
}

} // namespace
} // namespace guild_dispatch_detail

asio::awaitable<std::optional<GuildFailure>>
handle_guild_peer_frame(std::shared_ptr<GuildService> guild, std::shared_ptr<GuildPeerLink> link,
                        protocol::Frame frame) {
  namespace d = guild_dispatch_detail;
  protocol::GuildFrameOutcome outcome = protocol::decode_guild_frame(frame.message_type, frame.payload.view());
  if (const auto* unknown = std::get_if<protocol::GuildUnknownType>(&outcome)) {
    d::answer_error(*link, unknown->type, d::kNotAllowed);
    co_return std::nullopt;
  }
  if (const auto* malformed = std::get_if<protocol::GuildMalformed>(&outcome)) {
    d::answer_error(*link, malformed->type, d::kMalformed);
    co_return std::nullopt;
  }
  auto* message = std::get_if<protocol::GuildMessage>(&outcome);
  if (message == nullptr) {
    co_return std::nullopt; // outside the guild range
  }
  d::DispatchStep step = d::dispatch(*guild, *link, *message);
  if (step.announce) {
    auto applying = d::apply_announce(guild, link, std::move(*step.announce));
    co_await std::move(applying);
  }
  co_return std::move(step.end);
}

} // namespace kestrum
