#include "commands/user_command_operations.hpp"

namespace kestrum {

boost::asio::awaitable<UserCommandOperations::Frames>
UserCommandOperations::alter_user_password(UserCommandCall /*call*/) {
  co_return Frames{};
}

boost::asio::awaitable<UserCommandOperations::Frames>
UserCommandOperations::set_user_level_command(UserCommandCall /*call*/) {
  co_return Frames{};
}

boost::asio::awaitable<UserCommandOperations::Frames>
UserCommandOperations::kill_user(UserCommandCall /*call*/) {
  co_return Frames{};
}

boost::asio::awaitable<UserCommandOperations::Frames>
UserCommandOperations::muzzle_user(UserCommandCall /*call*/) {
  co_return Frames{};
}

boost::asio::awaitable<UserCommandOperations::Frames>
UserCommandOperations::nuke_user(UserCommandCall /*call*/) {
  co_return Frames{};
}

boost::asio::awaitable<UserCommandOperations::Frames>
UserCommandOperations::unregister_user(UserCommandCall /*call*/) {
  co_return Frames{};
}

boost::asio::awaitable<UserCommandOperations::Frames>
UserCommandOperations::list_bans(UserCommandCall /*call*/) {
  co_return Frames{};
}

boost::asio::awaitable<UserCommandOperations::Frames>
UserCommandOperations::handle_whois(UserCommandCall /*call*/) {
  co_return Frames{};
}

boost::asio::awaitable<void>
UserCommandOperations::propagate_password_change(std::string /*user_name*/,
                                                 std::string /*password_text*/) {
  co_return;
}

} // namespace kestrum
