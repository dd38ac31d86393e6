#pragma once

// What a newly linked server is sent first: one consistent snapshot of this server's
// registered accounts, bans, users, channels and shares (InitialSyncSnapshot, taken by
// RegisteredSyncSink::capture_initial_sync_snapshot), and with it, for a peer that
// speaks the extended form, the point balances, the online users' extensions and the
// accounts' activity (InitialSyncData, gathered by gather_initial_sync).
//
// Also the sizes the snapshot is bounded by, and the port through which it reads the
// share catalogue. Plain values.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "channels/records/channel_snapshot.hpp"
#include "delivery/directory/user_directory.hpp"
#include "links/local_link_identity.hpp"
#include "links/sync/registered_sync_records.hpp"
#include "persistence/access/ban_rows.hpp"
#include "persistence/links/registered_sync_rows.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "persistence/sqlite/snapshot_section.hpp"
#include "registry/session_views.hpp"
#include "shares/catalogue/share_query_rows.hpp"

namespace kestrum {

// The most account and ban rows a snapshot carries for a server of `capacity` client
// sessions: 4100 for 0, else 4 x min(capacity, 65535) + 4096, at most 65535.
[[nodiscard]] std::uint16_t row_snapshot_limit(std::uint64_t capacity) noexcept;

// What the snapshot reads of the share catalogue. `epoch` is the catalogue's mutation
// word: odd while a change is being applied, and different once one was committed, so
// a reader that sees the same even word before and after its reads saw no change.
class LinkShareSource {
public:
  virtual ~LinkShareSource() = default;
  [[nodiscard]] virtual std::uint64_t epoch() const = 0;
  // The files and bytes with duplicates removed; none when the catalogue cannot be read.
  [[nodiscard]] virtual std::optional<ShareVisibleTotals> totals() const = 0;
};

// A guild user as classic links see it: under its qualified name, with its client,
// shared files, login time and cloak flag and its link speed.
struct PresentedGuildUser {
  std::string name;
  std::string client;
  std::uint32_t shared_files = 0;
  std::uint64_t login_time = 0;
  bool cloaked = false;
  std::uint8_t speed = 0;

  friend bool operator==(const PresentedGuildUser&, const PresentedGuildUser&) = default;
};

// The user record classic links are told of a guild user: a plain user of this server
// (announced levels do not travel), with no address.
[[nodiscard]] inline LifecycleSnapshot presented_guild_user_snapshot(const PresentedGuildUser& user) {
  LifecycleSnapshot snapshot;
  snapshot.level = 1;
  snapshot.name = user.name;
  snapshot.client = user.client;
  snapshot.shared_files = user.shared_files;
  snapshot.login_time = user.login_time;
  snapshot.cloaked = user.cloaked;
  snapshot.link_speed = user.speed;
  return snapshot;
}

// The guild users classic links see, and the public channels each sits in (presented
// name, channel display name).
struct GuildLinkPresentations {
  std::vector<PresentedGuildUser> users;
  std::vector<std::pair<std::string, std::string>> channels;

  friend bool operator==(const GuildLinkPresentations&, const GuildLinkPresentations&) = default;
};

struct InitialSyncSnapshot {
  // Opens the accounts' sealed passwords for the encoder, which wipes each after use.
  std::optional<ApplicationCipher> cipher;
  // The accounts of the users online here first, then the others by name.
  SnapshotSection<LinkSyncAccount> accounts;
  SnapshotSection<LinkBanRow> bans; // in force at `captured_at`, in insertion order
  std::vector<LifecycleSnapshot> online; // every local user, by name bytes
  std::vector<NetworkUserView> remote;   // every user behind links
  GuildLinkPresentations guild;
  std::vector<ChannelSyncEntry> channels;
  std::vector<std::string> filename_blocks; // only when the block rules are synced
  ShareVisibleTotals shares;
  std::optional<LocalLinkIdentity> identity;
  std::uint64_t online_users = 0;     // distinct local user names
  std::uint32_t session_capacity = 0; // cut to 2147483647
  std::uint64_t captured_at = 0; // Unix seconds
};

// The initial sync job's result. The maps stay empty for a peer without the extended
// form, and the extensions and activity also when their reads failed (logged).
struct InitialSyncData {
  InitialSyncSnapshot snapshot;
  std::map<AccountId, StoredPointBalance> point_balances;
  std::map<std::string, OnlineExtension, std::less<>> extensions;
  std::map<AccountId, RegisteredAccountActivity> activity;
};

} // namespace kestrum
