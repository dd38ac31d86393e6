#pragma once

// The administration import routes of a running server: the process's one import status
// slot, the main database and data root, and the restart the page's own restart route
// uses (the same restart-requested flag, so one restart is asked at most).

#include <atomic>
#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "admin/admin_router.hpp"
#include "async/blocking_pool.hpp"
#include "persistence/database/database.hpp"
#include "startup/restart_hook.hpp"

namespace kestrum {

[[nodiscard]] AdminRouter serve_import_routes(const Database& database,
                                              const std::filesystem::path& data_root,
                                              BlockingPool& pool,
                                              boost::asio::any_io_executor executor,
                                              std::shared_ptr<const RestartAction> restart,
                                              std::shared_ptr<std::atomic<bool>> restart_requested);

} // namespace kestrum
