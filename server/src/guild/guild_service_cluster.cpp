// GuildService: the cluster rules (guild_cluster_view.hpp).

#include "guild/guild_service.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "encoding/ascii_case.hpp"

namespace kestrum {

namespace guild_cluster_detail {
namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) {
      text += ',';
    }
    text += name;
  }
  return text;
}

void request_close(const std::shared_ptr<PeerCloseSignal>& signal, protocol::GuildCloseKind kind, std::string detail) {
  if (signal) {
    signal->set(PeerCloseRequest{protocol::GuildCloseReason::named(kind), std::move(detail)});
  }
}

bool meet(const std::set<std::string>& a, const std::set<std::string>& b) {
  return std::ranges::any_of(a, [&b](const std::string& name) { return b.contains(name); });
}

} // namespace
} // namespace guild_cluster_detail

void GuildService::apply_cluster_view(GuildClusterView view) {
  namespace d = guild_cluster_detail;
  GuildClusterView old;
  {
    const std::unique_lock lock(cluster_mutex_);
    if (cluster_servers_ == view.cluster_servers && ineligible_servers_ == view.ineligible_servers) {
      return;
    }
    old.cluster_servers = std::exchange(cluster_servers_, view.cluster_servers);
    old.ineligible_servers = std::exchange(ineligible_servers_, view.ineligible_servers);
  }
  if (!view.ineligible_servers.empty()) {
    const std::string names = d::joined(view.ineligible_servers);
    if (view.ineligible_servers != old.ineligible_servers) {
      DiagnosticLine("KESTRUM_GUILD_CLUSTER_INELIGIBLE").field("servers", names).emit();
    }
    std::vector<std::shared_ptr<PeerCloseSignal>> live;
    {
      const std::lock_guard lock(peers_.mutex);
      for (const auto& [key, entry] : peers_.entries) {
        if (entry.session) {
          live.push_back(entry.session->close_signal);
        }
      }
    }
    for (const auto& signal : live) {
      d::request_close(signal, protocol::GuildCloseKind::ClusterIneligible, "cluster-ineligible servers=" + names);
    }
    return;
  }
  if (!old.ineligible_servers.empty()) {
    // Eligible again: every connector forgets its failures and decides afresh.
    DiagnosticLine("KESTRUM_GUILD_CLUSTER_ELIGIBLE").emit();
    std::vector<std::shared_ptr<WakeBell>> wakes;
    {
      const std::lock_guard lock(peers_.mutex);
      for (auto& [key, entry] : peers_.entries) {
        entry.failure_count = 0;
        entry.dialled_before = false;
        entry.last_error.reset();
        wakes.push_back(entry.wake);
      }
    }
    for (const auto& wake : wakes) {
      if (wake) {
        wake->ring();
      }
    }
  }
  if (view.cluster_servers != old.cluster_servers) {
    broadcast_to_peers(protocol::GuildClusterServers{local_identity().server_name, view.cluster_servers});
  }
  check_same_cluster();
}

void GuildService::check_same_cluster() {
  namespace d = guild_cluster_detail;
  std::set<std::string> local{encoding::ascii_lowercase(local_identity().server_name)};
  {
    const std::shared_lock lock(cluster_mutex_);
    for (const std::string& name : cluster_servers_) {
      local.insert(encoding::ascii_lowercase(name));
    }
  }
  struct Connected {
    std::string name;
    std::set<std::string> cluster;
    std::shared_ptr<PeerCloseSignal> close_signal;
  };
  std::vector<Connected> peers; // in peer key order
  {
    const std::lock_guard lock(peers_.mutex);
    for (const auto& [key, entry] : peers_.entries) {
      if (!entry.session) {
        continue;
      }
      Connected peer{entry.config.hostname, {encoding::ascii_lowercase(entry.config.hostname)},
                     entry.session->close_signal};
      for (const std::string& name : entry.session->announced_cluster) {
        peer.cluster.insert(encoding::ascii_lowercase(name));
      }
      peers.push_back(std::move(peer));
    }
  }
  std::map<std::size_t, std::string> details;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (d::meet(peers[i].cluster, local)) {
      details.emplace(i, "same-cluster local peer=" + peers[i].name);
    }
  }
  for (std::size_t u = 0; u < peers.size(); ++u) {
    for (std::size_t q = u + 1; q < peers.size(); ++q) {
      if (details.contains(u) || details.contains(q) || !d::meet(peers[u].cluster, peers[q].cluster)) {
        continue;
      }
      // Of two peers of one cluster the one whose name sorts later goes.
      const bool u_later = encoding::ascii_lowercase(peers[u].name) > encoding::ascii_lowercase(peers[q].name);
      details.emplace(u_later ? u : q, "same-cluster peers=" + peers[u].name + "," + peers[q].name);
    }
  }
  for (const auto& [index, detail] : details) {
    DiagnosticLine("KESTRUM_GUILD_SAME_CLUSTER").field("peer", peers[index].name).field("detail", detail).emit();
    d::request_close(peers[index].close_signal, protocol::GuildCloseKind::SameLinkCluster, detail);
  }
}

} // namespace kestrum
