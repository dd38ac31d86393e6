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

// One browse's answers to its requester's terminal; the end goes once.
class BrowseAnswerSink final : public GuildQuerySink {
public:
  BrowseAnswerSink(std::shared_ptr<const SessionRegistry> registry, SessionHandle session, bool utf8,
                   std::string shown, std::size_t max_payload)
      : registry_(std::move(registry)), session_(session), utf8_(utf8), shown_(std::move(shown)),
        max_payload_(max_payload) {}

  void deliver(GuildQueryReply reply) override {
    if (auto* entry = std::get_if<protocol::GuildBrowseEntry>(&reply)) {
      if (ended_.load()) {
        return;
      }
      entry->nick = shown_;
      offer(212, protocol::entry_text(*entry));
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
    offer(213, shown_ + " 0");
    return true;
  }
  [[nodiscard]] bool ended() const { return ended_.load(); }

private:
  void offer(std::uint16_t type, const std::string& text) const {
    auto bytes = protocol::encode_session_bytes_strict(text, utf8_);
    if (!bytes) {
      return;
    }
    if (auto frame = protocol::encode_frame(type, bytes->view(), max_payload_)) {
      (void)registry_->offer_frame(session_, std::move(*frame));
    }
  }

  std::shared_ptr<const SessionRegistry> registry_;
  SessionHandle session_;
  bool utf8_ = true;
  std::string shown_;
  std::size_t max_payload_ = 0;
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
                                             GuildBrowseSleep sleep) {
  co_await sleep(kGuildBrowseDeadline);
  if (sink->end()) {
    if (const std::shared_ptr<GuildService> alive = guild.lock()) {
      cancel_guild_requests(*alive, {request});
    }
  }
}

} // namespace
} // namespace guild_browse_detail

BrowseForwarding GuildBrowseForwarder::forward_browse(const BrowseForwardRequest& request) {
  namespace d = guild_browse_detail;
  const std::shared_ptr<GuildService> guild = parts_.guild.lock();
  const std::optional<GuildUser> user =
      guild && parts_.registry ? guild->presence().find_relayed_user(request.target) : std::nullopt;
  if (!user) {
    return parts_.links ? parts_.links->forward_browse(request) : BrowseForwarding{};
  }
  const std::string shown = user->visible_name.value_or(request.target);
  auto sink = std::make_shared<d::BrowseAnswerSink>(parts_.registry, request.session, request.utf8, shown,
                                                    parts_.max_payload);
  const std::uint32_t limit =
      parts_.browse_limit ? parts_.browse_limit() : std::numeric_limits<std::uint32_t>::max();
  const std::optional<GuildRelayedRequest> relayed =
      relay_guild_browse(*guild, request.requester, user->home_peer, user->nick, limit, sink);
  if (!relayed) {
    std::optional<protocol::SharedBytes> end;
    if (auto bytes = protocol::encode_session_bytes_strict(shown + " 0", request.utf8)) {
      if (auto frame = protocol::encode_frame(213, bytes->view(), parts_.max_payload)) {
        end = std::move(*frame);
      }
    }
    return BrowseForwarding{BrowseForwarding::Kind::EndOnly, std::move(end)};
  }
  GuildBrowseSleep sleep = parts_.sleep ? parts_.sleep : GuildBrowseSleep(d::steady_sleep);
  auto watch = [weak = parts_.guild, sink, request = *relayed,
                sleep = std::move(sleep)](boost::asio::any_io_executor) {
    return d::end_at_deadline(weak, sink, request, sleep);
  };
  if (!parts_.spawn || !parts_.spawn("guild-browse-deadline", std::move(watch))) {
    // Without its deadline the browse could wait for ever: withdrawn at once.
    cancel_guild_requests(*guild, {*relayed});
    (void)sink->end();
  }
  return BrowseForwarding{BrowseForwarding::Kind::Forwarded, std::nullopt};
}

} // namespace kestrum
