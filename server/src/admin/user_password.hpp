#pragma once

// PUT /api/v1/admin/users/{id}/password: an administrator sets a registered account's
// password, or clears it with an empty one ({"password"}, nothing else).
//
// The route acts as an Elite administrator: any account up to Elite, never a Console
// account (checked before the password is looked at). No deny list, no minimum length:
// only the content rules of set_account_password (persistence/accounts/password_reissue.hpp). A
// cleared password is the stored form of the empty one. Either way a pending mailed
// reissue of the account is cancelled.
//
//   200 {"result":"ok"}               set or cleared
//   400 {"error":"invalid_user_id"}   {id} is not a UUID (plain, hyphenated, braced or URN)
//   400 {"result":"invalid_password"} a control character or more than 1024 bytes
//   404 {"result":"unknown_user"}     no present registered account with that id
//   403 {"result":"not_permitted"}    a Console account
//   503 {"error":"password_change_unavailable"}  the store failed or the work was lost
//   401 (empty)                       no administrator
// Audit "admin.password.change", or "admin.password.clear" for an empty password, for
// every request past the body, before the answer; after a change's audit, a PasswordSet
// notice (a password an administrator set) on the registered-account queue, when the
// state holds its sending end; the target is the account's name when
// the id names a present registered account, else the {id} text. The password never
// reaches a reply, a log line or an audit record. The store work runs on the
// blocking-work pool.

#include <expected>
#include <optional>
#include <string_view>

#include "admin/admin_router.hpp"
#include "admin/store_route_state.hpp"
#include "core/user_level.hpp"
#include "links/registered_account_change.hpp"
#include "links/relay_queue.hpp"
#include "persistence/sqlite/account_rows.hpp"

namespace kestrum {

// The account id of an {id} path text, or the ready 400 {"error":"invalid_user_id"}.
[[nodiscard]] std::expected<AccountId, AdminResponse> parse_user_id(std::string_view text);

enum class UserPasswordOutcome : std::uint8_t {
  Changed,
  NotPermitted,
  InvalidPassword,
  AccountNotFound,
  Unavailable,
};

// Blocking: the account's level, then the write (an empty password clears).
[[nodiscard]] UserPasswordOutcome
change_user_password_as_admin(const Database& db, UserLevel actor_level, const AccountId& id,
                              std::string_view password, std::string_view actor);

// Where an account's change is told to the registered-account sync (posting never waits;
// none, or a closed queue, drops the notice).
using AccountChangeSender = std::optional<RelaySender<RegisteredAccountChange>>;

// The account routes post AccountChangeKind::PasswordSet and RecoveryAddress
// (registered_account_change.hpp).

// Posts a notice of `kind` for the account `id`.
void post_account_change(const AccountChangeSender& changes, AccountChangeKind kind,
                         const AccountId& id);

struct UserPasswordState : StoreRouteState {
  AccountChangeSender account_changes;
};

[[nodiscard]] AdminRouter user_password_router(UserPasswordState state);

} // namespace kestrum
