#include "operator_commands/operator_command_operations.hpp"

#include <utility>

#include "operator_commands/account_removal_commands.hpp"
#include "operator_commands/alter_password_command.hpp"
#include "operator_commands/ban_commands.hpp"
#include "operator_commands/kill_command.hpp"
#include "operator_commands/muzzle_command.hpp"
#include "operator_commands/set_level_command.hpp"
#include "operator_commands/whois_command.hpp"

namespace kestrum {

boost::asio::awaitable<UserCommandOperations::Frames>
OperatorCommandOperations::alter_user_password(UserCommandCall call) {
  if (call.runtime == nullptr) {
    co_return Frames{};
  }
  const SessionRuntime& runtime = *call.runtime;
  co_return co_await kestrum::alter_user_password(runtime, std::move(call));
}

boost::asio::awaitable<UserCommandOperations::Frames>
OperatorCommandOperations::kill_user(UserCommandCall call) {
  if (call.runtime == nullptr) {
    co_return Frames{};
  }
  const SessionRuntime& runtime = *call.runtime;
  co_return co_await kestrum::kill_user(runtime, std::move(call));
}

boost::asio::awaitable<UserCommandOperations::Frames>
OperatorCommandOperations::muzzle_user(UserCommandCall call) {
  if (call.runtime == nullptr) {
    co_return Frames{};
  }
  const SessionRuntime& runtime = *call.runtime;
  co_return co_await kestrum::muzzle_user(runtime, std::move(call));
}

boost::asio::awaitable<UserCommandOperations::Frames>
OperatorCommandOperations::nuke_user(UserCommandCall call) {
  if (call.runtime == nullptr) {
    co_return Frames{};
  }
  const SessionRuntime& runtime = *call.runtime;
  co_return co_await kestrum::nuke_user(runtime, std::move(call));
}

boost::asio::awaitable<UserCommandOperations::Frames>
OperatorCommandOperations::unregister_user(UserCommandCall call) {
  if (call.runtime == nullptr) {
    co_return Frames{};
  }
  const SessionRuntime& runtime = *call.runtime;
  co_return co_await kestrum::unregister_user(runtime, std::move(call));
}

boost::asio::awaitable<UserCommandOperations::Frames>
OperatorCommandOperations::set_user_level_command(UserCommandCall call) {
  if (call.runtime == nullptr) {
    co_return Frames{};
  }
  const SessionRuntime& runtime = *call.runtime;
  co_return co_await kestrum::set_user_level_command(runtime, std::move(call));
}

boost::asio::awaitable<UserCommandOperations::Frames>
OperatorCommandOperations::list_bans(UserCommandCall call) {
  if (call.runtime == nullptr) {
    co_return Frames{};
  }
  const SessionRuntime& runtime = *call.runtime;
  co_return co_await handle_ban_request(runtime, std::move(call));
}

boost::asio::awaitable<UserCommandOperations::Frames>
OperatorCommandOperations::handle_whois(UserCommandCall call) {
  if (call.runtime == nullptr) {
    co_return Frames{};
  }
  const SessionRuntime& runtime = *call.runtime;
  co_return co_await whois_user(runtime, std::move(call));
}

} // namespace kestrum
