/*
 * Settles what the sent password or token means for the account once a login has been let in on an
 * empty stored password or a tarnid token. run_login_claim filters by credential kind and takes
 * one of two ways: the token is verified again through the authority's blocking call with nothing
 * stored, or the sent password goes through the authority's password change. Success posts the
 * user name as a text event, a failure writes one claim_degraded line, and an unchanged password
 * does neither. The caller gets no result.
 */
#include "login/flow/login_claims.hpp"

#include <memory>
#include <utility>

#include "accounts/login_auth.hpp"
#include "accounts/vantrel_tarnid.hpp"
#include "core/diagnostic_line.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "runtime/link_hook.hpp"
#include "runtime/session_small_replies.hpp"

namespace kestrum {
namespace {

void claim_degraded(LoginCredentialKind credential, std::string_view cause) {
  const std::string_view event = credential == LoginCredentialKind::Tarnid
                                     ? "KESTRUM_VANTREL_TARNID_CLAIM_DEGRADED "
                                     : "KESTRUM_NULL_PASSWORD_CLAIM_DEGRADED ";
  DiagnosticLine(std::string(event) + std::string(cause)).emit();
}

} // namespace

boost::asio::awaitable<void> run_login_claim(const SessionRuntime& runtime, HandlerSlotScope* slot,
                                             LoginClaimRun claim) {
  // Refers to this coroutine's own parameter, so the password is wiped on every way out: an early
  // co_return, the normal end, an exception, or the frame being destroyed while it waits.
  struct WipeOnExit {
    std::string& password;
    ~WipeOnExit() { wipe_secret(password); }
  } wipe{claim.password};
  const LoginCredentialKind credential = claim.credential;
  if (credential != LoginCredentialKind::EmptyPasswordClaim &&
      credential != LoginCredentialKind::Tarnid) {
    co_return;
  }
  if (!runtime.login_authority) {
    claim_degraded(credential, "infrastructure");
    co_return;
  }
  const LoginAuthority& authority = *runtime.login_authority;

  if (credential == LoginCredentialKind::Tarnid) {
    const std::shared_ptr<const TarnidVerifier> verifier = authority.tarnid_verifier();
    if (!verifier) {
      claim_degraded(credential, "infrastructure");
      co_return;
    }
    // The job owns its name, its token and a share of the verifier, so it needs nothing from this
    // frame while it runs. `mutable` is what lets it wipe its token.
    auto job = [verifier, name = claim.user_name,
                token = claim.password]() mutable -> std::expected<bool, AccountStoreError> {
      const bool matched = verify_tarnid_login(*verifier, name, token);
      wipe_secret(token);
      return matched;
    };
    const auto checked = co_await authority.run_blocking(std::move(job));
    // The outer test fails when the check could not be run; the inner value is false when it ran
    // and the token did not match.
    if (!checked) {
      claim_degraded(credential, "infrastructure");
    } else if (!*checked) {
      claim_degraded(credential, "invalid-password");
    } else {
      post_text_message(runtime, claim.user_name);
    }
    co_return;
  }

  using Stored = LoginAuthority::PasswordStoreOutcome;
  const auto stored = co_await authority.change_password(slot, claim.account, claim.password, true);
  if (!stored) {
    claim_degraded(credential, "infrastructure");
    co_return;
  }
  switch (*stored) {
  case Stored::AccountState:
    claim_degraded(credential, "account-state");
    break;
  case Stored::Refused:
    claim_degraded(credential, "invalid-password");
    break;
  case Stored::Stored:
    post_text_message(runtime, claim.user_name);
    // The claim is this server's until the linked servers hear of it: told at once,
    // each keeps the first claim of the cleared password it sees (the merge's rule).
    if (const std::shared_ptr<LinkHook> hook = user_update_hook(runtime)) {
      hook->publish_account(claim.user_name);
    }
    break;
  case Stored::Unchanged:
    break;
  }
}

} // namespace kestrum
