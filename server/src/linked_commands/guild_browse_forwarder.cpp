#include "linked_commands/guild_browse_forwarder.hpp"

#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "guild/guild_query_relay.hpp"
#include "guild/guild_service.hpp"
#include "protocol/frame.hpp"
#include "protocol/guild_message.hpp"
#include "protocol/session_text.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

namespace guild_browse_detail {
namespace {

// One browse's answers to its deliverer; the end goes once.
class BrowseAnswerSink final : public GuildQuerySink {
public:
  BrowseAnswerSink(GuildBrowseDelivery deliver, std::string shown)
      : deliver_(std::move(deliver)), shown_(std::move(shown)) {}

  void deliver(GuildQueryReply reply) override {
    if (auto* entry = std::get_if<protocol::GuildBrowseEntry>(&reply)) {
      if (ended_.load()) {
        return;
      }
      entry->nick = shown_;
      deliver_(212, protocol::entry_text(*entry));
      return;
    }
    if (std::holds_alternative<GuildQueryEnd>(reply) || std::holds_alternative<GuildPeerGone>(reply)) {
      end();
    }
  }
  // The 213, unless it went already; true when this call ended the browse.
  bool end() {
    if (ended_.exchange(true)) {
      return false;
    }
    deliver_(213, shown_ + " 0");
    return true;
  }

private:
  GuildBrowseDelivery deliver_;
  std::string shown_;
  std::atomic<bool> ended_{false};
};

boost::asio::awaitable<void> steady_sleep(std::chrono::seconds length) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, length);
  boost::system::error_code ignored;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

// The browse's end at its deadline unless the peer ended it first; the request is then
// withdrawn. Parameters by value: the task outlives the call that starts it.
boost::asio::awaitable<void> end_at_deadline(std::weak_ptr<GuildService> guild,
                                             std::shared_ptr<BrowseAnswerSink> sink, GuildRelayedRequest request,
                                             GuildBrowseSleep sleep, std::chrono::seconds deadline) {
  co_await sleep(deadline);
  if (sink->end()) {
    if (const std::shared_ptr<GuildService> alive = guild.lock()) {
      cancel_guild_requests(*alive, {request});
    }
  }
}

} // namespace
} // namespace guild_browse_detail

bool start_guild_user_browse(GuildService& guild, GuildUserBrowse browse) {
  namespace d = guild_browse_detail;
  auto sink = std::make_shared<d::BrowseAnswerSink>(std::move(browse.deliver), browse.shown);
  const std::optional<GuildRelayedRequest> relayed =
      relay_guild_browse(guild, browse.requester, browse.home_peer, browse.nick, browse.limit, sink);
  if (!relayed) {
    return false;
  }
  GuildBrowseSleep sleep = browse.sleep ? std::move(browse.sleep) : GuildBrowseSleep(d::steady_sleep);
  auto watch = [weak = browse.guild, sink, request = *relayed, sleep = std::move(sleep),
                deadline = browse.deadline](boost::asio::any_io_executor) {
    return d::end_at_deadline(weak, sink, request, sleep, deadline);
  };
  if (!browse.spawn || !browse.spawn("guild-browse-deadline", std::move(watch))) {
    // Without its deadline the browse could wait for ever: withdrawn at once.
    cancel_guild_requests(guild, {*relayed});
    (void)sink->end();
  }
  return true;
}

BrowseForwarding GuildBrowseForwarder::forward_browse(const BrowseForwardRequest& request) {
  const std::shared_ptr<GuildService> guild = parts_.guild.lock();
  const std::optional<GuildUser> user =
      guild && parts_.registry ? guild->resolve_relayed_user(request.target) : std::nullopt;
  if (!user) {
    return parts_.links ? parts_.links->forward_browse(request) : BrowseForwarding{};
  }
  const std::string shown = user->visible_name.value_or(request.target);
  // Lines the requester's encoding cannot hold are dropped; a terminal gone gets nothing.
  GuildBrowseDelivery deliver = [registry = parts_.registry, session = request.session, utf8 = request.utf8,
                                 max_payload = parts_.max_payload](std::uint16_t type, const std::string& text) {
    auto bytes = protocol::encode_session_bytes_strict(text, utf8);
    if (!bytes) {
      return;
    }
    if (auto frame = protocol::encode_frame(type, bytes->view(), max_payload)) {
      (void)registry->offer_frame(session, std::move(*frame));
    }
  };
  GuildUserBrowse browse{
      .guild = parts_.guild,
      .requester = request.requester,
      .home_peer = user->home_peer,
      .nick = user->nick,
      .shown = shown,
      .limit = parts_.browse_limit ? parts_.browse_limit() : std::numeric_limits<std::uint32_t>::max(),
      .deliver = std::move(deliver),
      .spawn = parts_.spawn,
      .sleep = parts_.sleep,
      .deadline = kGuildBrowseDeadline,
  };
  if (!start_guild_user_browse(*guild, std::move(browse))) {
    std::optional<protocol::SharedBytes> end;
    if (auto bytes = protocol::encode_session_bytes_strict(shown + " 0", request.utf8)) {
      if (auto frame = protocol::encode_frame(213, bytes->view(), parts_.max_payload)) {
        end = std::move(*frame);
      }
    }
    return BrowseForwarding{BrowseForwarding::Kind::EndOnly, std::move(end)};
  }
  return BrowseForwarding{BrowseForwarding::Kind::Forwarded, std::nullopt};
}

} // namespace kestrum
