#pragma once

// The registered merge task's body: the registered-account rows a Kestrum peer sent in
// its initial sync are merged into the local accounts (merge_linked_account: created,
// restored, updated or kept when the local copy is the newer one), each on the
// blocking-work pool, so logins and other jobs interleave with a long batch. Up to
// `lanes` rows merge at once (their writes queue for the write lock); the rows of one
// account (by folded name) merge one after another in the order received. The rows
// carry the provenance texts and the creation time (the long row form), and their extras
// (online rate, last IPv6 address, point balance) go with them.
//
// Rows the store refuses are counted, not retried, and reported once per batch as
// "KESTRUM_SERVER_LINK_REGISTERED_SYNC_DEGRADED error_id=registered-merge-failed count=<n>".
// A local account found newer stays as it is (the peer merges it from this server's own
// initial sync). The accounts the rows created or changed here are passed on to the
// server's other Kestrum links once the batch is merged (pass_on_registered_accounts,
// registered_follow_up.hpp), so that they reach the servers behind this one.
//
// Credentials: each row's credential moves into its record, which wipes it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "links/frames/registered_account_row.hpp"
#include "links/link_command_port.hpp"
#include "persistence/database/database.hpp"
#include "persistence/links/linked_account_merge.hpp"

namespace kestrum {

class BlockingPool;
class ServerLinkRuntime;

// The record and extras of one received row.
struct LinkedAccountInput {
  LinkedAccountRecord record;
  LinkedAccountExtras extras;
};
[[nodiscard]] LinkedAccountInput linked_account_input(RegisteredAccountRow row);

// Merges `rows` into `database`, each on `pool` (in place and one at a time without
// one); through `follow_up` instead when it is given and follows synced accounts, so that
// each merged account also reaches the user's live session as an account change from a
// link does. Up to `lanes` rows at once, each lane a task on its own strand of the
// caller's executor. Answers the accounts the rows changed here (in no order).
// Parameters by value: the task runs after its caller's expression.
[[nodiscard]] boost::asio::awaitable<std::vector<AccountId>>
merge_registered_rows(Database database, BlockingPool* pool, std::vector<RegisteredAccountRow> rows,
                      std::shared_ptr<LinkCommandExecutor> follow_up = nullptr,
                      std::size_t lanes = 1);

// Installs the body above as `runtime`'s registered merge runner, over the main
// database, with as many lanes as the process may use processors, following up through
// the command handler's executor while one is installed, and passing on what changed to
// the links but the one the rows came over; nothing without a database.
void install_registered_merge(ServerLinkRuntime& runtime, std::optional<Database> database,
                              BlockingPool* pool);

} // namespace kestrum
