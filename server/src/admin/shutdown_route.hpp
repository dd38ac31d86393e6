#pragma once

// The shutdown route: `serve --shutdown-path <path>` lets a launcher on the same
// machine end the server with a POST on that path. The request sets the ShutdownWatch,
// so the server ends in its orderly way, and is answered with 204 (no body) at once,
// before the server stops; again 204 while shutdown is under way. The serve body mounts
// it inside the authentication middleware, so a caller needs what any other
// administration call needs (an Origin naming the listener, and with a password set a
// signed-in session and its anti-forgery token). On top of that the route answers
// loopback peers only: any other peer gets 404 "not_found", as if it did not exist.

#include <memory>
#include <string>

#include "admin/admin_router.hpp"
#include "async/shutdown_watch.hpp"

namespace kestrum {

// A router with the one route POST `path`.
[[nodiscard]] AdminRouter shutdown_route(std::string path, std::shared_ptr<ShutdownWatch> shutdown);

} // namespace kestrum
