#pragma once

// What follows when a linked server reports one of its registered accounts (8020):
// `apply_registered_account_deletion` merges the account into the local one of the same
// name (LinkCommandLinks::merge_account; `with_provenance` for the long rows of an initial
// sync) and brings the live state in line:
//
//   - the local deregistration is newer than the row: the deletion goes on to the linked
//     servers as a nuke (611) of the name in the console user's name, the name's control
//     characters (below U+0020, U+007F to U+009F) written as spaces; logged as
//     "KESTRUM_SERVER_LINK_REGISTERED_DELETION_FORWARDED user=<name>", or
//     "KESTRUM_SERVER_LINK_REGISTERED_SYNC_DEGRADED error_id=deletion-forward user=<name>"
//     (a link refused it) or "... error_id=deletion-unforwarded user=<name>" (no links);
//   - the row was applied and the user is online here: a session whose login password,
//     in the link form, is not the row's credential is ended with "You were killed by
//     server <server>." (not a Console session), as is any session once the row replaced
//     the account's password; otherwise a changed level is set on the
//     user's terminals (acting as the server), the user is told (218, once per terminal;
//     "KESTRUM_LINK_LEVEL_NOTICE_DEGRADED target-notice" once when a terminal could not
//     take it) and the operators who watch levels, the user's own terminals left out, are
//     told (94, "KESTRUM_LINK_LEVEL_NOTICE_DEGRADED" when one could not take it), and a
//     changed muzzle is set on them as the muzzle command sets it ("You were muzzled: "
//     or "You were unmuzzled." to each terminal); when either changed, his record goes
//     to the linked servers again, so that they show his new level and muzzle;
//   - the row was applied and carries a recovery address (or says there is none): the
//     local account's address is brought in line (LinkCommandLinks::sync_recovery_email;
//     "KESTRUM_SERVER_LINK_REGISTERED_SYNC_DEGRADED error_id=recovery-email" when that
//     failed), before the live session is looked at;
//   - the local account is newer: the result carries the local row, for the caller to
//     hand back.
//
// The whole follow-up runs in the lane of the user's folded name (account_change_lanes),
// so two changes of one account never interleave. With `point_owner_link`, the row's point
// balance is taken only when the user is online through that link (the server that keeps
// the live balance); without a user directory to ask, the change fails with
// "KESTRUM_SERVER_LINK_REGISTERED_SYNC_DEGRADED error_id=point-owner" and nothing is done.
//
// Failed only when the merge or the point-owner look-up failed (the caller writes the
// merge's line); every later step logs its own failure and goes on. The password of every
// row is wiped with it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/keyed_lanes.hpp"
#include "linked_commands/link_command_links.hpp"
#include "persistence/links/linked_account_merge.hpp"

namespace kestrum {

struct SessionRuntime;

// What a row says of the account's recovery address: nothing (it does not carry one),
// that there is none, or the address.
struct RecoveryEmailAction {
  enum class Kind : std::uint8_t { None, Remove, Set };
  Kind kind = Kind::None;
  std::string address; // Set
};

struct RegisteredAccountFollowUp {
  enum class Kind : std::uint8_t { Failed, Applied, AppliedWithRow };
  Kind kind = Kind::Failed;
  bool changed = false;                     // the row changed the local account
  std::optional<AccountId> account;         // the local account the row was merged into
  // The row's points balance was newer, or a transfer total larger, and was stored.
  bool figures_taken = false;
  std::optional<LinkedAccountRecord> local; // AppliedWithRow: the newer local account
};

// The lanes that account changes from linked servers run in, one per folded user name;
// one set for the process, as the accounts are.
[[nodiscard]] const KeyedLanes& account_change_lanes();

// The name as a deletion carries it on: every C0 and C1 control character (below U+0020,
// U+007F to U+009F) as one space, so that a name can never break the nuke's line.
[[nodiscard]] std::string account_deletion_payload(std::string_view name);

[[nodiscard]] boost::asio::awaitable<RegisteredAccountFollowUp>
apply_registered_account_deletion(std::shared_ptr<const SessionRuntime> runtime,
                                  std::shared_ptr<LinkCommandLinks> links,
                                  LinkedAccountRecord record, LinkedAccountExtras extras,
                                  RecoveryEmailAction email = {}, bool with_provenance = false,
                                  std::optional<std::int64_t> point_owner_link = std::nullopt);

} // namespace kestrum
