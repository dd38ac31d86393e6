#pragma once

// The administration import routes of a running server: the process's one import status
// slot, the main database and data root, the restart the page's own restart route uses
// (the same restart-requested flag, so one restart is asked at most), and the running
// link layer's reload, so that linked servers a live import wrote are dialled at once
// (empty without a link layer: they wait for the next start), and its publication of
// the accounts a live import wrote (empty without a link layer).

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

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
                                              std::shared_ptr<std::atomic<bool>> restart_requested,
                                              std::function<boost::asio::awaitable<bool>()>
                                                  reload_linked_servers,
                                              std::function<void(std::vector<std::string>)>
                                                  publish_accounts);

} // namespace kestrum
