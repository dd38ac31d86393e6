#pragma once

// Running an operator command in the name of the server's console user, as the
// management operations do: the change is the command's own (storage, notices, relays
// to linked servers), only its audit names the administrator.
//
// acquire_console_command_context takes a fresh context for each operation: the
// service's session runtime and a snapshot of the console session, looked up by its
// handle. Unavailable when the service has no runtime or no console session, or the
// console session is not live. The command runs in the caller's task, outside any
// handler slot, so several operations and the console's own events may run at once.
//
// deliver_console_replies queues a command's reply frames to the console session's
// outbox within its byte budget, as the console would have seen them; nothing for an
// empty list. A full or closed outbox writes "KESTRUM_CONSOLE_REPLY_DEGRADED route=<route>
// reason=full|closed frames=<n>" and changes no outcome.
//
// run_user_command_as_console is the whole pattern of a change: a fresh context, the
// command on `payload` (its words as the console would type them), the replies to the
// console under route "user", and the command's status as an outcome (Unavailable
// without a context).
//
// resolve_online_target finds how the server spells an online user's name, the name
// compared after Unicode lower-casing: the first server alias record, else the user
// directory's entry (a hidden entry counts as unknown). NotFound for an unknown name or
// without a directory; Unavailable without a runtime.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "admin/management/management_outcome.hpp"
#include "commands/command_status.hpp"
#include "commands/user_command_operations.hpp"
#include "protocol/frames/message_type.hpp"
#include "registry/session_record.hpp"

namespace kestrum {

class OpenNapService;
struct SessionRuntime;

struct ConsoleCommandContext {
  std::shared_ptr<const SessionRuntime> runtime;
  SessionSnapshot console; // name, level, handle and outbox of the console session

  // The call a command takes: `payload` (text) encoded as the console reads it.
  [[nodiscard]] UserCommandCall call(protocol::MessageType type, std::string_view payload) const;
};

[[nodiscard]] std::expected<ConsoleCommandContext, ManagementOutcome>
acquire_console_command_context(const OpenNapService& service);

void deliver_console_replies(const ConsoleCommandContext& context,
                             std::vector<protocol::SharedBytes> frames, std::string_view route);

// An operator command that reports its status (commands/command_status.hpp).
using StatusCommand = boost::asio::awaitable<CommandResult> (*)(const SessionRuntime&,
                                                                UserCommandCall);

// `service` outlives the awaited operation.
[[nodiscard]] boost::asio::awaitable<ManagementOutcome>
run_user_command_as_console(const OpenNapService& service, StatusCommand command,
                            protocol::MessageType type, std::string payload);

[[nodiscard]] std::expected<std::string, ManagementOutcome>
resolve_online_target(const OpenNapService& service, std::string_view name);

} // namespace kestrum
