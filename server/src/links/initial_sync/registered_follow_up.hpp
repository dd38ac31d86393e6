#pragma once

// The registered accounts a Kestrum peer's initial sync left out (initial_sync_plan.hpp:
// the snapshot's row bound and the frame budget decide how many one burst carries), sent
// after it, so that every account registered here reaches the peer: without them its
// owner would be a stranger there and anyone could take the name.
//
// Once the link is synchronized, the present accounts are read in id order, a page of
// at most kFollowUpPage on the blocking-work pool at a time, those the burst dealt with
// passed over, and each page goes to that link alone as a batch of summaries 8020 in
// envelopes from this server (registered_summary_frame.hpp), as a changed account
// travels; the peer merges each as it merges a change (the newer copy wins), and passes
// on to its other links what changed there. Each batch is followed by a ping that the
// peer sends back once it has read the batch (link_echoes.hpp), and the next batch waits
// for it (at most two minutes) and for the link's queue to hold at most
// kFollowUpQueueRoom bytes: the peer merges one account after the other as it reads
// them, so what else the link carries waits behind one batch at most, not behind all
// of them. An account without a password that opens is counted
// ("KESTRUM_SERVER_LINK_SYNC_DEGRADED error_id=registered-account-skipped
// reason=unsendable count=<n>" once at the end).
//
// The link's account carry (LinkSession::accounts) counts down as batches go; the end,
// once the peer has read the last batch, is
// "KESTRUM_SERVER_LINK_REGISTERED_SYNC_FOLLOWED host=<host> count=<sent>". The follow-up
// ends without a line when the link goes, another generation replaces it, or shutdown
// is requested; a page that cannot be read ends it with
// "KESTRUM_SERVER_LINK_REGISTERED_SYNC_DEGRADED error_id=follow-up-<label>", the rest
// left pending. Accounts registered or changed meanwhile travel as changes anyway.
//
// The same task passes on what a link's initial sync changed here: the accounts a peer's
// rows created or changed (merge_registered_rows) go, once merged, to every other
// Kestrum link, each as a follow-up that sends only them (as they then stand) and leaves
// the link's account carry alone, ending with
// "KESTRUM_SERVER_LINK_REGISTERED_SYNC_PASSED_ON host=<host> count=<sent>". The peer
// takes each as a changed account, and passes on in turn what it changed: so what a
// link-up brings reaches the whole network, not only the two servers that linked.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "persistence/sqlite/account_rows.hpp"

namespace kestrum {

class ServerLinkRuntime;

// The most accounts one page reads, and so the most summaries of one batch: well within
// the smallest frame budget of an initial sync (4100), and what a peer merges in about
// half a second.
inline constexpr std::uint16_t kFollowUpPage = 1024;
// How full the link's queue may be when a batch is queued.
inline constexpr std::size_t kFollowUpQueueRoom = std::size_t{2} * 1024 * 1024;

struct RegisteredFollowUp {
  std::string server_name;
  std::uint64_t generation = 0;
  std::uint64_t left_out = 0;     // what the burst did not carry
  std::vector<AccountId> handled; // sorted: what the burst dealt with
  std::vector<AccountId> only;    // sorted, passing on: only these
};

// Starts the follow-up of the link as a task of its own on the runtime's executor.
void start_registered_follow_up(const std::shared_ptr<ServerLinkRuntime>& runtime,
                                RegisteredFollowUp follow_up);

// Passes the accounts `changed` (in any order) on to every Kestrum link but the one to
// the server `from` (the one whose rows changed them); nothing for none.
void pass_on_registered_accounts(const std::shared_ptr<ServerLinkRuntime>& runtime,
                                 std::int32_t from, std::vector<AccountId> changed);

} // namespace kestrum
