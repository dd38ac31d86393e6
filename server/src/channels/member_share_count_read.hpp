#pragma once

// The shared-file count a session enters a channel with, read off the event's thread.

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "registry/session_handle.hpp"

namespace kestrum {

struct SessionRuntime;

// The session's shared-file count as the session registry gives it
// (SessionRegistry::shared_file_count: the installed share catalogue's live figure, else
// the figure the session logged in with). With a catalogue installed that is a storage
// read, so it runs on the login authority's blocking-work pool and the caller's task
// resumes afterwards. None when the session is gone, when the pool refuses the job, and
// without a session registry or login authority (then nothing is read); callers then use
// the session snapshot's own figure.
[[nodiscard]] boost::asio::awaitable<std::optional<std::uint64_t>>
read_member_share_count(const SessionRuntime& runtime, SessionHandle session);

} // namespace kestrum
