#include "login/account_commands/login_account_commands.hpp"

#include <utility>

#include "login/account_commands/account_registration_command.hpp"
#include "login/holders/ghost_command.hpp"
#include "login/account_commands/password_change_command.hpp"
#include "protocol/session/login.hpp"
#include "protocol/users/targeted_command.hpp"

namespace kestrum {

boost::asio::awaitable<PasswordChangeResult>
LoginAccountCommands::change_user_password(const SessionRuntime& /*runtime*/,
                                           HandlerSlotScope* /*slot*/, std::string /*password*/,
                                           SessionHandle /*requester*/, bool /*utf8*/) {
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

boost::asio::awaitable<PasswordChangeResult>
LoginServiceAccountCommands::change_user_password(const SessionRuntime& runtime,
                                                  HandlerSlotScope* slot, std::string password,
                                                  SessionHandle requester, bool utf8) {
  co_return co_await kestrum::change_user_password(runtime, slot, requester, std::move(password),
                                                   utf8);
}

boost::asio::awaitable<LoginAccountCommands::Frames>
LoginServiceAccountCommands::register_user_account(AccountCommandCall call) {
  RegisterRequest request;
  request.requester = call.requester;
  request.requester_level = call.snapshot.identity.level;
  request.actor = call.snapshot.identity.name;
  // The level rule always applies: only a service that registers for its own user names
  // itself as the reply sender. The refusals take the command's route, as the route
  // table reads a '>' command typed in a channel or a verb sent to OperServ (over the
  // 404 the registration's own rule names), and are 404s without one.
  request.reply_route = call.route;
  request.utf8 = call.utf8;
  request.arguments = register_arguments_of(call.request);
  RegisterResult result = co_await kestrum::register_user_account(*call.runtime, call.slot,
                                                                  std::move(request));
  co_return std::move(result.frames);
}

boost::asio::awaitable<LoginAccountCommands::Frames>
LoginServiceAccountCommands::ghost(AccountCommandCall call) {
  GhostRequest request;
  const auto decoded = protocol::decode_ghost_request(call.request);
  if (decoded.is_parsed() && decoded.value().form == protocol::GhostRequestPayload::Form::Pair) {
    request.target = GhostTargetRequest{std::string(decoded.value().first),
                                        std::string(decoded.value().second)};
  }
  request.requester = call.requester;
  request.reply_target = call.route;
  request.requester_nick = call.snapshot.identity.name;
  request.requester_ipv4 = call.snapshot.identity.ipv4_address;
  request.session_utf8 = call.snapshot.identity.text_encoding == 1;
  request.request_utf8 = call.utf8;
  co_return co_await run_ghost_command(*call.runtime, call.slot, std::move(request));
}

} // namespace kestrum
