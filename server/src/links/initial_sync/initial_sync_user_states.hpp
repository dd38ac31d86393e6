#pragma once

// The user states (8012) of the initial sync: one link user record per user the peer is
// to learn about, sent as a direct frame. Two kinds, composed from the snapshot:
//
//   - a user logged in here: this server's id as the origin; the credential of a
//     registered user is its account's sealed password in link form (the account must
//     be among the snapshot's accounts), of any other user the login text; the points
//     tail is the account's balance; on a Kestrum link the extension carries the user's
//     consent state, IPv6 address, terminals and arrival, and the balance's update time
//     for a registered user;
//   - a user behind another link: its own server's id as the origin, the credential
//     that server published, and his level, muzzle and cloak as this server holds them;
//     on links other than Kestrum the counters of current transfers and shared files
//     are the sums over every entry of the nick (a peer of those dialects holds one
//     entry per nick); the tail is the balance that server reported;
//   - a guild user (towards RozuzUdo24 and Kestrum links only, as its live presentation
//     goes): under its qualified name, as a plain user of this server, with no
//     credential, its address figures absent.
//
// Counters are clamped to the dialect's width (link_user_record.hpp). A registered user
// whose credential cannot be prepared is Skipped
// ("KESTRUM_SERVER_LINK_SYNC_DEGRADED error_id=online-account-unsynchronizable"); a
// record a text of which the link's encoding cannot hold, or one longer than the frame
// limit, is Failed (the sync ends). Credentials are wiped as in initial_sync_frames.hpp.

#include <cstdint>
#include <map>
#include <string>

#include "delivery/directory/user_directory.hpp"
#include "links/frames/link_user_record.hpp"
#include "links/initial_sync/initial_sync_frames.hpp"
#include "links/initial_sync_snapshot.hpp"
#include "registry/session_views.hpp"

namespace kestrum {

// The sums over every directory entry of one nick (saturating).
struct RemoteNickTotals {
  std::uint64_t shared_files = 0;
  std::uint64_t current_uploads = 0;
  std::uint64_t current_downloads = 0;
};

// Adds the entry's figures to the sums of its nick.
void add_remote_totals(std::map<std::string, RemoteNickTotals, std::less<>>& totals,
                       const NetworkUserView& user);

struct SyncUserStateInputs {
  SyncFrameForm form;
  const InitialSyncData* data = nullptr;
  std::map<AccountId, const LinkSyncAccount*> accounts; // the snapshot's, by id
  std::map<std::string, RemoteNickTotals, std::less<>> remote_totals; // by lower-cased nick
};

struct ComposedUserState {
  enum class Outcome : std::uint8_t { Frame, Skipped, Failed };
  Outcome outcome = Outcome::Failed;
  SyncWireFrame frame; // only for Frame
};

// The link user record of a user logged in here, before its credential and extension:
// the terminal's figures, `origin` as its server, the level capped at the console's and
// `tail` (the point balance) last. The live publications (8013) and the sync (8012)
// both tell a local user so.
[[nodiscard]] LinkUserSyncRecord local_link_user_record(const LifecycleSnapshot& user,
                                                        std::int32_t origin, std::int64_t tail);

[[nodiscard]] ComposedUserState compose_online_user_state(const LifecycleSnapshot& user,
                                                          const SyncUserStateInputs& inputs);
[[nodiscard]] ComposedUserState compose_remote_user_state(const NetworkUserView& user,
                                                          const SyncUserStateInputs& inputs);
[[nodiscard]] ComposedUserState compose_guild_user_state(const PresentedGuildUser& user,
                                                         const SyncUserStateInputs& inputs);

} // namespace kestrum
