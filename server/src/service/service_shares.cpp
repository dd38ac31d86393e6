#include "service/service_shares.hpp"

#include <atomic>
#include <expected>
#include <utility>

#include "shares/notify/share_notifier.hpp"

namespace kestrum {

boost::asio::awaitable<ServiceShares> start_service_shares(ServiceShareInputs inputs) {
  ServiceShares shares;
  ShareCatalogueInputs catalogue;
  catalogue.executor = inputs.executor;
  catalogue.pool = inputs.pool;
  if (auto directory = create_share_temp_directory(inputs.data_root)) {
    catalogue.database_path = directory->database_path;
    shares.directory.emplace(std::move(*directory));
  } else {
    catalogue.database_path =
        std::unexpected(ShareError::temp_io(directory.error().operation, directory.error().error));
  }
  start_share_temp_cleanup(inputs.data_root);

  auto notifier = std::make_shared<ShareNotifier>(
      std::move(inputs.sessions), inputs.max_payload,
      std::make_shared<std::atomic<ProtocolLanguage>>(inputs.language), nullptr);
  if (inputs.links) {
    if (inputs.links->guild) {
      (void)notifier->install_guild(inputs.links->guild);
    }
    catalogue.health_watch = inputs.links->share_storage;
  }
  catalogue.observer = std::move(notifier);
  shares.catalogue = co_await start_share_catalogue(std::move(catalogue));
  co_return shares;
}

} // namespace kestrum
