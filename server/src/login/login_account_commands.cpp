#include "login/login_account_commands.hpp"

namespace kestrum {

boost::asio::awaitable<PasswordChangeResult>
LoginAccountCommands::change_user_password(const SessionRuntime& /*runtime*/,
                                           std::string /*password*/, SessionHandle /*requester*/,
                                           bool /*utf8*/) {
  co_return PasswordChangeResult{};
}

boost::asio::awaitable<LoginAccountCommands::Frames>
LoginAccountCommands::register_user_account(AccountCommandCall /*call*/) {
  co_return Frames{};
}

boost::asio::awaitable<LoginAccountCommands::Frames>
LoginAccountCommands::ghost(AccountCommandCall /*call*/) {
  co_return Frames{};
}

} // namespace kestrum
