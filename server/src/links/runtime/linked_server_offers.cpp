#include "links/runtime/linked_server_offers.hpp"

#include "async/blocking_pool.hpp"
#include "delivery/directory/network_user_directory.hpp"
#include "links/store/linked_server_repository.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

// A neighbour's own id: pinned, else the one it announced at admission.
std::optional<std::int32_t> neighbour_id(const LinkTopology& topology, const std::string& name) {
  if (const auto pinned = topology.pinned_ids().find(name); pinned != topology.pinned_ids().end()) {
    return pinned->second;
  }
  if (const auto announced = topology.announced_ids().find(name);
      announced != topology.announced_ids().end()) {
    return announced->second;
  }
  return std::nullopt;
}

} // namespace

asio::awaitable<std::vector<RedirectCandidate>> LinkedServerOffers::redirect_candidates() {
  std::shared_ptr<ServerLinkRuntime> runtime = runtime_.lock();
  if (!runtime || !runtime->store() || !directory_ || pool_ == nullptr) {
    co_return std::vector<RedirectCandidate>{};
  }
  auto list = [store = runtime->store()] { return store->list_peers(); };
  const std::vector<LinkedServerEntry> entries = co_await pool_->run(std::move(list));
  std::vector<RedirectCandidate> candidates;
  for (const LinkedServerEntry& entry : entries) {
    if (!entry.options.redirect_target) {
      continue;
    }
    RedirectCandidate candidate;
    candidate.address = entry.host;
    candidate.port = entry.port;
    // A linked server's figures are those its current link reported for its own id.
    std::optional<std::pair<std::int32_t, std::uint64_t>> linked;
    {
      auto guard = runtime->registry().lock();
      const LinkSession* session = guard->session(entry.key);
      const std::optional<std::int32_t> id = neighbour_id(guard->topology(), entry.key);
      if (session != nullptr && session->state != LinkSessionState::Closed && id) {
        linked.emplace(*id, session->generation);
      }
    }
    if (linked) {
      if (const auto stats =
              directory_->link_stats(linked->first, static_cast<std::int64_t>(linked->second))) {
        candidate.known = true;
        candidate.users = stats->users;
        candidate.limit = stats->third;
        candidate.excluded = stats->flag != 0;
      }
    }
    candidates.push_back(std::move(candidate));
  }
  co_return candidates;
}

asio::awaitable<std::vector<LinkedReportServer>> LinkedServerOffers::linked_servers() {
  std::vector<LinkedReportServer> servers;
  if (const std::shared_ptr<ServerLinkRuntime> runtime = runtime_.lock()) {
    for (PublicationRow& row : co_await runtime->linked_server_rows()) {
      servers.push_back(LinkedReportServer{std::move(row.host), row.alias_flag ? std::move(row.alias) : "",
                                           row.server_id, row.port});
    }
  }
  co_return servers;
}

asio::awaitable<std::vector<std::pair<std::string, std::string>>> LinkedServerOffers::console_names() {
  std::vector<std::pair<std::string, std::string>> names;
  if (const std::shared_ptr<ServerLinkRuntime> runtime = runtime_.lock()) {
    for (NickAttachedPublication& console : co_await runtime->console_attached_users()) {
      names.emplace_back(std::move(console.host), std::move(console.nick));
    }
  }
  co_return names;
}

} // namespace kestrum
