#pragma once

// LoginAccountCommands: the account commands of a logged-in user that belong to the
// login service: changing one's own password (701), registering an account (10200) and
// taking one's nickname back from a ghost session (8120). The registered session runtime
// hands each command over (login/account_commands/account_command_events.hpp) and answers with what the
// command gives; the password change also tells the linked servers once it is stored.
//
// The login service installs LoginServiceAccountCommands in the runtime
// (`account_commands`). Until it does, and for every operation an implementation does
// not override, the password change reports ChangeUnavailable and the other two answer
// the empty list.
//
// Implementations are shared by every session and must be thread-safe. They never log a
// password and write their own diagnostic lines.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "login/account_commands/password_change_result.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_record.hpp"
#include "runtime/handler_slot.hpp"
#include "texts/notice_frames.hpp"

namespace kestrum {

struct SessionRuntime;

// One account command other than the password change: the client frame as received
// (a malformed request is the command's to answer), the reply route, the requester's
// handle and snapshot, and its text encoding.
struct AccountCommandCall {
  // The runtime of the event; it outlives the awaited operation.
  const SessionRuntime* runtime = nullptr;
  // The requester's handler slot, lent back while password work waits; null: none held.
  HandlerSlotScope* slot = nullptr;
  protocol::Frame request;
  std::optional<NoticeTarget> route;
  SessionHandle requester;
  SessionSnapshot snapshot;
  bool utf8 = false;
};

class LoginAccountCommands {
public:
  using Frames = std::vector<protocol::SharedBytes>;

  virtual ~LoginAccountCommands() = default;

  // Verifies and stores `password` (raw bytes in the requester's encoding) as the
  // requester's own password.
  [[nodiscard]] virtual boost::asio::awaitable<PasswordChangeResult>
  change_user_password(const SessionRuntime& runtime, HandlerSlotScope* slot, std::string password,
                       SessionHandle requester, bool utf8);
  // 10200: registers the named account.
  [[nodiscard]] virtual boost::asio::awaitable<Frames> register_user_account(AccountCommandCall call);
  // 8120 with a name and a password: ends the ghost session holding the requester's
  // account name.
  [[nodiscard]] virtual boost::asio::awaitable<Frames> ghost(AccountCommandCall call);
};

// The login service's account commands: the password change
// (login/account_commands/password_change_command.hpp), the registration
// (login/account_commands/account_registration_command.hpp) and the ghost command (login/holders/ghost_command.hpp,
// its list form for an empty 8120, its kill form for a name with a password).
class LoginServiceAccountCommands final : public LoginAccountCommands {
public:
  [[nodiscard]] boost::asio::awaitable<PasswordChangeResult>
  change_user_password(const SessionRuntime& runtime, HandlerSlotScope* slot, std::string password,
                       SessionHandle requester, bool utf8) override;
  [[nodiscard]] boost::asio::awaitable<Frames> register_user_account(AccountCommandCall call) override;
  [[nodiscard]] boost::asio::awaitable<Frames> ghost(AccountCommandCall call) override;
};

} // namespace kestrum
