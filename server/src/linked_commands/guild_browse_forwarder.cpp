#include "linked_commands/guild_browse_forwarder.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "async/steady_sleep.hpp"
#include "guild/guild_query_relay.hpp"
#include "guild/guild_service.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/guild/guild_message.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_record.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

using protocol::MessageType;

namespace guild_browse_detail {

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
  // Ends it without the 213 (nobody is left to read it); true when it was still open.
  bool withdraw() { return !ended_.exchange(true); }
  [[nodiscard]] bool ended() const { return ended_.load(); }

private:
  GuildBrowseDelivery deliver_;
  std::string shown_;
  std::atomic<bool> ended_{false};
};

namespace {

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

// The browses a forwarder started, by requester terminal. An entry lasts until its
// browse ends (pruned on the next start) or its terminal withdraws it.
class GuildOpenBrowses {
public:
  void add(std::string requester_key, SessionHandle session,
           const std::shared_ptr<guild_browse_detail::BrowseAnswerSink>& sink, GuildRelayedRequest request) {
    const std::lock_guard lock(mutex_);
    std::erase_if(entries_, [](const Entry& entry) {
      const auto alive = entry.sink.lock();
      return !alive || alive->ended();
    });
    entries_.push_back(Entry{std::move(requester_key), session, sink, std::move(request)});
  }
  // The requests of the terminal's browses that were still open, now ended.
  std::vector<GuildRelayedRequest> withdraw(std::string_view requester_key, const SessionHandle& session) {
    std::vector<Entry> taken;
    {
      const std::lock_guard lock(mutex_);
      const auto moved = std::ranges::stable_partition(entries_, [&](const Entry& entry) {
        return entry.requester_key != requester_key || entry.session != session;
      });
      taken.assign(std::make_move_iterator(moved.begin()), std::make_move_iterator(moved.end()));
      entries_.erase(moved.begin(), moved.end());
    }
    std::vector<GuildRelayedRequest> open;
    for (Entry& entry : taken) {
      const auto sink = entry.sink.lock();
      if (sink && sink->withdraw()) {
        open.push_back(std::move(entry.request));
      }
    }
    return open;
  }

private:
  struct Entry {
    std::string requester_key;
    SessionHandle session;
    std::weak_ptr<guild_browse_detail::BrowseAnswerSink> sink;
    GuildRelayedRequest request;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

namespace {

struct StartedBrowse {
  std::shared_ptr<guild_browse_detail::BrowseAnswerSink> sink;
  GuildRelayedRequest request;
};

std::optional<StartedBrowse> start_browse(GuildService& guild, GuildUserBrowse browse) {
  namespace d = guild_browse_detail;
  auto sink = std::make_shared<d::BrowseAnswerSink>(std::move(browse.deliver), browse.shown);
  const std::optional<GuildRelayedRequest> relayed =
      relay_guild_browse(guild, browse.requester, browse.home_peer, browse.nick, browse.limit, sink);
  if (!relayed) {
    return std::nullopt;
  }
  GuildBrowseSleep sleep =
      browse.sleep ? std::move(browse.sleep) : GuildBrowseSleep(&steady_sleep_for);
  auto watch = [weak = browse.guild, sink, request = *relayed, sleep = std::move(sleep),
                deadline = browse.deadline](boost::asio::any_io_executor) {
    return d::end_at_deadline(weak, sink, request, sleep, deadline);
  };
  if (!browse.spawn || !browse.spawn("guild-browse-deadline", std::move(watch))) {
    // Without its deadline the browse could wait for ever: withdrawn at once.
    cancel_guild_requests(guild, {*relayed});
    (void)sink->end();
  }
  return StartedBrowse{std::move(sink), *relayed};
}

} // namespace

bool start_guild_user_browse(GuildService& guild, GuildUserBrowse browse) {
  return start_browse(guild, std::move(browse)).has_value();
}

GuildBrowseForwarder::GuildBrowseForwarder(GuildBrowseForwarderParts parts)
    : parts_(std::move(parts)), open_(std::make_shared<GuildOpenBrowses>()) {}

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
  std::optional<StartedBrowse> started = start_browse(*guild, std::move(browse));
  if (started) {
    open_->add(nick_key(request.requester), request.session, started->sink, std::move(started->request));
  } else {
    std::optional<protocol::SharedBytes> end;
    if (auto bytes = protocol::encode_session_bytes_strict(shown + " 0", request.utf8)) {
      if (auto frame = protocol::encode_frame(wire(MessageType::BrowseEnd), bytes->view(),
                                              parts_.max_payload)) {
        end = std::move(*frame);
      }
    }
    return BrowseForwarding{BrowseForwarding::Kind::EndOnly, std::move(end)};
  }
  return BrowseForwarding{BrowseForwarding::Kind::Forwarded, std::nullopt};
}

void GuildBrowseForwarder::withdraw_terminal_browses(std::string_view requester, const SessionHandle& session) {
  const std::vector<GuildRelayedRequest> open = open_->withdraw(nick_key(requester), session);
  if (!open.empty()) {
    if (const std::shared_ptr<GuildService> guild = parts_.guild.lock()) {
      cancel_guild_requests(*guild, open);
    }
  }
  if (parts_.links) {
    parts_.links->withdraw_terminal_browses(requester, session);
  }
}

} // namespace kestrum
