#pragma once

// LoginFlow: the state of one login event, carried from admission through the decision
// into activation. Admission (login_admission.hpp) fills it step by step, the decision
// (login_decision.hpp) reads it, and activation takes over what it needs: the request,
// the reservation (committing it), the names, the level and account, and the verdicts.
//
// Ownership: the flow owns the login request, the trace and the nickname reservation.
// Destroying the flow ends the trace (a rejection is recorded while it is still armed,
// login_trace.hpp) and ends a reservation that was not committed. Move-only; not
// thread-safe: it belongs to its login event.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "accounts/registered_login_check.hpp"
#include "core/network_address.hpp"
#include "core/user_level.hpp"
#include "login/refusals/access_rules.hpp"
#include "login/refusals/address_conversion.hpp"
#include "login/refusals/login_trace.hpp"
#include "persistence/accounts/registered_users.hpp"
#include "registry/session_handle.hpp"
#include "runtime/event_completion.hpp"
#include "runtime/login_request.hpp"

namespace kestrum {

class SessionRegistry;
struct SessionRuntime;

// A nickname reserved in the session registry for this login. Unless it was committed
// (or handed on), the reservation is ended in the registry (`end_session`, no lifecycle
// event) when the guard is released or destroyed. Move-only; a moved-from guard owes
// nothing.
class NicknameReservation {
public:
  NicknameReservation() = default;
  NicknameReservation(std::shared_ptr<SessionRegistry> registry, SessionHandle handle);
  NicknameReservation(NicknameReservation&& other) noexcept;
  NicknameReservation& operator=(NicknameReservation&& other) noexcept;
  NicknameReservation(const NicknameReservation&) = delete;
  NicknameReservation& operator=(const NicknameReservation&) = delete;
  ~NicknameReservation();

  // Whether a reservation is owed.
  [[nodiscard]] bool held() const noexcept { return handle_.has_value(); }
  // The reservation's handle; only while held.
  [[nodiscard]] const SessionHandle& handle() const { return *handle_; }
  // The session committed the reservation (its cleanup guard owns the entry now):
  // nothing is ended here any more. Answers the handle.
  SessionHandle mark_committed();
  // Ends the reservation now (nothing when none is held).
  void release() noexcept;

private:
  std::shared_ptr<SessionRegistry> registry_;
  std::optional<SessionHandle> handle_;
};

// A client block rule that matched a login (remembered by name validation). `message`
// is what the client is told: the rule's own message, or text 191 with the client
// string; `fallback` is text 183, carried beside it.
struct ClientBlockMatch {
  std::string message;
  std::string fallback;

  friend bool operator==(const ClientBlockMatch&, const ClientBlockMatch&) = default;
};

struct LoginFlow {
  // The trace is built from the request, with the runtime's operation-event recorder.
  LoginFlow(const SessionRuntime& runtime, std::unique_ptr<LoginRequest> request);
  LoginFlow(LoginFlow&&) noexcept = default;
  LoginFlow& operator=(LoginFlow&&) = delete;
  LoginFlow(const LoginFlow&) = delete;
  LoginFlow& operator=(const LoginFlow&) = delete;
  ~LoginFlow() = default;

  std::unique_ptr<LoginRequest> request; // never null
  LoginTrace trace;
  IpAddress address{}; // the peer address (as connected; not yet mapped)

  // ---- Names (validated by admission) ---------------------------------------------
  std::string nick;   // UTF-8, decoded from the request's bytes
  std::string client; // UTF-8
  std::optional<ClientBlockMatch> block_match;

  // ---- Capacity and the nickname ---------------------------------------------------
  std::uint64_t live_sessions = 0;            // read for the capacity check
  std::optional<std::uint64_t> session_limit; // none: no limit service
  bool capacity_reached = false;              // live_sessions >= limit
  // The nickname already has a committed, non-Console terminal from the same address.
  bool replaces_terminal = false;
  bool multi_login = false;         // the service's switch, read once
  bool nickname_reclaimed = false;  // a stale holder was reclaimed for this login
  NicknameReservation reservation;
  bool guild_owned = false;

  // ---- Account ---------------------------------------------------------------------
  // The account's level; without an account, the level the login policy gives
  // unregistered logins (Leech or User), from the policy the login was read with.
  UserLevel level = UserLevel::User;
  std::optional<RegisteredUserRecord> account;
  bool friend_account = false;
  // The stored ban of a nick without an account, read with the account so that the
  // decision checks the login without another pool job; none when the account job did
  // not read it (an account, a common password to verify, no authority).
  std::optional<LoginBanRead> unregistered_ban;

  // ---- Verdicts --------------------------------------------------------------------
  bool over_address_limit = false;
  bool new_login_rate_reached = false; // the server's new logins of this minute are used up
  bool reconnect_cooldown_on = false;  // the reconnect cooldown applies to this login
  // The access-rule verdict: clear_consent (bit 16) asks activation to clear the login
  // consent; reflect_ban (bit 24) was acted on before the decision.
  AccessRuleMatches access{};
  Local2GlobalDecision address_mapping{};

  // ---- End ---------------------------------------------------------------------------
  // Set whenever admit_and_decide (login_event.hpp) answers none.
  std::optional<EventCompletion> completion;
};

// A claim the login authority runs for an account after its login is installed (a
// login-by-key claim, or the claim of an imported credential): the credential the login
// was accepted with.
struct LoginClaim {
  LoginCredentialKind credential = LoginCredentialKind::Tarnid;

  friend bool operator==(const LoginClaim&, const LoginClaim&) = default;
};

// The decision that lets a login go on to activation.
struct AcceptedLoginDecision {
  // The registered account (its level is the flow's level); none: an unregistered login.
  std::optional<RegisteredUserRecord> account;
  bool friend_account = false;
  std::optional<LoginClaim> claim; // none: nothing to run after login
};

} // namespace kestrum
