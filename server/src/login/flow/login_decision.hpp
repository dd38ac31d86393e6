#pragma once

// The login decision: what the login authority's credential check (or name validation)
// concluded about a login, and how the login event acts on it. The two accepting
// decisions go on to activation after two last checks (operators-only servers, reserved
// names); every other decision becomes a refusal with its own reason, reply text and end
// code, some after notifying operators, linked servers or the operation log.
//
//   decision                reason             reply (end code)
//   RegisteredAccepted      -                  activation, or "Permission denied" (0)
//                                              on an operators-only server below Moderator
//   UnregisteredAccepted    -                  activation, or "Invalid user name: .." (0)
//                                              for a reserved name, or "Permission denied"
//                                              (0) on an operators-only server
//   UnregisteredNotAllowed  access_restricted  audit row, event and wallop, then text 112
//                                              (1); the rejection record follows too
//   Banned                  banned             "You are banned: .." (0), not recorded in
//                                              the address window; then the ban notices
//   ClientBlocked           client             the rule's message (0); else Finished(0)
//   ConnectionLimit         connection_limit   text 81 (0); else Finished(0)
//   NewLoginRateReached     server_full        text 52 (the new-login rate) with the live
//                                              sessions (0); else Finished(0)
//   ReconnectCooldown       reconnect_cooldown [redirect 821] + text 93 (0); else
//                                              Finished(0)
//   CommonPassword          common_password    text 64 (3); else text 114 (3)
//   InvalidClient           client             text 65 (0); else text 114 (0)
//   AccessRestricted        access_restricted  text 114 (0)
//   UnusableName            invalid_username   "Invalid user name: <nick>" (0), not
//                                              recorded in the address window; else
//                                              Finished(0)
//   Rejected(WrongPassword) wrong_password     text 114 (3)
//   Rejected(refusal)       by refusal         Finished(refusal)
// ("else": when the text cannot be encoded in the session's code page.) A refusal that
// cannot be sent because the session has gone ends the event with RuntimeFailure.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "accounts/registered_login_check.hpp"
#include "login/refusals/login_abort.hpp"
#include "login/flow/login_flow.hpp"
#include "persistence/access/ban_rows.hpp"
#include "persistence/accounts/registered_users.hpp"
#include "runtime/login_outcome.hpp"

namespace kestrum {

struct SessionRuntime;
struct LoginLinkSettings;

// A std::variant of one small struct per decision.
struct LoginDecision {
  struct RegisteredAccepted {
    RegisteredUserRecord account;
    bool friend_account = false;
    LoginCredentialKind credential = LoginCredentialKind::CurrentHash;
    friend bool operator==(const RegisteredAccepted&, const RegisteredAccepted&) = default;
  };
  struct UnregisteredAccepted {
    friend bool operator==(const UnregisteredAccepted&, const UnregisteredAccepted&) = default;
  };
  struct UnregisteredNotAllowed {
    friend bool operator==(const UnregisteredNotAllowed&, const UnregisteredNotAllowed&) = default;
  };
  struct Banned {
    BanRecord ban;
    std::string client_address; // the address text the ban was matched with
    friend bool operator==(const Banned&, const Banned&) = default;
  };
  struct ClientBlocked {
    ClientBlockMatch match;
    friend bool operator==(const ClientBlocked&, const ClientBlocked&) = default;
  };
  struct ConnectionLimit {
    friend bool operator==(const ConnectionLimit&, const ConnectionLimit&) = default;
  };
  struct NewLoginRateReached {
    friend bool operator==(const NewLoginRateReached&, const NewLoginRateReached&) = default;
  };
  struct ReconnectCooldown {
    friend bool operator==(const ReconnectCooldown&, const ReconnectCooldown&) = default;
  };
  struct CommonPassword {
    friend bool operator==(const CommonPassword&, const CommonPassword&) = default;
  };
  // A client string refused by the client rule, or (`unreadable`) one that decodes in
  // neither code page the login reads, whose trace reason stays an invalid name.
  struct InvalidClient {
    bool unreadable = false;
    friend bool operator==(const InvalidClient&, const InvalidClient&) = default;
  };
  struct AccessRestricted {
    friend bool operator==(const AccessRestricted&, const AccessRestricted&) = default;
  };
  // A nickname the user-name rule refuses (as decoded; in the ASCII mode, while two-byte
  // names are off, that is every name with a character beyond its few).
  struct UnusableName {
    std::string nick;
    friend bool operator==(const UnusableName&, const UnusableName&) = default;
  };
  // Refused with `refusal`, whose number is the login event's end code. Its trace reason:
  // InvalidLogin and Encoding an invalid nickname, AccountNotFound "other",
  // AccountDisabled, WrongPassword, DuplicateUsername a duplicate, Infrastructure a
  // storage failure.
  struct Rejected {
    LoginRefusal refusal = LoginRefusal::InvalidLogin;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };

  std::variant<RegisteredAccepted, UnregisteredAccepted, UnregisteredNotAllowed, Banned,
               ClientBlocked, ConnectionLimit, NewLoginRateReached, ReconnectCooldown,
               CommonPassword, InvalidClient, AccessRestricted, UnusableName, Rejected>
      value;

  friend bool operator==(const LoginDecision&, const LoginDecision&) = default;
};

// The trace reason of a decision; none for the two accepting ones and for
// UnregisteredNotAllowed (its notices record the login instead).
[[nodiscard]] std::optional<LoginAbortReason> login_decision_reason(const LoginDecision& decision);

// The decision of a credential check's outcome; none for `Failed` (a storage failure).
//   RegisteredAccepted, UnregisteredAccepted, UnregisteredNotAllowed, Banned: the same;
//   AddressLimitReached: ConnectionLimit;
//   AddressInCooldown (the address was refused within the current minute while the
//     reconnect cooldown applies): ReconnectCooldown;
//   NewLoginRateReached (admission's verdict that the server's new logins per minute
//     are used up, see login_check_request): NewLoginRateReached;
//   WrongCommonPassword: CommonPassword;  AccessDenied: AccessRestricted;
//   InvalidCredentials: Rejected as AccountDisabled or WrongPassword;
//   DeferredRecord (never asked for by the login path): Rejected(AccountNotFound), end
//     code 1.
[[nodiscard]] std::optional<LoginDecision> login_decision_from_check(LoginCheckOutcome outcome);

// The credential check request of an admitted login. The admission flags go in as:
// over_address_limit -> address_limit_reached; reconnect_cooldown_on -> the same (the
// authority's window of refused addresses is consulted only while the reconnect cooldown
// applies); new_login_rate_reached -> the same (admission computes it for non-privileged
// logins only). The access verdict's deny bits, the login policy's unregistered switch
// and common password, the password, the address and the ports complete it.
// `database` is the authority's (it replaces it anyway).
[[nodiscard]] LoginCheckRequest login_check_request(const LoginFlow& flow, Database database,
                                                    std::chrono::system_clock::time_point now);

// Whether the server admits operators only: hub mode on and remote users not accepted.
[[nodiscard]] bool admits_operators_only(const LoginLinkSettings& settings) noexcept;

// Runs the login authority's credential check on the admitted flow and acts on its
// decision (act_on_login_decision). A storage failure aborts ("authenticate",
// account_storage_failed) and ends with Finished(5). An accepting decision for a login
// whose client string matched a block rule becomes ClientBlocked.
[[nodiscard]] boost::asio::awaitable<std::optional<AcceptedLoginDecision>>
decide_login(const SessionRuntime& runtime, LoginFlow& flow);

// Acts on `decision` as the table above says: stores its reason in the trace, then
// answers the accepted decision, or none after the refusal (with `flow.completion` set).
[[nodiscard]] boost::asio::awaitable<std::optional<AcceptedLoginDecision>>
act_on_login_decision(const SessionRuntime& runtime, LoginFlow& flow, LoginDecision decision);

} // namespace kestrum
