#pragma once

// The warning to the holder of a nickname that another login tried to use it. The
// admission of a login sends it when the nickname stays taken by a user who is online
// here (the reclaim of a ghost did not free it).
//
// Each committed terminal of the holder, in registry order, gets one message: the text
// DUPLICATE_LOGIN_ATTEMPT ("Someone ({client_info},{source_ip}) is trying to use your
// nic"), rendered in the runtime's protocol language and written strictly in the
// terminal's code page, as a message 404; a terminal that switched the same-nick notices
// off (the SAMENIC bit of its user mode) gets an empty message 748 instead. A terminal
// whose code page cannot hold the text gets nothing. Frames go through each terminal's
// budgeted outbox without waiting; a refused frame is dropped.
//
// Thread-safe as far as the runtime's handles are; holds no lock while it sends.

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/network_address.hpp"
#include "protocol/users/user_mode.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

// Warns every terminal of `holder_nickname` (see the file comment) about a login with
// the client text `client` (UTF-8) from `address`. Nothing when the holder has no
// terminal here.
[[nodiscard]] boost::asio::awaitable<void>
notify_nickname_holder(const SessionRuntime& runtime, std::string_view holder_nickname,
                       std::string_view client, const IpAddress& address);

} // namespace kestrum
