#pragma once

// Login completion: what the registered session runtime does once a login has been
// admitted, the session committed and the login recorded, as part of the same login
// event. The greeting has gone out with the success response before; nothing here
// refuses or undoes the login: a failing step writes its line and the next one runs.
//
// complete_login runs the steps in this order:
//   1. the session's force-enter settle deadline is refreshed, and the accepted-login
//      line the login path prepared is written (emit_later: with the loop's other held
//      lines once its turn ends, in order);
//   2. the operation event login.accepted is recorded, the data-port probe starts (hook),
//      and the local-to-global address decision of the admission is logged and recorded;
//   3. the login claims (hook); the claim's password is wiped after it;
//   4. the peak statistics are raised to the online user count;
//   5. a friend account's login notice goes to the operators who want it (MFRIEND);
//   6. notify_login_state: the operator notices of the user's level and cloak; the
//      user's own notices are held;
//   7. apply_login_points, for a registered account: its balance line joins them;
//   8. the own notices go to the session as one message (never waiting);
//   9. unread MsgServ messages are delivered;
//  10. the multi-login notice to the user's other terminals;
//  11. the background request of the login path, when there is one, starts as a session
//      task (not awaited);
//  12. the client software statistics, when the login path asked for them.
//
// The steps run inside the user's handler slot, one after the other; registry reads take
// the registry lock for one snapshot. Texts are rendered in the runtime's language.
// The coroutines here borrow the runtime record: their callers await them at once, and
// the record (a few dozen shared handles and functions) is not copied for every login.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/diagnostic_line.hpp"
#include "core/network_address.hpp"
#include "login/refusals/address_conversion.hpp"
#include "login/flow/login_claims.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/session_runtime_tasks.hpp"
#include "texts/notice_frames.hpp"

namespace kestrum {

// What the login path hands to the completion.
struct AcceptedLogin {
  SessionHandle session;
  std::string user_name;
  std::optional<std::string> account_name; // the registered account; none: unregistered
  IpAddress address;                       // the client's address as accepted
  // The local-to-global decision the admission made for the client's own address: the
  // completion reports it (`address` is already the converted one, from which the
  // decision could not be made again).
  Local2GlobalDecision address_mapping{};
  std::uint8_t level = 1;                  // 0 Leech to 5 Console
  std::string client_software;
  bool friend_account = false;             // as read by LoginAuthority::is_friend_account
  bool record_client_software = false;
  std::optional<DiagnosticLine> accepted_line; // written in step 1
  std::optional<SessionTaskBody> background_request;
  // The claim of step 3 with the password the client sent (wiped after step 3); none:
  // nothing to claim.
  std::optional<LoginClaimRun> claim;
};

// The steps whose work belongs to other parts of the runtime; the completion only calls
// them in their place. Each may do nothing.
class LoginCompletionHooks {
public:
  virtual ~LoginCompletionHooks() = default;
  [[nodiscard]] virtual boost::asio::awaitable<void>
  start_data_port_probe(const SessionRuntime& runtime, const AcceptedLogin& login) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<void>
  apply_login_claims(const SessionRuntime& runtime, const AcceptedLogin& login) = 0;
};

// The steps above, in order.
[[nodiscard]] boost::asio::awaitable<void>
complete_login(const SessionRuntime& runtime, AcceptedLogin login, LoginCompletionHooks& hooks);

// The login-state notices of the session:
//   own frames (message 404, the session's encoding): SERVER_LEVEL_SET for Moderator and
//   above (lossy), then CLOAK_SELF when cloaked (strict); a failure leaves that frame
//   out with "KESTRUM_LOGIN_STATE_NOTICE_DEGRADED own-level-encoding" or
//   "... own-cloak-encoding". These are all a login is told of its state (the
//   blocked-file notes answer an administrator who asks, never a login);
//   operators: LEVEL1 for Moderator and above (LEVEL subscribers, without this terminal,
//   then remote wallop 7) or for a Leech (LEECH subscribers, then remote wallop 22);
//   CLOAKED when cloaked (CLOAK subscribers without this terminal, then remote wallop
//   11). Each notice and each wallop is awaited before the next; a wallop is relayed
//   whatever the local delivery gave.
// Answers the own frames; nothing at all when the session is gone.
[[nodiscard]] boost::asio::awaitable<std::vector<protocol::SharedBytes>>
notify_login_state(const SessionRuntime& runtime, SessionHandle session);

// The login floor of the points economy for `account`, and the balance line: nothing
// without a point store or readable points settings; the floor (initialGrant) is
// applied whether points are enabled or not ("KESTRUM_POINTS_DEGRADED
// error_id=login-floor" on failure); when enabled, POINT_LOGIN_BALANCE with the resulting
// balance, strictly encoded for the session, as message 404 ("KESTRUM_POINTS_DEGRADED
// error_id=login-balance-encoding" when it cannot be).
[[nodiscard]] boost::asio::awaitable<std::optional<protocol::SharedBytes>>
apply_login_points(const SessionRuntime& runtime, SessionHandle session, std::string account);

// FRIEND_LOGIN with its notice fields (NoticeKind::FriendLogin, flag 0, actor the server
// name, target the user, then the client software and the address when not blank);
// nothing when not `enabled`.
[[nodiscard]] std::optional<std::pair<std::string, NoticeFields>>
build_friend_login_notice(bool enabled, const SessionRuntime& runtime, std::string_view user_name,
                          std::string_view client_software, const IpAddress& address);

} // namespace kestrum
