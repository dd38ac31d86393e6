#pragma once

// The network route groups of the running server: the linked-server changes and the
// link and redirect settings over the service's stored link list (a repository of its own over the main database when the
// service keeps none), applied through the link supervisor's applier, dialled through
// the supervisor's link control; and the guild peers over the service's guild.

#include <memory>

#include "admin/admin_router.hpp"
#include "async/blocking_pool.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

class OpenNapService;

[[nodiscard]] AdminRouter open_nap_network_routes(std::shared_ptr<const OpenNapService> service,
                                                  Database database, BlockingPool& pool);

} // namespace kestrum
