#pragma once

// The console holder of the running server: every call finds the service's console
// session and session runtime afresh (admin/management/console_commands.hpp), so a
// console renamed by a settings change is used from the next request on. Events run in
// the request's own task, outside any handler slot, beside the console's own work.

#include <memory>

#include "admin/console/console_session_holder.hpp"

namespace kestrum {

class OpenNapService;

[[nodiscard]] std::shared_ptr<ConsoleSessionHolder>
make_open_nap_console_holder(std::shared_ptr<const OpenNapService> service);

} // namespace kestrum
