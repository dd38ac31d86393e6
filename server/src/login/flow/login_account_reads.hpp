#pragma once

// The account read of a login's admission (step 12 of login_admission.hpp): in one pool
// job, the removal of the bans that ran out, the account of the nick, the access rules'
// read of the address and, for a nick without an account when asked for, the stored ban
// its credential check looks at.
//
// The logins an event loop brings to this read in one turn share one pool job: the hop
// to the pool and back (a wake of a pool thread, a database-job permit handed from thread
// to thread, a post back to the loop) costs a login more than its reads, and a burst of
// logins is exactly when most of them wait at once. Within the job the logins' reads run
// in the order the logins asked, in one read transaction on the job's one connection,
// which a removal of expired bans ends and begins again, so each login sees what the
// logins before it wrote (the bans they removed), as jobs run one after the other would.
// Inside one transaction the question whether a ban ran out by a second already answered
// "none" is not asked again. Every login gets its own answer, in that order.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "accounts/login_auth.hpp"
#include "login/flow/login_access_rules.hpp"
#include "persistence/access/ban_lists.hpp"

namespace kestrum {

// What a login's account read found: the bans it removed as expired (or the removal's
// error), the account of the nick (or the read's error), the access rules' read of the
// address (none when the rules are not read there) and, for a nick without an account
// when asked for, the stored ban the credential check looks at.
struct AccountAtLogin {
  std::expected<std::vector<BanRecord>, AccountStoreError> expired_bans;
  std::expected<std::optional<RegisteredUserRecord>, AccountStoreError> account;
  std::optional<LoginAccessRules::PoolRead> access;
  std::optional<LoginBanRead> unregistered_ban;
};

// One login's question: bans that ran out by `now` go; `nick` is read by its key; the
// access rules (none: not read) judge `address`; `read_ban` asks for the stored ban of a
// nick without an account.
struct AccountReadRequest {
  std::int64_t now = 0;
  std::string nick;
  std::shared_ptr<const LoginAccessRules> rules;
  IpAddress address;
  bool read_ban = false;
};

// The reads of the logins of one job on `lease`, in order, one answer each, on the
// calling thread (a pool thread: it blocks).
[[nodiscard]] std::vector<AccountAtLogin>
read_accounts_at_login(ConnectionLease& lease, std::span<const AccountReadRequest> requests);

// Reads `request` in the pool job of the calling loop's current batch, a job of
// `authority` (run_blocking); the batch's job starts once the loop has run what was ready
// when the first login of the batch asked. An error when the job did not run (the login
// fails as the job's own failure would, before anything was read); the job itself never
// fails. Must be awaited on the loop's own thread; `authority` is kept until the job ran.
[[nodiscard]] LoginStep<AccountAtLogin>
read_account_in_loop_batch(std::shared_ptr<const LoginAuthority> authority,
                           AccountReadRequest request);

} // namespace kestrum
