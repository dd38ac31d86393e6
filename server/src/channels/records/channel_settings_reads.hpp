#pragma once

// The stored runtime settings as channel events read them fresh (the rich-text switch,
// the invite alias, the full-list switch): loaded on the login authority's blocking-work
// pool, never on the event's own thread.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

struct SessionRuntime;

// The runtime settings of the runtime's settings database; none without a database or a
// login authority, or when they cannot be read.
[[nodiscard]] boost::asio::awaitable<std::optional<OpenNapRuntimeSettings>>
load_runtime_settings_on_pool(const SessionRuntime& runtime);

} // namespace kestrum
