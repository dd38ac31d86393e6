#include "guild/guild_peer_dispatch.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <set>
#include <string_view>
#include <variant>

#include "async/blocking_pool.hpp"
#include "core/diagnostic_line.hpp"
#include "guild/guild_peer_checks.hpp"
#include "guild/guild_query_relay.hpp"
#include "guild/guild_relay_delivery.hpp"
#include "guild/guild_service.hpp"
#include "guild/guild_share_query.hpp"
#include "persistence/registered_users.hpp"
#include "protocol/guild_codec.hpp"
#include "registry/session_record.hpp"

namespace kestrum {

namespace asio = boost::asio;
using protocol::CapabilityCode;

namespace guild_dispatch_detail {
namespace {

enum : std::uint8_t { kUnknownUser = 13 };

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
  if (const auto* download = std::get_if<protocol::GuildDownloadRequest>(&message)) {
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
  // A private message or a failure report to deliver, with the user a message acts for.
  std::optional<protocol::GuildMessage> relay;
  std::optional<GuildUser> actor;
  // A browse or search to admit.
  std::optional<GuildShareRequest> share_request;
};

DispatchStep ending(GuildFailure failure) {
  DispatchStep step;
  step.end = std::move(failure);
  return step;
}

asio::awaitable<void> deliver_relay(std::shared_ptr<GuildService> guild, std::shared_ptr<GuildPeerLink> link,
                                    protocol::GuildMessage message, std::optional<GuildUser> actor) {
  if (auto* private_message = std::get_if<protocol::GuildPrivateMessage>(&message)) {
    if (actor) {
      auto delivering = deliver_guild_private_message(guild, link, std::move(*private_message), std::move(*actor));
      co_await std::move(delivering);
    }
  } else if (auto* relayed = std::get_if<protocol::GuildRelayedMessage>(&message)) {
    if (actor) {
      auto delivering = deliver_guild_relayed_message(guild, link, std::move(*relayed), std::move(*actor));
      co_await std::move(delivering);
    }
  } else if (auto* im_failure = std::get_if<protocol::GuildPrivateMessageFailure>(&message)) {
    auto telling = notify_private_message_failure(guild, link, std::move(*im_failure));
    co_await std::move(telling);
  } else if (auto* relay_failure = std::get_if<protocol::GuildRelayFailure>(&message)) {
    auto telling = notify_relay_failure(guild, link, std::move(*relay_failure));
    co_await std::move(telling);
  }
}

DispatchStep dispatch(GuildService& guild, GuildPeerLink& link, protocol::GuildFrameOutcome& outcome) {
  const GuildFrameVerdict verdict = check_guild_frame(outcome, link.hostname, link.capabilities);
  if (verdict.kind == GuildFrameVerdict::Kind::Ignore) {
    return {};
  }
  if (verdict.kind == GuildFrameVerdict::Kind::Answer) {
    answer_error(link, verdict.type, verdict.code);
    return {};
  }
  protocol::GuildMessage& message = std::get<protocol::GuildMessage>(outcome);
  if (const auto* ping = std::get_if<protocol::GuildPing>(&message)) {
    const protocol::GuildMessage pong = protocol::GuildPong{ping->cookie};
    if (!link.sender.send(pong)) {
      return ending(GuildFailure::local(protocol::GuildCloseKind::ResourceLimit, "send-queue-overflow",
                                        guild.clock().unix_seconds()));
    }
    return {};
  }
  if (const auto* close = std::get_if<protocol::GuildClose>(&message)) {
    return ending(GuildFailure::remote(close->reason, close->description, guild.clock().unix_seconds()));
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
  if (verdict.kind == GuildFrameVerdict::Kind::Session) {
    return {}; // a pong
  }
  std::optional<GuildUser> actor;
  if (verdict.acting_nick) {
    actor = guild.presence().user_of_peer(link.peer_key, link.generation, *verdict.acting_nick);
    if (!actor) {
      answer_error(link, verdict.type, kUnknownUser);
      return {};
    }
  }
  if (auto* cluster = std::get_if<protocol::GuildClusterServers>(&message)) {
    guild.store_peer_cluster(link.peer_key, link.generation, std::move(cluster->servers));
    guild.check_same_cluster();
  } else if (auto* announce = std::get_if<protocol::GuildUserAnnounce>(&message)) {
    ++link.announced_users;
    DispatchStep step;
    step.announce = std::move(*announce);
    return step;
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
  } else if (const auto* join = std::get_if<protocol::GuildChannelJoin>(&message)) {
    guild.apply_guild_channel_membership(*actor, join->ch, true);
  } else if (const auto* part = std::get_if<protocol::GuildChannelPart>(&message)) {
    guild.apply_guild_channel_membership(*actor, part->ch, false);
  } else if (const auto* text = std::get_if<protocol::GuildChannelText>(&message)) {
    guild.deliver_guild_channel_line(*actor, text->ch, text->text, false);
  } else if (const auto* emote = std::get_if<protocol::GuildChannelEmote>(&message)) {
    guild.deliver_guild_channel_line(*actor, emote->ch, emote->text, true);
  } else if (std::holds_alternative<protocol::GuildChannelTopic>(message)) {
    // A peer's topic is its own channel's: accepted, nothing changes here.
  } else if (auto* browse = std::get_if<protocol::GuildBrowseRequest>(&message)) {
    DispatchStep step;
    step.share_request = std::move(*browse);
    return step;
  } else if (auto* search = std::get_if<protocol::GuildSearchRequest>(&message)) {
    DispatchStep step;
    step.share_request = std::move(*search);
    return step;
  } else if (const auto* cancel = std::get_if<protocol::GuildQueryCancel>(&message)) {
    if (link.running_requests) {
      link.running_requests->cancel_running(cancel->request_id);
    }
  } else if (std::holds_alternative<protocol::GuildSearchResult>(message) ||
             std::holds_alternative<protocol::GuildSearchEnd>(message) ||
             std::holds_alternative<protocol::GuildBrowseResult>(message) ||
             std::holds_alternative<protocol::GuildBrowseEnd>(message)) {
    deliver_guild_query_answer(guild, link, message);
  } else if (std::holds_alternative<protocol::GuildRelayedMessage>(message) ||
             std::holds_alternative<protocol::GuildPrivateMessage>(message) ||
             std::holds_alternative<protocol::GuildPrivateMessageFailure>(message) ||
             std::holds_alternative<protocol::GuildRelayFailure>(message)) {
    DispatchStep step;
    step.relay = std::move(message);
    step.actor = std::move(actor);
    return step;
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
  d::DispatchStep step = d::dispatch(*guild, *link, outcome);
  if (step.announce) {
    auto applying = d::apply_announce(guild, link, std::move(*step.announce));
    co_await std::move(applying);
  }
  if (step.share_request) {
    accept_peer_request(guild, link, std::move(*step.share_request),
                        co_await asio::this_coro::executor);
  }
  if (step.relay) {
    auto relaying = d::deliver_relay(guild, link, std::move(*step.relay), std::move(step.actor));
    co_await std::move(relaying);
  }
  co_return std::move(step.end);
}

} // namespace kestrum
