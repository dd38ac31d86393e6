#include "linked_commands/guild_search_contributor.hpp"

#include <utility>
#include <variant>

#include "guild/guild_service.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/guild/guild_message.hpp"
#include "protocol/frames/session_text.hpp"

namespace kestrum {

namespace guild_search_detail {
namespace {

// The answers of one request to one peer, into the search's pending entry.
class SearchAnswerSink final : public GuildQuerySink {
public:
  SearchAnswerSink(std::weak_ptr<PendingSearchTable> table, const ForwardedSearch& search, SearchPeer peer,
                   std::size_t max_payload, std::weak_ptr<GuildSearchContributor::Requests> requests)
      : table_(std::move(table)), key_(search.key), sequence_(search.sequence), peer_(peer),
        utf8_(search.utf8), max_payload_(max_payload), requests_(std::move(requests)) {}

  void deliver(GuildQueryReply reply) override {
    const std::shared_ptr<PendingSearchTable> table = table_.lock();
    if (!table) {
      return;
    }
    if (auto* hit = std::get_if<GuildSearchHit>(&reply)) {
      if (!hit->owner.visible_name) {
        return; // no name here under which a client could ask for the file
      }
      const std::string line = guild_search_result_line(hit->entry, *hit->owner.visible_name);
      auto bytes = protocol::encode_session_bytes_strict(line, utf8_);
      if (!bytes) {
        return;
      }
      if (auto frame = protocol::encode_frame(wire(protocol::MessageType::SearchResult),
                                              bytes->view(), max_payload_)) {
        (void)table->push_result(key_, sequence_, peer_, std::move(*frame));
      }
      return;
    }
    // An end or the peer's departure: this peer's part is over.
    if (const auto requests = requests_.lock()) {
      const std::lock_guard lock(requests->mutex);
      requests->open.erase(peer_.second);
    }
    table->end_peer(key_, sequence_, peer_);
  }

private:
  std::weak_ptr<PendingSearchTable> table_;
  PendingSearchKey key_;
  std::uint64_t sequence_ = 0;
  SearchPeer peer_;
  bool utf8_ = true;
  std::size_t max_payload_ = 0;
  std::weak_ptr<GuildSearchContributor::Requests> requests_;
};

} // namespace
} // namespace guild_search_detail

std::string guild_search_result_line(const protocol::GuildSearchEntry& entry, std::string_view owner_name) {
  protocol::GuildSearchEntry shown = entry;
  shown.nick = std::string(owner_name);
  return protocol::entry_text(shown);
}

GuildSearchContributor::GuildSearchContributor(std::weak_ptr<GuildService> guild,
                                               std::shared_ptr<PendingSearchTable> table, std::size_t max_payload)
    : guild_(std::move(guild)), table_(std::move(table)), max_payload_(max_payload) {}

bool GuildSearchContributor::reachable() const {
  const std::shared_ptr<GuildService> guild = guild_.lock();
  return guild && !guild->peers_for_relay(protocol::CapabilityCode::Search).empty();
}

std::vector<std::uint64_t> GuildSearchContributor::dispatch(const ForwardedSearch& search) {
  std::vector<std::uint64_t> ids;
  const std::shared_ptr<GuildService> guild = guild_.lock();
  if (!guild) {
    return ids;
  }
  // One sink per peer, so that each peer's end closes only its own part; the ids are
  // recorded before the requests go out, since a peer may answer at once.
  for (const GuildService::RelayPeer& peer : guild->peers_for_relay(protocol::CapabilityCode::Search)) {
    std::uint64_t id = 0;
    {
      const std::lock_guard lock(requests_->mutex);
      id = ++requests_->next_id;
      requests_->open.emplace(id, GuildRelayedRequest{});
    }
    auto sink = std::make_shared<guild_search_detail::SearchAnswerSink>(
        table_, search, SearchPeer{search.contributor, id}, max_payload_, requests_);
    const std::optional<GuildRelayedRequest> made =
        relay_guild_search_to(*guild, peer, search.requester, search.query, search.result_limit, sink);
    {
      const std::lock_guard lock(requests_->mutex);
      const auto found = requests_->open.find(id);
      if (!made) {
        if (found != requests_->open.end()) {
          requests_->open.erase(found);
        }
        continue;
      }
      if (found != requests_->open.end()) {
        found->second = *made; // else the peer has answered it already
      }
    }
    ids.push_back(id);
  }
  return ids;
}

void GuildSearchContributor::cancel(const ForwardedSearch& /*search*/, const std::vector<std::uint64_t>& peers) {
  std::vector<GuildRelayedRequest> withdrawn;
  {
    const std::lock_guard lock(requests_->mutex);
    for (const std::uint64_t id : peers) {
      if (const auto found = requests_->open.find(id); found != requests_->open.end()) {
        withdrawn.push_back(std::move(found->second));
        requests_->open.erase(found);
      }
    }
  }
  if (const std::shared_ptr<GuildService> guild = guild_.lock(); guild && !withdrawn.empty()) {
    cancel_guild_requests(*guild, withdrawn);
  }
}

std::size_t GuildSearchContributor::open_requests() const {
  const std::lock_guard lock(requests_->mutex);
  return requests_->open.size();
}

} // namespace kestrum
