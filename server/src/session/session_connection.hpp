#pragma once

// The whole life of one client session on one connection: `run_session_connection`
// builds the per-connection record (open_nap_session.hpp), runs the session driver on
// it, writes the end-of-session lines and closes the transport; it returns how the
// session ended. The intakes call it once per connection, on the connection's task.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/session_error.hpp"
#include "session/open_nap_session.hpp"

namespace kestrum {

// The end-of-session line ("KESTRUM_SESSION_END user=... end=<debug form>") of a session
// that has an identity; none without one. Ages are measured up to `now`.
[[nodiscard]] std::optional<std::string> session_end_line(const OpenNapSession& session,
                                                          const SessionError& end,
                                                          std::chrono::steady_clock::time_point now);

// See the file comment.
[[nodiscard]] boost::asio::awaitable<SessionError> run_session_connection(SessionStart start);

} // namespace kestrum
