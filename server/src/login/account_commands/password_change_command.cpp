#include "login/account_commands/password_change_command.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "accounts/login_auth.hpp"
#include "accounts/session_checks.hpp"
#include "core/diagnostic_line.hpp"
#include "persistence/accounts/password_change.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_small_replies.hpp"

namespace kestrum {
namespace {

using Kind = PasswordChangeResult::Kind;

PasswordChangeResult password_change_degraded(std::string_view cause) {
  DiagnosticLine("KESTRUM_PASSWORD_CHANGE_DEGRADED " + std::string(cause)).emit();
  return PasswordChangeResult{};
}

} // namespace

boost::asio::awaitable<PasswordChangeResult>
change_user_password(const SessionRuntime& runtime, HandlerSlotScope* slot, SessionHandle session,
                     std::string password, bool utf8) {
  const WipeSecretOnExit wiped(password);
  if (!runtime.registry) {
    co_return PasswordChangeResult{};
  }
  const std::optional<SessionSnapshot> snapshot = runtime.registry->snapshot_by_session(session);
  if (!snapshot) {
    co_return PasswordChangeResult{};
  }
  const std::string name = snapshot->identity.name;
  const bool tell_user = !snapshot->identity.error_notice_off;
  const PasswordChangeResult refused{Kind::ChangeRefused, tell_user, name};

  if (!password_meets_minimum_length(runtime.password_minimum_length->load(), password, utf8) ||
      !password_acceptable(runtime, password, name, utf8) || !password_bytes_storable(password)) {
    co_return refused;
  }

  if (!snapshot->identity.account) {
    auto replaced = runtime.registry->replace_unregistered_secret(session, password);
    if (!replaced || *replaced == SecretReplacement::Registered) {
      co_return password_change_degraded("session-state");
    }
    if (*replaced == SecretReplacement::Unchanged) {
      co_return PasswordChangeResult{};
    }
    co_return PasswordChangeResult{Kind::ChangeStored, tell_user, name};
  }

  const AccountRef account = *snapshot->identity.account;
  std::optional<SessionAccountView> view = runtime.registry->session_account_view(session);
  if (!view || view->identity.account != account) {
    co_return password_change_degraded("session-state");
  }
  const bool same = view->login_secret == password;
  wipe_secret(view->login_secret);
  if (same) {
    co_return PasswordChangeResult{};
  }
  if (!runtime.registry->record_password_change(session, account, password)) {
    co_return password_change_degraded("session-state");
  }
  if (!runtime.login_authority) {
    co_return password_change_degraded("infrastructure");
  }
  using Stored = LoginAuthority::PasswordStoreOutcome;
  const auto stored =
      co_await runtime.login_authority->change_password(slot, account, password, false);
  if (!stored) {
    co_return password_change_degraded("infrastructure");
  }
  switch (*stored) {
  case Stored::AccountState:
    co_return password_change_degraded("account-state");
  case Stored::Refused:
    co_return refused;
  case Stored::Stored:
    post_text_message(runtime, name);
    break;
  case Stored::Unchanged:
    break;
  }
  co_return PasswordChangeResult{Kind::ChangeStored, tell_user, name};
}

} // namespace kestrum
