#include "service/service_shares.hpp"

#include <atomic>
#include <expected>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "registry/session_registry.hpp"
#include "shares/notify/share_notifier.hpp"
#include "shares/runtime/share_statistics.hpp"

namespace kestrum {

namespace {

std::shared_ptr<const FilenameBlockList> load_block_list(const Database& database, bool enabled) {
  auto loaded = FilenameBlockList::load(database);
  if (!loaded) {
    DiagnosticLine("KESTRUM_FILENAME_BLOCKLIST_DEGRADED load")
        .field("error", error_text(loaded.error()))
        .emit();
  }
  auto list = std::make_shared<const FilenameBlockList>(
      loaded ? std::move(*loaded) : FilenameBlockList::empty(database));
  list->set_enabled(enabled);
  return list;
}

} // namespace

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
  const std::shared_ptr<SessionRegistry> registry = inputs.sessions;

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
  if (shares.catalogue && inputs.pool != nullptr) {
    shares.services =
        make_share_services(*shares.catalogue, inputs.executor, *inputs.pool, inputs.caps);
    if (registry) {
      (void)registry->install_share_count_source(
          std::make_shared<ShareStatistics>(shares.catalogue->storage));
    }
  }
  if (inputs.database) {
    shares.filename_blocklist = load_block_list(*inputs.database, inputs.filename_blocklist_enabled);
  }
  std::optional<LockedCell<ShareCaps>> caps;
  if (shares.services) {
    caps = shares.services->runtime.caps;
  }
  std::optional<FilenameBlockList> block_list;
  if (shares.filename_blocklist) {
    block_list = *shares.filename_blocklist;
  }
  shares.settings_sink = std::make_shared<ShareRuntimeSettings>(std::move(caps), std::move(block_list));
  co_return shares;
}

} // namespace kestrum
