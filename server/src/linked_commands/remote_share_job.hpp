#pragma once

// The share query job of a requester who asks through a server link or a guild peer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shares/search/share_query_worker.hpp"

namespace kestrum {

struct SessionRuntime;

// A job over this server's shares for `nick` at `level`: its lines are UTF-8 and it counts
// as remote, so browses get the remote browse limit (at least 1; unlimited only when no
// such limit is set and browses are unlimited), and searches the default result count,
// at most `result_cap`. The requester's address and port are left for the caller.
[[nodiscard]] ShareQueryJob remote_share_query_job(const SessionRuntime& runtime, std::string nick,
                                                   UserLevel level,
                                                   std::optional<std::uint64_t> result_cap,
                                                   std::shared_ptr<ShareReplyQueue> replies);

} // namespace kestrum
