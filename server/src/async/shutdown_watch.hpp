#pragma once

// ShutdownWatch: the whole server's shutdown request, a watch of a boolean made by the
// serve body, initially false; true means that the server shuts down. It is set by the
// serve body, the termination signal watcher, the icon's exit item and the shutdown
// routes, and awaited by the serve body's wait and the long-running tasks that stop on
// it (port mapping, backups). Once true it stays true.
//
// Held through a shared pointer so a task that sets or awaits it can never outlive it.

#include <memory>

#include "async/watch_value.hpp"

namespace kestrum {

using ShutdownWatch = WatchValue<bool>;

[[nodiscard]] inline std::shared_ptr<ShutdownWatch> make_shutdown_watch() {
  return std::make_shared<ShutdownWatch>(false);
}

} // namespace kestrum
