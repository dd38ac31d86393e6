#pragma once

// How an operator command ended, for callers that run it in the server's own name and
// must tell the outcome apart (the administration's management operations): the reply
// frames the actor would have seen, and the status.
//   Done     the change was made
//   Refused  the command answered a refusal (rights, arguments, no such user)
//   Failed   the command ended without effect and without a reply (storage, a target
//            or actor that changed while it ran)
//   Unchanged there was nothing for the command to act on here (a nuke of a name
//            neither online nor registered); callers that tell only Done and Refused
//            apart read it as Failed

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "protocol/frames/shared_bytes.hpp"

namespace kestrum {

enum class CommandStatus : std::uint8_t { Done = 0, Refused = 1, Failed = 2, Unchanged = 3 };

struct CommandResult {
  std::vector<protocol::SharedBytes> frames;
  CommandStatus status = CommandStatus::Failed;
  // A toggle that was done: the state it left (true: on).
  std::optional<bool> state;
};

// Refused when the command answered something, else Failed: the status of a command
// that stopped before its change.
[[nodiscard]] inline CommandResult stopped_command(std::vector<protocol::SharedBytes> frames) {
  const CommandStatus status = frames.empty() ? CommandStatus::Failed : CommandStatus::Refused;
  return CommandResult{std::move(frames), status, std::nullopt};
}

} // namespace kestrum
