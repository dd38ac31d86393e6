#pragma once

// A departing holder: the terminal that holds a login's nickname here may belong to a
// client that has already closed its connection, while the server has not yet ended
// that terminal's session (its event loop is still busy, ending many others after a
// network blip, say). Its name is as good as free, so the login waits for that session
// to leave instead of being refused as a duplicate, a refusal that would also put the
// client's address under the reconnect cooldown.
//
// `await_departing_holder` asks the name's preferred terminal through its outbox (a
// ConnectionCheck, answered by that terminal's own session once it has asked its
// socket), then waits for the first of: the answer that the connection is open, the old
// session's end, the wait running out (`ghost_probe_wait`, the bound of a liveness
// probe), the new connection going away. Nothing reaches the old client and nobody is
// evicted: only a terminal whose own client has gone is waited for, whatever its
// account, level or address.
//
// `login` must outlive the awaited call. Runs on the caller's executor, inside the new
// login's event; holds no lock across the wait.

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "login/holders/ghost_reclaim.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

// How the wait for a holder ended.
enum class HolderDeparture : std::uint8_t {
  Stays,               // the connection is open, or its session did not answer in time
  Left,                // the holder's session has ended (or no terminal holds the name)
  NewConnectionClosed, // the new connection went away meanwhile
};

// The wait for the terminal that holds `nickname` here (see the file comment).
[[nodiscard]] boost::asio::awaitable<HolderDeparture>
await_departing_holder(const SessionRuntime& runtime, std::string_view nickname,
                       const GhostReclaimLogin& login);

} // namespace kestrum
