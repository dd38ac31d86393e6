#pragma once

// Login activation: turns an accepted login into a registered session and answers the
// session with the greeting, then runs the post-login work (login_completion.hpp).
//
// activate_login runs these stages in order; a failing stage undoes the stages before it
// and ends the login through the login's outcome queue, so nothing of a half-installed
// session stays behind (the flow's reservation guard ends an uncommitted reservation; a
// committed session is ended by its cleanup guard when the login gives up):
//   1. the admission limits of the commit for the decided level (friends are exempt);
//   2. the greeting: the welcome frames (acknowledgement, version and server lines) for
//      the server name and the display name; failure: abort "success-response" (reason
//      other, cause the builder's debug form), Finished(6);
//   3. the message of the day of the login's settings snapshot, rendered for the user
//      (motd_greeting.hpp), after the welcome frames;
//   4. the address mapping admission decided: a replaced address becomes the session's
//      announced IPv4 address and adds one MOTD line, text 30; a line that cannot be
//      encoded writes "KESTRUM_LOCAL2GLOBAL_NOTICE_DEGRADED user= ip= error=" and is
//      left out;
//   5. the flow must hold its reservation (a broken invariant otherwise);
//   6. the session entry (name, level, client, ports, speed, code page, the account and
//      its stored flags: user modes, cloak for Moderator and above, muzzle);
//   7. the commit under the registry lock, which writes the connection's ports and the
//      whois notice mode with the entry and re-checks the per-address limit and the
//      new-login rate: ConnectionLimitReached refuses with text 81 and code 0,
//      NewLoginRateLimitReached with text 52 ({local_users} = live sessions) and code 0
//      (Finished(0) when the text cannot be framed, RuntimeFailure when the registry
//      cannot be read), any other error aborts "commit" with Finished(4) for a name
//      already taken and Finished(5) otherwise;
//   8. the session's share state (share_session.hpp); with a share runtime, the session's
//      share is opened (open_login_share). When that fails, the line
//      "KESTRUM_SHARE_SESSION_ACTIVATION_FAILED user= ip= error_id=" is written; with the
//      share writer healthy the login is aborted ("share-activation", cause the id,
//      Finished(5)), otherwise the line ends with " login=without-shares" and the login
//      goes on without a share. A later failure ends the share again first (its failure is
//      "KESTRUM_SHARE_LOGIN_ROLLBACK_FAILED user= ip= error_id=");
//   9. the channel registry's per-session index (abort "channel-membership", cause
//      "activate", Finished(5));
//  10. registered logins only: the clock (abort "clock") and, for a level above Leech or
//      while the runtime records Leech logins, the login record (abort "record-login");
//      both Finished(5);
//  11. the accepted outcome (cleanup guard, identity, share state, greeting)
//      on the outcome queue; a session that has gone meanwhile is recorded as
//      disconnected_during_login, its share and registration are ended and the event ends
//      with RuntimeFailure. Otherwise the trace is disarmed and complete_login runs with
//      the endpoint line, the friend mark and the client-statistics rule (both addresses
//      IPv4 and different).
//
// Answers LoginCompleted after the post-login work, or the refusal's completion.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/network_address.hpp"
#include "login/flow/login_flow.hpp"
#include "registry/session_record.hpp"
#include "runtime/event_completion.hpp"

namespace kestrum {

struct SessionRuntime;

[[nodiscard]] boost::asio::awaitable<EventCompletion>
activate_login(const SessionRuntime& runtime, LoginFlow& flow, AcceptedLoginDecision decision);

// Whether the client-version statistics count a login: the local and the peer address
// are both IPv4 (mapped addresses counted as IPv4) and differ.
[[nodiscard]] bool counts_client_version(const IpAddress& peer,
                                         const std::optional<IpAddress>& local) noexcept;

} // namespace kestrum
