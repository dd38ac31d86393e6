/*
 * Turns each frame of a registered guild peer into its effects on the local guild. The frame is
 * decoded and routed in one synchronous call, through a short-lived target that joins the guild
 * service to this session's link. Routing returns a step with whatever needs more work: an
 * announcement, a share request, a relay or a transfer. The handler runs those parts in a fixed
 * order and hands back the step's end, empty when the session goes on. What must last from frame
 * to frame stays in the link, above all the count of announced users.
 */
#include "guild/guild_peer_dispatch.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <set>
#include <string_view>
#include <variant>

#include "async/blocking_pool.hpp"
#include "core/diagnostic_line.hpp"
#include "guild/guild_frame_routing.hpp"
#include "guild/guild_query_relay.hpp"
#include "guild/guild_relay_delivery.hpp"
#include "guild/guild_service.hpp"
#include "guild/guild_share_query.hpp"
#include "guild/guild_transfer_relay.hpp"
#include "persistence/accounts/registered_users.hpp"
#include "protocol/guild/guild_codec.hpp"
#include "registry/session_record.hpp"

namespace kestrum {

namespace asio = boost::asio;
using protocol::CapabilityCode;

namespace guild_dispatch_detail {
namespace {

// The name keys among the user's candidate names that must not be chosen: registered
// accounts, and any whose lookup failed.
std::set<std::string, std::less<>> registered_candidates(const Database& db, const std::vector<std::string>& keys) {
  std::set<std::string, std::less<>> reserved;
  for (const std::string& key : keys) {
    // The result has two layers, a failed lookup outside and an absent account inside. A key stays
    // free only when the lookup succeeded and found nothing, so a database error reserves the name
    // instead of risking a clash with an account.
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
  // A nick the peer already announced passes even at the limit. With 65535 users held, a repeated
  // announcement goes on while a new nick stops here.
  if (presence.peer_user_count(link->peer_key) >= kMaxPeerUsers &&
      !presence.user_of_peer(link->peer_key, link->generation, announce.nick)) {
    if (!link->user_limit_reported) {
      link->user_limit_reported = true;
      DiagnosticLine("KESTRUM_GUILD_DEGRADED").field("error_id", "peer-user-limit").field("peer", link->hostname).emit();
    }
    co_return;
  }
  // The names the user may get: the bare nick and the nick with the host name, joined below by the
  // nick with the abbreviation if one was accepted. They are looked up beforehand because
  // apply_peer_announce receives the finished set of taken names.
  std::vector<std::string> keys{nick_key(announce.nick), nick_key(suffixed_name(announce.nick, link->hostname))};
  if (link->abbreviation) {
    keys.push_back(nick_key(suffixed_name(announce.nick, *link->abbreviation)));
  }
  std::set<std::string, std::less<>> reserved;
  // Without a database or a pool the set stays empty, and no candidate counts as registered.
  if (guild->database() && guild->pool() != nullptr) {
    try {
      // The job owns its database object and the keys, since it runs on a pool thread; `keys` is
      // spent after this line.
      auto job = [db = *guild->database(), keys = std::move(keys)] { return registered_candidates(db, keys); };
      reserved = co_await guild->pool()->run(std::move(job));
    } catch (const std::exception&) {
      reserved.clear(); // the pool is gone: nothing is known to be registered
    }
  }
  (void)guild->apply_peer_announce(link->peer_key, link->generation, announce, reserved);
}

// Picks the delivery by the message's alternative. Private and relayed messages need the announced
// user they act for and are dropped without one; the two failure reports need no actor. Other
// alternatives do nothing here.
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

// The routing port over the live guild and this session's link.
class LinkFrameTarget final : public GuildFrameTarget {
public:
  // Plain references suffice: the target lives only for the synchronous call in dispatch, while
  // the handler's shared pointers keep both objects alive.
  LinkFrameTarget(GuildService& guild, GuildPeerLink& link) : guild_(guild), link_(link) {}

  bool send_to_peer(const protocol::GuildMessage& message) override { return link_.sender.send(message); }
  [[nodiscard]] std::optional<GuildUser> announced_user(std::string_view nick) const override {
    return guild_.resolve_peer_user(link_.peer_key, link_.generation, nick);
  }
  void store_cluster(std::vector<std::string> servers) override {
    // The list is stored first so that the check after it works on the new one.
    guild_.store_peer_cluster(link_.peer_key, link_.generation, std::move(servers));
    guild_.check_same_cluster();
  }
  void depart_user(std::string_view nick) override {
    guild_.apply_peer_departure(link_.peer_key, link_.generation, nick);
  }
  void apply_channel_membership(const GuildUser& user, std::string_view channel, bool joining) override {
    guild_.apply_guild_channel_membership(user, channel, joining);
  }
  void deliver_channel_line(const GuildUser& user, std::string_view channel, std::string_view text,
                            bool emote) override {
    guild_.deliver_guild_channel_line(user, channel, text, emote);
    guild_.queue_link_channel_text(user, channel, text, emote);
  }
  void cancel_request(std::uint32_t request_id) override {
    // Without a table of running requests there is nothing to stop, and the cancel is passed over.
    if (link_.running_requests) {
      link_.running_requests->cancel_running(request_id);
    }
  }
  void deliver_query_answer(const protocol::GuildMessage& message) override {
    deliver_guild_query_answer(guild_, link_, message);
  }
  [[nodiscard]] std::int64_t unix_seconds() const override { return guild_.clock().unix_seconds(); }
  [[nodiscard]] bool serves_transfers() const override { return guild_.transfer_provider() != nullptr; }

private:
  GuildService& guild_;
  GuildPeerLink& link_;
};

GuildFrameStep dispatch(GuildService& guild, GuildPeerLink& link, protocol::GuildFrameOutcome& outcome) {
  LinkFrameTarget target(guild, link);
  // A named copy, so that the string lives as long as the session built from it.
  const std::string local_server = guild.local_identity().server_name;
  GuildFrameSession session{link.hostname, link.capabilities, local_server, link.announced_users};
  GuildFrameStep step = route_guild_frame(outcome, session, target);
  // The count returns to the link before any coroutine work starts. An announcement counted by the
  // routing therefore stays counted even if apply_announce then refuses the user for the limit.
  link.announced_users = session.announced_users;
  return step;
}

} // namespace
} // namespace guild_dispatch_detail

asio::awaitable<std::optional<GuildFailure>>
handle_guild_peer_frame(std::shared_ptr<GuildService> guild, std::shared_ptr<GuildPeerLink> link,
                        protocol::Frame frame) {
  namespace d = guild_dispatch_detail;
  // The outcome stays a local of this coroutine to its end, so whatever the step still refers to
  // in it outlives the waits below.
  protocol::GuildFrameOutcome outcome = protocol::decode_guild_frame(frame.message_type, frame.payload.view());
  GuildFrameStep step = d::dispatch(*guild, *link, outcome);
  // Awaited to the end, so that a later frame acting for this user, such as a channel join, finds
  // the announcement already handled.
  if (step.announce) {
    auto applying = d::apply_announce(guild, link, std::move(*step.announce));
    co_await std::move(applying);
  }
  if (step.share_request) {
    // Not awaited, unlike the other parts: the call gets the session's executor, so that a long
    // browse or search need not hold up later frames, its own cancel among them.
    accept_peer_request(guild, link, std::move(*step.share_request),
                        co_await asio::this_coro::executor);
  }
  if (step.relay) {
    auto relaying = d::deliver_relay(guild, link, std::move(*step.relay), std::move(step.actor));
    co_await std::move(relaying);
  }
  if (step.transfer) {
    auto transferring = deliver_guild_transfer(guild, link, std::move(*step.transfer), std::move(step.actor));
    co_await std::move(transferring);
  }
  co_return std::move(step.end);
}

} // namespace kestrum
