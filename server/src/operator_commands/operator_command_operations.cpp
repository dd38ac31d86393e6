#include "operator_commands/operator_command_operations.hpp"

#include <type_traits>
#include <utility>

#include "operator_commands/account_removal_commands.hpp"
#include "operator_commands/alter_password_command.hpp"
#include "operator_commands/ban_commands.hpp"
#include "operator_commands/kill_command.hpp"
#include "operator_commands/muzzle_command.hpp"
#include "operator_commands/set_level_command.hpp"
#include "operator_commands/whois_command.hpp"
#include "runtime/hook_slot.hpp"

namespace kestrum {
namespace {

using OperationFrames = UserCommandOperations::Frames;
template <class Result>
using OperatorCommand = boost::asio::awaitable<Result> (*)(const SessionRuntime&, UserCommandCall);

// Runs `command` with the call's runtime and answers its frames (of a command that also
// tells its status, the frames alone); a call without a runtime answers nothing.
template <class Result>
boost::asio::awaitable<OperationFrames> run_operator_command(OperatorCommand<Result> command,
                                                             UserCommandCall call) {
  if (call.runtime == nullptr) {
    co_return OperationFrames{};
  }
  const SessionRuntime& runtime = *call.runtime;
  Result result = co_await command(runtime, std::move(call));
  if constexpr (std::is_same_v<Result, CommandResult>) {
    co_return std::move(result.frames);
  } else {
    co_return result;
  }
}

} // namespace

boost::asio::awaitable<OperationFrames> OperatorCommandOperations::alter_user_password(UserCommandCall call) {
  return run_operator_command(&kestrum::alter_user_password, std::move(call));
}

boost::asio::awaitable<OperationFrames> OperatorCommandOperations::set_user_level_command(UserCommandCall call) {
  return run_operator_command(&kestrum::set_user_level_command, std::move(call));
}

boost::asio::awaitable<OperationFrames> OperatorCommandOperations::kill_user(UserCommandCall call) {
  return run_operator_command(&kill_user_with_status, std::move(call));
}

boost::asio::awaitable<OperationFrames> OperatorCommandOperations::muzzle_user(UserCommandCall call) {
  return run_operator_command(&muzzle_user_with_status, std::move(call));
}

boost::asio::awaitable<OperationFrames> OperatorCommandOperations::nuke_user(UserCommandCall call) {
  return run_operator_command(&nuke_user_with_status, std::move(call));
}

boost::asio::awaitable<OperationFrames> OperatorCommandOperations::unregister_user(UserCommandCall call) {
  return run_operator_command(&unregister_user_with_status, std::move(call));
}

boost::asio::awaitable<OperationFrames> OperatorCommandOperations::list_bans(UserCommandCall call) {
  return run_operator_command(&handle_ban_request, std::move(call));
}

boost::asio::awaitable<OperationFrames> OperatorCommandOperations::handle_whois(UserCommandCall call) {
  return run_operator_command(&whois_user, std::move(call));
}

boost::asio::awaitable<void>
OperatorCommandOperations::propagate_password_change(std::string user_name,
                                                     std::string password_text) {
  co_await broadcast_password_change_to_links(installed_hook(relay_slot_), std::move(user_name),
                                              std::move(password_text));
}

} // namespace kestrum
