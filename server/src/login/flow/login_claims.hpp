#pragma once

// The claims a login runs once its session is in place (run_login_claim):
//   - the empty-password claim: the account holds the empty legacy password (imported or
//     reset without one) and the login was let in on that; the password sent becomes the
//     account's password (LoginAuthority::change_password with the claim set);
//   - the tarnid claim: the login got in with the name's tarnid token; the token is
//     checked again and nothing is written.
// A completed claim that changed the account posts the user name to the runtime's text
// events and publishes the account to the linked servers (LinkHook::publish_account):
// the claim carries the cleared version plus one, so of two claims made on two servers
// before either heard of the other the earlier one holds everywhere, and the later
// claimer's session ends as any session whose password was replaced. A failed claim writes "KESTRUM_NULL_PASSWORD_CLAIM_DEGRADED <cause>" or
// "KESTRUM_VANTREL_TARNID_CLAIM_DEGRADED <cause>", the cause being "account-state",
// "invalid-password" or "infrastructure", and the login stays in place. Nothing is sent
// to the user. The password is wiped and never logged.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "accounts/registered_login_check.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "runtime/handler_slot.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

struct LoginClaimRun {
  LoginCredentialKind credential = LoginCredentialKind::CurrentHash; // no claim for others
  AccountId account{};
  std::string user_name; // the account's stored name
  std::string password;  // as the client sent it
};

[[nodiscard]] boost::asio::awaitable<void>
run_login_claim(const SessionRuntime& runtime, HandlerSlotScope* slot, LoginClaimRun claim);

} // namespace kestrum
