/*
 * Packs the server's shared objects into the state of the import routes and hands that state to
 * their router. Each call makes a new import status, so a second call would give routes that do
 * not see the first one's import.
 */
#include "startup/serve_import_routes.hpp"

#include <chrono>
#include <utility>

#include "import/review/vantrel_import_routes.hpp"

namespace kestrum {

AdminRouter serve_import_routes(const Database& database, const std::filesystem::path& data_root,
                                BlockingPool& pool, boost::asio::any_io_executor executor,
                                std::shared_ptr<const RestartAction> restart,
                                std::shared_ptr<std::atomic<bool>> restart_requested,
                                std::function<boost::asio::awaitable<bool>()> reload_linked_servers,
                                std::function<void(std::vector<std::string>)> publish_accounts) {
  // Stays empty without a restart action, since a wrapper around a null pointer would dereference
  // it when called.
  std::function<std::expected<void, std::string>()> restart_now;
  if (restart) {
    restart_now = [restart = std::move(restart)] { return (*restart)(); };
  }
  // Whole seconds since the Unix epoch, from the system clock.
  auto now = [] {
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  };
  // The members are filled by position, so their order matters. The pool is passed by address and
  // must outlive the routes.
  VantrelImportRouteState state{
      VantrelImportJobInputs{std::make_shared<VantrelImportStatus>(), database, data_root, &pool,
                             std::move(reload_linked_servers), std::move(restart_now),
                             std::move(restart_requested), now, std::move(publish_accounts)},
      std::move(executor)};
  return vantrel_import_routes(std::move(state));
}

} // namespace kestrum
