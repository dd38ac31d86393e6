#pragma once

// The registered login check: the one blocking step of every client login that decides,
// from the stored account and from switches the login authority has already worked out
// (access rules, the new-login rate, per-address limit, the reconnect cooldown and its
// list of addresses refused this minute), whether the
// login may go on and in which form. The login authority turns the outcome into replies,
// notices and events.
//
// `run_registered_login_check` blocks (database reads, up to a few Argon2 computations,
// possibly one credential write): the login authority runs it on the blocking-work pool
// and awaits it, once per login. It holds no state between logins and no lock across a
// database call; each store operation opens and closes its own connection. The only lock
// it takes is the login-rate list's, briefly. Safe to run for many logins at once. A nick
// without an account, whose ban the login's account job has read already, is decided by
// `check_unregistered_login` instead, which reads nothing and so runs where it is called.
//
// The order of the rules (the first that applies decides):
//   1. the account is looked up by the nick key;
//   2. deny-always refuses every nick, registered or not;
//   registered nick (privileged = friend account, or level Moderator and above):
//   3. not privileged: the reconnect cooldown (an address on the list of those refused
//      this minute), the new-login rate, deferred record; privileged: the new-login
//      rate only;
//   4. a disabled account is refused (before the ban check, whatever the password);
//   5. not privileged: a stored ban;
//   6. the per-address limit;
//   7. a pending password reissue is redeemed (an expired or redeemed one is audited);
//   8. the stored password, then the tarnid token; a mismatch is refused, as an access
//      denial when the address matched a deny-bad-authentication rule;
//   unregistered nick:
//   3. the reconnect cooldown, the new-login rate, deferred record;
//   4. a stored ban; 5. deny-bad-authentication; 6. unregistered logins not allowed;
//   7. the per-address limit; 8. the common password, when one is configured.
// Any store failure ends the check with `Failed`; no partial outcome is produced.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "accounts/login_rate_block_list.hpp"
#include "accounts/vantrel_tarnid.hpp"
#include "core/network_address.hpp"
#include "observability/operation_log.hpp"
#include "persistence/access/ban_rows.hpp"
#include "persistence/accounts/registered_users.hpp"
#include "persistence/database/database.hpp"
#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

// Texts of the login that the check only carries into its outcome; what they hold is
// the login authority's choice.
struct LoginClientTexts {
  std::array<std::string, 3> texts{};
  std::optional<std::string> optional_text{};

  friend bool operator==(const LoginClientTexts&, const LoginClientTexts&) = default;
};

// A record the login authority hands in to end a non-privileged login with
// `DeferredRecord`; carried unchanged.
struct DeferredLoginRecord {
  std::array<std::string, 2> texts{};
  std::array<std::uint8_t, 16> value{};

  friend bool operator==(const DeferredLoginRecord&, const DeferredLoginRecord&) = default;
};

// Everything one check needs; moved into `run_registered_login_check`.
struct LoginCheckRequest {
  // Audits a redeemed or expired password reissue; none records nothing.
  std::optional<OperationLog> operation_log{};
  Database database;
  std::string nick{};     // as typed; ban matching and outcomes
  std::string nick_key{}; // Unicode lower-case fold of the nick; account lookup
  LoginClientTexts client_texts{};
  std::optional<DeferredLoginRecord> deferred_record{};
  // PHC text of the server's common password for unregistered logins; none: no password.
  std::optional<std::string> common_password_hash{};
  bool unregistered_allowed = false;
  std::uint8_t carried_byte = 0; // copied into UnregisteredNotAllowed
  // Fallback password check for registered nicks; null: none.
  std::shared_ptr<const TarnidVerifier> tarnid_verifier{};
  IpAddress client_address{}; // login-rate list and outcomes
  std::string password{};     // the bytes the client sent
  // Null counts as an empty list.
  std::shared_ptr<LoginRateBlockList> login_rate_list{};
  // Ban and reissue expiry, in whole Unix seconds (0 before 1970).
  std::chrono::system_clock::time_point login_time{};
  std::uint16_t client_port = 0;
  IpAddress ban_match_address{};        // its text form is matched against the stored bans
  bool deny_always = false;             // a deny-always rule matched (or the rules are unreadable)
  bool deny_bad_authentication = false; // a deny-bad-auth rule matched
  // The reconnect cooldown applies: an address on `login_rate_list` is refused.
  bool reconnect_cooldown_on = false;
  // Admission found the server's new logins of this minute used up.
  bool new_login_rate_reached = false;
  bool address_limit_reached = false;
  std::uint8_t trailing_byte = 0; // copied into the accepted outcomes
};

// How a registered login's password was accepted; the numbers are the wire of the login
// authority.
enum class LoginCredentialKind : std::uint8_t {
  LegacyCredential = 0, // the legacy-encoded credential of an imported account
  Tarnid = 1,           // the tarnid token
  CurrentHash = 2,      // the account's password hash
  // The account holds the empty legacy password (imported or reset without one): the
  // sent password is accepted, and the login claims the account with it.
  EmptyPasswordClaim = 3,
};

// Why a registered login is refused as invalid credentials.
enum class InvalidCredentialsReason : std::uint8_t {
  AccountDisabled = 2,
  WrongPassword = 3,
};

// The decision: one of the structs below, in `value`. The numbers in the comments are
// those under which the login authority receives them (3 and 9 are not produced here).
struct LoginCheckOutcome {
  // 0
  struct RegisteredAccepted {
    RegisteredUserRecord account;
    bool friend_account = false;
    LoginCredentialKind credential = LoginCredentialKind::CurrentHash;
    std::string nick;
    std::string password;
    LoginClientTexts client_texts;
    std::uint16_t client_port = 0;
    std::uint8_t trailing_byte = 0;
    friend bool operator==(const RegisteredAccepted&, const RegisteredAccepted&) = default;
  };
  // 1
  struct UnregisteredAccepted {
    std::string nick;
    std::string password;
    LoginClientTexts client_texts;
    std::uint16_t client_port = 0;
    std::uint8_t trailing_byte = 0;
    friend bool operator==(const UnregisteredAccepted&, const UnregisteredAccepted&) = default;
  };
  // 2
  struct UnregisteredNotAllowed {
    std::string nick;
    IpAddress client_address;
    LoginClientTexts client_texts;
    std::chrono::system_clock::time_point login_time;
    std::uint8_t carried_byte = 0;
    friend bool operator==(const UnregisteredNotAllowed&, const UnregisteredNotAllowed&) = default;
  };
  // 4
  struct DeferredRecord {
    DeferredLoginRecord record;
    friend bool operator==(const DeferredRecord&, const DeferredRecord&) = default;
  };
  // 5
  struct AddressLimitReached {
    friend bool operator==(const AddressLimitReached&, const AddressLimitReached&) = default;
  };
  // 6: the server's new logins of this minute are used up
  struct NewLoginRateReached {
    friend bool operator==(const NewLoginRateReached&, const NewLoginRateReached&) = default;
  };
  // 7: the address was refused this minute while the reconnect cooldown applies
  struct AddressInCooldown {
    friend bool operator==(const AddressInCooldown&, const AddressInCooldown&) = default;
  };
  // 8
  struct WrongCommonPassword {
    friend bool operator==(const WrongCommonPassword&, const WrongCommonPassword&) = default;
  };
  // 10
  struct AccessDenied {
    friend bool operator==(const AccessDenied&, const AccessDenied&) = default;
  };
  // 11
  struct InvalidCredentials {
    InvalidCredentialsReason reason = InvalidCredentialsReason::WrongPassword;
    friend bool operator==(const InvalidCredentials&, const InvalidCredentials&) = default;
  };
  // The stored ban that refuses the login, and the address text it was matched with.
  struct Banned {
    BanRecord ban;
    std::string client_address;
    friend bool operator==(const Banned&, const Banned&) = default;
  };
  // The error of the store call that failed.
  struct Failed {
    AccountStoreError error;
    friend bool operator==(const Failed&, const Failed&) = default;
  };

  std::variant<RegisteredAccepted, UnregisteredAccepted, UnregisteredNotAllowed, DeferredRecord,
               AddressLimitReached, NewLoginRateReached, AddressInCooldown, WrongCommonPassword,
               AccessDenied, InvalidCredentials, Banned, Failed>
      value;

  friend bool operator==(const LoginCheckOutcome&, const LoginCheckOutcome&) = default;
};

// Decides one login as described above. Only the accepted outcomes hand the password
// back; the request's copy is wiped before the request is released.
//
// A stored password matched through the legacy-encoded credential is accepted with
// `LegacyCredential`. A legacy account imported without a password (the stored
// credential is the legacy form of the empty password) is refused like any mismatch.
[[nodiscard]] LoginCheckOutcome run_registered_login_check(LoginCheckRequest request);

// The stored ban that refuses `nick` from `address` at `login_time` (whole Unix seconds),
// matched as the check matches it, or the ban store's error. A login whose account read
// found no account reads it in that same pool job, so that its check opens the database
// no more: see check_unregistered_login.
struct LoginBanRead {
  std::expected<std::optional<BanRecord>, AccountStoreError> ban;
};
// Blocks (one database read): run it on the blocking-work pool.
[[nodiscard]] LoginBanRead read_login_ban(const Database& database, std::string_view nick,
                                          const IpAddress& address,
                                          std::chrono::system_clock::time_point login_time);
// The same on `lease`, inside its transaction when it has one.
[[nodiscard]] LoginBanRead read_login_ban(ConnectionLease& lease, std::string_view nick,
                                          const IpAddress& address,
                                          std::chrono::system_clock::time_point login_time);

// The unregistered-nick branch of run_registered_login_check (deny-always, then rules 3 to
// 8) with the ban read beforehand (`ban`, read for the request's nick, ban-match address
// and login time): the same outcome, in the same rule order, without touching the
// database, so it runs on the calling thread. A ban read that failed decides only where
// the check would have looked at the ban. `request.common_password_hash` must be none
// (the common password is password work for the pool); `request.database` is not used.
[[nodiscard]] LoginCheckOutcome check_unregistered_login(LoginCheckRequest request,
                                                         LoginBanRead ban);

} // namespace kestrum
