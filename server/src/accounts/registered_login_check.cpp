/*
 * Decides one login by running it through a fixed chain of rules in which the first refusal is the
 * answer. The account look-up by nick key picks the chain: registered accounts go on to password
 * verification, other nicks to the rules for unregistered users. A second entry point takes a ban
 * read made earlier and goes straight to the unregistered chain. Both own their request and wipe
 * its password on the way out. Storage errors come back as a Failed outcome, so the order of the
 * rules also decides which errors can surface.
 */
#include "accounts/registered_login_check.hpp"

#include <utility>

#include "core/user_level.hpp"
#include "persistence/access/ban_store.hpp"
#include "persistence/accounts/account_deregistration.hpp"
#include "persistence/accounts/password_reissue.hpp"
#include "persistence/accounts/password_verification.hpp"
#include "persistence/activity/audit_events.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "persistence/passwords/secret_bytes.hpp"
#include "persistence/sealing/app_secret.hpp"

namespace kestrum {
namespace {

using Outcome = LoginCheckOutcome;

// Whole Unix seconds of `time`; 0 before 1970.
std::int64_t unix_seconds(std::chrono::system_clock::time_point time) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

Outcome failed(AccountStoreError error) {
  return Outcome{Outcome::Failed{std::move(error)}};
}

// Without a list nothing is blocked. With the cooldown on, the look-up may also empty the list and
// move its window, and it goes by the monotonic clock, not the request's login_time.
bool rate_blocked(const LoginCheckRequest& request) {
  if (!request.login_rate_list) {
    return false;
  }
  return is_login_rate_blocked(*request.login_rate_list, request.client_address,
                               request.reconnect_cooldown_on);
}

// The rate, cooldown and deferred-record rules of every login that is not privileged.
std::optional<Outcome> admission_refusal(const LoginCheckRequest& request) {
  // When several of these rules apply, the earliest one names the refusal, so reordering them
  // changes the outcome returned.
  if (rate_blocked(request)) {
    return Outcome{Outcome::AddressInCooldown{}};
  }
  if (request.new_login_rate_reached) {
    return Outcome{Outcome::NewLoginRateReached{}};
  }
  if (request.deferred_record) {
    return Outcome{Outcome::DeferredRecord{*request.deferred_record}};
  }
  return std::nullopt;
}

// Banned when the ban read found a stored ban that refuses the nick from the request's
// address; none when no ban applies; Failed when the ban store failed.
std::optional<Outcome> ban_refusal(const LoginCheckRequest& request, LoginBanRead read) {
  if (!read.ban) {
    return failed(std::move(read.ban.error()));
  }
  if (!*read.ban) {
    return std::nullopt;
  }
  return Outcome{
      Outcome::Banned{std::move(**read.ban), ip_address_text(request.ban_match_address)}};
}

LoginBanRead read_request_ban(const LoginCheckRequest& request) {
  return read_login_ban(request.database, request.nick, request.ban_match_address,
                        request.login_time);
}

std::optional<Outcome> ban_refusal(const LoginCheckRequest& request) {
  return ban_refusal(request, read_request_ban(request));
}

// Redeems a pending password reissue with the presented password and audits an expired
// or redeemed one: Failed when the store fails, else none. A failed audit is reported by
// the log itself and changes nothing.
std::optional<Outcome> redeem_reissue(const LoginCheckRequest& request,
                                      const RegisteredUserRecord& account) {
  // Whole Unix seconds of a system clock always fit a signed 64-bit value.
  auto redemption = redeem_password_reissue(request.database, account.id, request.password,
                                            unix_seconds(request.login_time));
  if (!redemption) {
    return failed(std::move(redemption.error()));
  }
  // Other results leave this empty and write no audit. An expired reissue does not refuse the
  // login: the ordinary password check still decides it.
  std::optional<AuditOutcome> audited;
  if (*redemption == ReissueRedemption::Expired) {
    audited = AuditOutcome::Rejected;
  } else if (*redemption == ReissueRedemption::Redeemed) {
    audited = AuditOutcome::Success;
  }
  if (audited && request.operation_log) {
    (void)request.operation_log->record_audit(account.username,
                                              AuditAction::AuthenticationPasswordReissueConsumed,
                                              account.username, *audited, std::nullopt);
  }
  return std::nullopt;
}

Outcome registered_accepted(const LoginCheckRequest& request, RegisteredUserRecord account,
                            bool friend_account, LoginCredentialKind credential) {
  return Outcome{Outcome::RegisteredAccepted{std::move(account), friend_account, credential,
                                             request.nick, request.password, request.client_texts,
                                             request.client_port, request.trailing_byte}};
}

Outcome check_registered(const LoginCheckRequest& request, RegisteredUserRecord account) {
  auto friend_account = is_friend_account(request.database, account.id);
  if (!friend_account) {
    return failed(std::move(friend_account.error()));
  }
  // Friends and moderators skip the cooldown, deferred-record and ban rules. They still meet the
  // new-login rate, the disabled-account check and the address limit.
  const bool privileged = *friend_account || is_moderator_or_above(account.level);
  if (!privileged) {
    if (auto refused = admission_refusal(request)) {
      return std::move(*refused);
    }
  } else if (request.new_login_rate_reached) {
    return Outcome{Outcome::NewLoginRateReached{}};
  }

  auto enabled = is_account_enabled(request.database, account.id);
  if (!enabled) {
    return failed(std::move(enabled.error()));
  }
  // Without the star this would test whether the read worked, which is known by now, and a
  // disabled account would pass.
  if (!*enabled) {
    return Outcome{Outcome::InvalidCredentials{InvalidCredentialsReason::AccountDisabled}};
  }
  if (!privileged) {
    if (auto refused = ban_refusal(request)) {
      return std::move(*refused);
    }
  }
  if (request.address_limit_reached) {
    return Outcome{Outcome::AddressLimitReached{}};
  }
  // Redemption waits until the refusals above are past, so a login turned away by a ban or the
  // address limit uses up no reissue. It precedes the verification, which then works on whatever
  // the redemption left stored.
  if (auto refused = redeem_reissue(request, account)) {
    return std::move(*refused);
  }

  auto checked = verify_registered_password(request.database, account.id, request.password);
  if (!checked) {
    return failed(std::move(checked.error()));
  }
  if (checked->is_accepted()) {
    const LoginCredentialKind credential = checked->legacy_credential
                                               ? LoginCredentialKind::LegacyCredential
                                               : LoginCredentialKind::CurrentHash;
    return registered_accepted(request, std::move(account), *friend_account, credential);
  }
  // An account imported or reset without a password has no password to compare: the
  // login claims it with the password sent (stored after the login is in place).
  if (checked->kind == PasswordCheck::Kind::EmptyLegacyPassword) {
    return registered_accepted(request, std::move(account), *friend_account,
                               LoginCredentialKind::EmptyPasswordClaim);
  }
  // Tried only after the stored password failed to match, and with the account's own user name
  // rather than the nick in the request.
  if (request.tarnid_verifier &&
      verify_tarnid_login(*request.tarnid_verifier, account.username, request.password)) {
    return registered_accepted(request, std::move(account), *friend_account,
                               LoginCredentialKind::Tarnid);
  }
  // Here the flag changes only how a wrong password is reported; a disabled account was answered
  // above with its own reason.
  if (request.deny_bad_authentication) {
    return Outcome{Outcome::AccessDenied{}};
  }
  return Outcome{Outcome::InvalidCredentials{InvalidCredentialsReason::WrongPassword}};
}

// `read_ban` answers the ban read; it is asked only once the rules before the ban let the
// login through.
template <class ReadBan>
Outcome check_unregistered(const LoginCheckRequest& request, ReadBan read_ban) {
  if (auto refused = admission_refusal(request)) {
    return std::move(*refused);
  }
  // The ban is asked for only here, so a login refused above costs no query when the callable
  // reads on demand, and a failed ban read cannot replace that refusal.
  if (auto refused = ban_refusal(request, read_ban())) {
    return std::move(*refused);
  }
  // With this flag set no unregistered login gets past this point, whatever unregistered_allowed
  // says.
  if (request.deny_bad_authentication) {
    return Outcome{Outcome::AccessDenied{}};
  }
  if (!request.unregistered_allowed) {
    return Outcome{Outcome::UnregisteredNotAllowed{request.nick, request.client_address,
                                                   request.client_texts, request.login_time,
                                                   request.carried_byte}};
  }
  if (request.address_limit_reached) {
    return Outcome{Outcome::AddressLimitReached{}};
  }
  // The common password comes last, so the hash is checked only for logins that pass every other
  // rule. Without a hash the password is not compared.
  if (request.common_password_hash) {
    auto matched = verify_password_hash(*request.common_password_hash, request.password);
    if (!matched) {
      return failed(std::move(matched.error()));
    }
    if (!*matched) {
      return Outcome{Outcome::WrongCommonPassword{}};
    }
  }
  return Outcome{Outcome::UnregisteredAccepted{request.nick, request.password, request.client_texts,
                                               request.client_port, request.trailing_byte}};
}

} // namespace

LoginCheckOutcome run_registered_login_check(LoginCheckRequest request) {
  // Wipes on every return path. The returned outcome is built before this object is destroyed, so
  // it can still take the password from the request.
  const WipeSecretOnExit wipe_password(request.password);
  auto account = load_registered_user(request.database, request.nick_key);
  if (!account) {
    return failed(std::move(account.error()));
  }
  // Tested after the account is loaded, so a storage failure is reported as Failed even while
  // deny_always is on.
  if (request.deny_always) {
    return Outcome{Outcome::AccessDenied{}};
  }
  if (*account) {
    return check_registered(request, std::move(**account));
  }
  return check_unregistered(request, [&request] { return read_request_ban(request); });
}

LoginBanRead read_login_ban(const Database& database, std::string_view nick,
                            const IpAddress& address,
                            std::chrono::system_clock::time_point login_time) {
  return LoginBanRead{find_stored_ban_for_login(database, nick, ip_address_text(address),
                                                unix_seconds(login_time))};
}

// Does the same look-up through a lease the caller already holds. Its conversions have to match
// the overload above, or the two would judge one login differently.
LoginBanRead read_login_ban(ConnectionLease& lease, std::string_view nick,
                            const IpAddress& address,
                            std::chrono::system_clock::time_point login_time) {
  return LoginBanRead{find_stored_ban_for_login(lease, nick, ip_address_text(address),
                                                unix_seconds(login_time))};
}

// Looks up no account: the caller must already know that the nick is unregistered, since nothing
// here checks it. A storage error inside `ban` surfaces only if the rules before the ban let the
// login through.
LoginCheckOutcome check_unregistered_login(LoginCheckRequest request, LoginBanRead ban) {
  const WipeSecretOnExit wipe_password(request.password);
  if (request.deny_always) {
    return Outcome{Outcome::AccessDenied{}};
  }
  // Moves the ban out, so the callable is good for one call, which is all check_unregistered
  // makes.
  return check_unregistered(request, [&ban] { return std::move(ban); });
}

} // namespace kestrum
