#include "linked_commands/linked_guild_share.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "async/steady_sleep.hpp"
#include "guild/guild_query_relay.hpp"
#include "guild/guild_service.hpp"
#include "linked_commands/guild_browse_forwarder.hpp"
#include "linked_commands/guild_search_contributor.hpp"
#include "protocol/frames/session_text.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

using protocol::MessageType;

namespace linked_guild_share_detail {
namespace {

class PeerPart;

// The guild requests of one answered search that are still open, by a local id.
struct OpenParts {
  struct Open {
    std::optional<GuildRelayedRequest> request; // none while it goes out
    std::shared_ptr<PeerPart> part;
  };
  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Open> open;
};

// One peer's answers to the search; its part ends once.
class PeerPart final : public GuildQuerySink {
public:
  PeerPart(std::shared_ptr<AnsweredSearch> answer, std::weak_ptr<OpenParts> parts, std::uint64_t id)
      : answer_(std::move(answer)), parts_(std::move(parts)), id_(id) {}

  void deliver(GuildQueryReply reply) override {
    if (const auto* hit = std::get_if<GuildSearchHit>(&reply)) {
      if (hit->owner.visible_name && !ended_.load()) {
        (void)answer_->send_result(guild_search_result_line(hit->entry, *hit->owner.visible_name));
      }
      return;
    }
    finish();
  }
  void finish() {
    if (ended_.exchange(true)) {
      return;
    }
    if (const auto parts = parts_.lock()) {
      const std::lock_guard lock(parts->mutex);
      parts->open.erase(id_);
    }
    answer_->end_part();
  }

private:
  std::shared_ptr<AnsweredSearch> answer_;
  std::weak_ptr<OpenParts> parts_;
  std::uint64_t id_ = 0;
  std::atomic<bool> ended_{false};
};

// Withdraws what is still open and ends those parts.
void close_open_parts(const std::weak_ptr<GuildService>& guild, OpenParts& parts) {
  std::vector<GuildRelayedRequest> withdrawn;
  std::vector<std::shared_ptr<PeerPart>> ending;
  {
    const std::lock_guard lock(parts.mutex);
    for (const auto& item : parts.open) {
      const OpenParts::Open& entry = item.second;
      if (entry.request) {
        withdrawn.push_back(*entry.request);
      }
      ending.push_back(entry.part);
    }
  }
  if (const std::shared_ptr<GuildService> alive = guild.lock(); alive && !withdrawn.empty()) {
    cancel_guild_requests(*alive, withdrawn);
  }
  for (const std::shared_ptr<PeerPart>& part : ending) {
    part->finish();
  }
}

// Parameters by value: the task outlives the call that starts it.
boost::asio::awaitable<void> close_parts_at_deadline(std::weak_ptr<GuildService> guild,
                                                     std::shared_ptr<OpenParts> parts,
                                                     std::chrono::seconds deadline) {
  co_await steady_sleep_for(deadline);
  close_open_parts(guild, *parts);
}

} // namespace
} // namespace linked_guild_share_detail

std::size_t ask_guild_for_linked_search(const SessionRuntime& runtime, const std::shared_ptr<AnsweredSearch>& answer,
                                        std::string_view query, std::uint64_t limit) {
  namespace d = linked_guild_share_detail;
  const std::shared_ptr<GuildService>& guild = runtime.guild;
  if (!guild || !protocol::decode_session_text(true, query)) {
    return 0;
  }
  const std::vector<GuildService::RelayPeer> peers = guild->peers_for_relay(protocol::CapabilityCode::Search);
  if (peers.empty()) {
    return 0;
  }
  auto parts = std::make_shared<d::OpenParts>();
  std::size_t asked = 0;
  for (const GuildService::RelayPeer& peer : peers) {
    std::shared_ptr<d::PeerPart> part;
    std::uint64_t id = 0;
    {
      const std::lock_guard lock(parts->mutex);
      id = ++parts->next_id;
      part = std::make_shared<d::PeerPart>(answer, parts, id);
      parts->open.emplace(id, d::OpenParts::Open{std::nullopt, part});
    }
    answer->open_part();
    // Recorded before the request goes out: the peer may answer at once.
    const std::optional<GuildRelayedRequest> made =
        relay_guild_search_to(*guild, peer, answer->requester(), query, limit, part);
    if (!made) {
      part->finish();
      continue;
    }
    ++asked;
    const std::lock_guard lock(parts->mutex);
    if (const auto found = parts->open.find(id); found != parts->open.end()) {
      found->second.request = *made; // else the peer has answered it already
    }
  }
  if (asked == 0) {
    return 0;
  }
  const std::weak_ptr<GuildService> weak = guild;
  auto watch = [weak, parts, deadline = answer->desk()->guild_deadline()](boost::asio::any_io_executor) {
    return d::close_parts_at_deadline(weak, parts, deadline);
  };
  if (!answer->desk()->spawn("linked-guild-search-deadline", std::move(watch))) {
    // Without its deadline a peer could hold the search open for ever.
    d::close_open_parts(weak, *parts);
  }
  return asked;
}

bool browse_guild_user_for_link(const SessionRuntime& runtime,
                                const std::shared_ptr<LinkSearchDesk>& desk, const LinkRef& origin,
                                const std::string& requester, const std::string& target) {
  const std::shared_ptr<GuildService>& guild = runtime.guild;
  const std::optional<GuildUser> user = guild ? guild->resolve_relayed_user(target) : std::nullopt;
  if (!user) {
    return false;
  }
  const std::string shown = user->visible_name.value_or(target);
  const std::optional<std::uint32_t> maximum = runtime.runtime_limits.read().remote_browse_limit;
  GuildUserBrowse browse{
      .guild = guild,
      .requester = requester,
      .home_peer = user->home_peer,
      .nick = user->nick,
      .shown = shown,
      .limit = maximum ? std::max<std::uint32_t>(*maximum, 1) : std::numeric_limits<std::uint32_t>::max(),
      .deliver =
          [desk, origin, requester](std::uint16_t type, const std::string& text) {
            (void)send_frame_to_requester(*desk, origin, requester,
                                          protocol::Frame{type, protocol::SharedBytes::copy_of(text)});
          },
      .spawn =
          [desk](std::string_view name, std::function<boost::asio::awaitable<void>(boost::asio::any_io_executor)> task) {
            return desk->spawn(name, std::move(task));
          },
      .sleep = {},
      .deadline = desk->guild_deadline(),
  };
  if (!start_guild_user_browse(*guild, std::move(browse))) {
    (void)send_frame_to_requester(*desk, origin, requester,
                                  protocol::Frame{wire(MessageType::BrowseEnd),
                                                  protocol::SharedBytes::copy_of(shown + " 0")});
  }
  return true;
}

} // namespace kestrum
