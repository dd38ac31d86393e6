#include "service/service_shares.hpp"

#include <atomic>
#include <expected>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "registry/session_registry.hpp"
#include "shares/notify/member_share_count_display.hpp"
#include "shares/notify/share_notifier.hpp"
#include "shares/runtime/share_session_cleanup.hpp"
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

// The two lines and the operation event of a share storage that did not come up.
void report_shares_unavailable(const ShareError& failure, const OperationEventRecorder& events) {
  DiagnosticLine("KESTRUM_SHARE_RUNTIME_DEGRADED").field("error_id", share_error_id(failure)).emit();
  DiagnosticLine("KESTRUM_SHARE_STORAGE_FAILED")
      .field("error_id", share_error_id(failure))
      .field("logins", "without-shares")
      .emit();
  record_operation_event(events, SystemShareStorageFailed{std::string(share_error_id(failure))});
}

} // namespace

boost::asio::awaitable<ServiceShares> start_service_shares(ServiceShareInputs inputs) {
  ServiceShares shares;
  ShareCatalogueInputs catalogue;
  catalogue.executor = inputs.executor;
  catalogue.pool = inputs.pool;
  catalogue.database_path = std::move(inputs.database_path);
  catalogue.writer_body = std::move(inputs.writer_body);
  const std::shared_ptr<SessionRegistry> registry = inputs.sessions;

  // The channel registry comes after the share side: the display reads it through the
  // links' channel cell, which the service start fills.
  std::shared_ptr<ShareCountDisplayContext> display;
  if (inputs.links) {
    display = std::make_shared<ChannelShareCountDisplay>(inputs.links->channel_cell);
  }
  auto notifier = std::make_shared<ShareNotifier>(
      std::move(inputs.sessions), inputs.max_payload,
      std::make_shared<std::atomic<ProtocolLanguage>>(inputs.language), std::move(display));
  if (inputs.links) {
    if (inputs.links->guild) {
      (void)notifier->install_guild(inputs.links->guild);
    }
    // A change of a user's shared-file figures is told to the linked servers too.
    if (auto server_links = std::dynamic_pointer_cast<ServerLinkRuntime>(inputs.links->link_runtime)) {
      (void)notifier->install_link_user_sync(std::weak_ptr<LinkUserSync>(server_links));
    }
    catalogue.health_watch = inputs.links->share_storage;
  }
  catalogue.observer = std::move(notifier);
  auto started = co_await start_share_catalogue(std::move(catalogue));
  if (started) {
    shares.catalogue = std::move(*started);
  } else {
    shares.failure = started.error();
    report_shares_unavailable(started.error(), inputs.operation_events);
  }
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
  // The share session cleanup as the registry's removal hook. A registry that has a hook
  // already refuses it; removals then end no share (each session's close still does).
  if (shares.services && registry) {
    auto cleanup = std::make_shared<ShareSessionCleanup>(shares.services->runtime);
    if (registry->set_removal_hook(cleanup)) {
      shares.services->cleanup = std::move(cleanup);
    }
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
