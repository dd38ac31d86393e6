#pragma once

// plan_initial_sync: the whole initial sync towards a new link, planned, counted and
// built before its first byte is written, in the order the peer's receive side takes it:
//
//   1. the server publications this server knows (8011, then its alias 8029, each), then
//      this server's own alias (8029 with no 8011 before it);
//   2. on the accepting side with the ban sync on: 8023, then one 8024 per ban row (a
//      ban of an IPv6 address or prefix goes to Kestrum links only); links of dialect
//      RozuzUdo24 and Kestrum get the full row, the others the short one with the reason
//      last and unquoted;
//   3. on the accepting side with the block-rule sync on, to RozuzUdo24 and Kestrum
//      links: 8031, then one 8032 per filename block rule;
//   4. the registered-account batch (initial_sync_frames.hpp): on the accepting side
//      with the registered sync on (tolerant only towards Kestrum), on the dialling side
//      only towards Kestrum (tolerant);
//   5. the users logged in here (8012), then the users behind other links that are not
//      behind the peer itself (their server among the publications sent; towards links
//      other than Kestrum, none whose nick a local user holds), then, towards RozuzUdo24
//      and Kestrum links, the guild users under their qualified names (none already sent
//      under that name);
//   6. each channel: 8008, one 400 per member sent in step 5 (a guild user's public
//      channels count it as a member), and for each such member
//      below Moderator an 8010 when an operator of the channel, else an 8009 when the
//      channel is moderated and the member holds a voice;
//   7. 214: the distinct local user names, the shared files and bytes, the session
//      capacity.
//
// Budget: the planned frame count (each channel's frames, two per publication, the ban
// and block sections with their markers, the own alias and the 214, the batch with its
// marker, the user states) may reach the budget's frame limit, not pass it
// ("KESTRUM_SERVER_LINK_SYNC_DEGRADED error_id=initial-sync-frame-limit"). A batch that
// leaves no room for itself is dropped ("registered-preflight-failed"); one that does
// not fit is cut on a tolerant link, the accounts of users online here kept first, else
// dropped; a registered local user whose account row is not sent gets no 8012 either.
// When the batch goes out without some accounts (those the snapshot's row bound left out
// and those the budget dropped), "registered-account-skipped reason=frame-budget
// count=<n>" counts all of them; the plan names them for the follow-up
// (registered_follow_up.hpp). A channel
// name that is empty, longer than 32 bytes or holds NUL, LF or CR refuses the whole sync
// (no line). Pure; the frames wipe themselves.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "links/frames/server_publication.hpp"
#include "links/initial_sync/initial_sync_frames.hpp"
#include "links/initial_sync_snapshot.hpp"
#include "links/sync/server_routes.hpp"

namespace kestrum {

struct InitialSyncPlanInputs {
  SyncFrameForm form;
  bool inbound = false;             // the peer dialled this server
  std::uint64_t peer_generation = 0; // the link's users are never sent back to it
  SyncBudget budget;                // `unit` is the frame limit; the three sync flags
  std::string own_name;
  std::string own_alias;
  bool own_alias_flag = false;
};

// What the burst leaves of this server's registered accounts, for a link that takes
// them: how many it does not carry, and the sorted ids of the snapshot's accounts it
// dealt with (sent, or refused as unsendable), which a follow-up passes over.
struct InitialSyncAccounts {
  std::uint64_t left_out = 0;
  std::vector<AccountId> handled;
};

struct InitialSyncPlan {
  std::vector<SyncWireFrame> frames;
  std::optional<InitialSyncAccounts> accounts; // none: the link takes no account rows
};

// The plan, or the error id of why there is none ("initial-sync-frame-overflow",
// "initial-sync-frame-limit", or "initial-sync-unencodable" for a frame that cannot be
// written, which writes no line).
[[nodiscard]] std::expected<InitialSyncPlan, std::string_view>
plan_initial_sync(const InitialSyncData& data, std::span<const ServerPublication> publications,
                  const InitialSyncPlanInputs& inputs);

} // namespace kestrum
