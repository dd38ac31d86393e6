#pragma once

// OperatorCommandOperations: the service's implementation of the forwarded operator
// commands (commands/user_command_operations.hpp). Each operation runs the command of its
// own module with the call's runtime; an operation not overridden here answers empty.
//
// The modules' free functions (whois_user, kill_user_with_status,
// muzzle_user_with_status, nuke_user_with_status, unregister_user_with_status,
// set_user_level_command, alter_user_password, handle_ban_request, execute_ban_command)
// are the interface other callers use too: a service pseudo-user verb, a linked server's
// command or the administration builds a UserCommandCall (or a BanCommand) and awaits them
// the same way.
//
// A stored password change goes to the linked servers as 701 (the password is never
// logged). Thread-safe; one instance serves every session.

#include <memory>
#include <string>
#include <utility>

#include "commands/user_command_operations.hpp"
#include "runtime/link_command_relay.hpp"

namespace kestrum {

class OperatorCommandOperations final : public UserCommandOperations {
public:
  // `relay_slot`: the session runtime's link command relay slot, through which a stored
  // password change reaches the linked servers (null: it reaches none).
  explicit OperatorCommandOperations(std::shared_ptr<HookSlot<LinkCommandRelay>> relay_slot = nullptr)
      : relay_slot_(std::move(relay_slot)) {}

  [[nodiscard]] boost::asio::awaitable<Frames> alter_user_password(UserCommandCall call) override;
  [[nodiscard]] boost::asio::awaitable<Frames> set_user_level_command(UserCommandCall call) override;
  [[nodiscard]] boost::asio::awaitable<Frames> kill_user(UserCommandCall call) override;
  [[nodiscard]] boost::asio::awaitable<Frames> muzzle_user(UserCommandCall call) override;
  [[nodiscard]] boost::asio::awaitable<Frames> nuke_user(UserCommandCall call) override;
  [[nodiscard]] boost::asio::awaitable<Frames> unregister_user(UserCommandCall call) override;
  [[nodiscard]] boost::asio::awaitable<Frames> list_bans(UserCommandCall call) override;
  [[nodiscard]] boost::asio::awaitable<Frames> handle_whois(UserCommandCall call) override;
  [[nodiscard]] boost::asio::awaitable<void>
  propagate_password_change(std::string user_name, std::string password_text) override;

private:
  std::shared_ptr<HookSlot<LinkCommandRelay>> relay_slot_;
};

} // namespace kestrum
