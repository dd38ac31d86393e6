/*
 * Reconciles the in-memory peer table with the stored rows. A reload reads all rows on the
 * blocking pool before it touches the table, then matches both sides by lower-case key under the
 * table's mutex. It stops no session or connector directly: it sets the session's close signal or
 * rings the entry's bell, and leaves them to act on it. Connectors for new entries start only once
 * the lock is released.
 */
#include "guild/guild_peers_load.hpp"

#include <exception>
#include <map>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "async/blocking_pool.hpp"
#include "core/diagnostic_line.hpp"
#include "guild/guild_link_relay_task.hpp"
#include "guild/guild_outbound_connector.hpp"
#include "guild/guild_peer_store.hpp"
#include "guild/guild_service.hpp"

namespace kestrum {

namespace asio = boost::asio;
using protocol::GuildCloseKind;

namespace guild_reload_detail {
namespace {

std::unexpected<GuildPeerStoreError> storage_failure() {
  GuildPeerStoreError error;
  error.kind = GuildPeerStoreError::Kind::Storage;
  return std::unexpected(std::move(error));
}

asio::awaitable<std::expected<std::vector<StoredGuildPeer>, GuildPeerStoreError>>
load_on_pool(const GuildService& guild) {
  // A missing database or pool and a job that throws both end as the same Storage error, so
  // callers handle every failure through the expected value.
  if (!guild.database() || guild.pool() == nullptr) {
    co_return storage_failure();
  }
  const Database db = *guild.database();
  auto job = [db] { return load_guild_peers(db); };
  try {
    co_return co_await guild.pool()->run(std::move(job));
  } catch (const std::exception&) {
    co_return storage_failure();
  }
}

// The enabled and auto-reconnect flags are left out because the reload judges them separately:
// changing auto-reconnect alone resets the dial state but does not restart a live session.
bool connection_settings_differ(const StoredGuildPeer& a, const StoredGuildPeer& b) {
  return a.port != b.port || a.connect_host != b.connect_host || a.key.view() != b.key.view();
}

// Asks a live session to close, unless it is already ending.
void ask_to_close(const GuildPeerEntry& entry, GuildCloseKind kind, std::string_view detail) {
  if (entry.session && entry.session->close_signal) {
    entry.session->close_signal->set(
        PeerCloseRequest{protocol::GuildCloseReason::named(kind), std::string(detail)});
  }
}

} // namespace
} // namespace guild_reload_detail

asio::awaitable<std::expected<void, GuildPeerStoreError>> reload_guild_peers(std::shared_ptr<GuildService> guild) {
  namespace d = guild_reload_detail;
  auto loaded = co_await d::load_on_pool(*guild);
  if (!loaded) {
    co_return std::unexpected(std::move(loaded.error()));
  }
  asio::any_io_executor executor = guild->executor();
  if (!executor) {
    executor = co_await asio::this_coro::executor;
  }
  std::map<std::string, StoredGuildPeer> stored;
  for (StoredGuildPeer& peer : *loaded) {
    std::string key = peer_key_of(peer.hostname);
    stored.emplace(std::move(key), std::move(peer));
  }

  std::vector<std::pair<std::string, std::shared_ptr<WakeBell>>> added;
  {
    GuildService::PeerTable& table = guild->peer_table();
    // Keep co_await out of this block: a suspended coroutine would hold the mutex and might resume
    // on another thread, which may not unlock it.
    const std::lock_guard lock(table.mutex);
    for (auto it = table.entries.begin(); it != table.entries.end();) {
      if (stored.contains(it->first)) {
        ++it;
        continue;
      }
      // The signal and the bell must be used before the erase, which destroys the entry and its
      // references to both.
      d::ask_to_close(it->second, GuildCloseKind::NotRegistered, "peer-removed");
      if (it->second.wake) {
        it->second.wake->ring();
      }
      it = table.entries.erase(it);
    }
    for (auto& [key, peer] : stored) {
      const auto found = table.entries.find(key);
      if (found == table.entries.end()) {
        GuildPeerEntry entry;
        entry.config = std::move(peer);
        entry.wake = std::make_shared<WakeBell>(executor);
        // The entry and its future connector share this one bell, so later reloads can wake the
        // connector through the table.
        added.emplace_back(key, entry.wake);
        table.entries.emplace(key, std::move(entry));
        continue;
      }
      GuildPeerEntry& entry = found->second;
      // Both comparisons need the old configuration, so they come before it is overwritten below.
      const bool changed = d::connection_settings_differ(entry.config, peer);
      const bool disabled_now = entry.config.enabled && !peer.enabled;
      bool restart = false;
      // Disabling wins over a changed setting: a peer disabled and given a new port in one edit is
      // closed with PeerDisabled, not Restart.
      if (entry.session && disabled_now) {
        d::ask_to_close(entry, GuildCloseKind::PeerDisabled, "peer-disabled");
      } else if (entry.session && changed) {
        d::ask_to_close(entry, GuildCloseKind::Restart, "peer-changed");
        restart = true;
      }
      const bool reenabled = !entry.config.enabled && peer.enabled;
      // Disabling a peer without other changes keeps its failure count and last error; enabling it
      // again later clears them, so its retry delay starts again from 30 s.
      if (changed || entry.config.auto_reconnect != peer.auto_reconnect || reenabled || restart) {
        entry.failure_count = 0;
        entry.dialled_before = false;
        entry.last_error.reset();
      }
      entry.config = std::move(peer);
      if (entry.wake) {
        entry.wake->ring();
      }
    }
  }
  guild->refresh_server_names();
  // Only new entries get a connector here; starting one for an existing entry would give that peer
  // two.
  for (auto& [key, wake] : added) {
    spawn_guild_peer_outbound(executor, guild, key, std::move(wake));
  }
  co_return std::expected<void, GuildPeerStoreError>{};
}

asio::awaitable<void> run_guild_peers_load(std::shared_ptr<GuildService> guild,
                                           std::optional<GuildClusterLink> cluster) {
  // Marked however the task ends, so that a waiting acceptor is never held past it.
  struct MarkLoaded {
    // Declared before the first co_await, so its destructor also runs when a later step throws.
    // The reference stays valid because the guild parameter outlives this local.
    GuildService& guild;
    ~MarkLoaded() { guild.mark_peers_loaded(); }
  } const mark{*guild};
  if (cluster) {
    (void)start_guild_cluster_tasks(guild, cluster->target, std::move(cluster->trigger));
    auto refreshing = guild->refresh_cluster_view();
    co_await std::move(refreshing);
  }
  auto reloaded = co_await reload_guild_peers(guild);
  if (!reloaded) {
    DiagnosticLine("KESTRUM_GUILD_DEGRADED")
        .field("error_id", "peers-load")
        .field("error", error_text(reloaded.error()))
        .emit();
  }
}

} // namespace kestrum
