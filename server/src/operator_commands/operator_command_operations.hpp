#pragma once

// OperatorCommandOperations: the service's implementation of the forwarded operator
// commands (commands/user_command_operations.hpp). Each operation runs the command of its
// own module with the call's runtime; an operation not overridden here answers empty.
//
// The modules' free functions (whois_user, kill_user, muzzle_user, nuke_user,
// unregister_user, set_user_level_command, alter_user_password, handle_ban_request,
// execute_ban_command) are the interface other callers use too: a service pseudo-user verb
// or the administration builds a UserCommandCall (or a BanCommand) and awaits them the
// same way.
//
// Stateless and thread-safe; one instance serves every session.

#include "commands/user_command_operations.hpp"

namespace kestrum {

class OperatorCommandOperations final : public UserCommandOperations {
public:
  [[nodiscard]] boost::asio::awaitable<Frames> alter_user_password(UserCommandCall call) override;
  [[nodiscard]] boost::asio::awaitable<Frames> set_user_level_command(UserCommandCall call) override;
  [[nodiscard]] boost::asio::awaitable<Frames> kill_user(UserCommandCall call) override;
  [[nodiscard]] boost::asio::awaitable<Frames> muzzle_user(UserCommandCall call) override;
  [[nodiscard]] boost::asio::awaitable<Frames> nuke_user(UserCommandCall call) override;
  [[nodiscard]] boost::asio::awaitable<Frames> unregister_user(UserCommandCall call) override;
  [[nodiscard]] boost::asio::awaitable<Frames> list_bans(UserCommandCall call) override;
  [[nodiscard]] boost::asio::awaitable<Frames> handle_whois(UserCommandCall call) override;
};

} // namespace kestrum
