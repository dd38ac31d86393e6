#pragma once

// The share side of the service start: this run's share directory under the data root
// (share_temp_directory.hpp) with the sweep of earlier runs' directories beside it, the
// share catalogue in it with its writer (share_catalogue.hpp), the share runtime over them
// (share_services.hpp) and the filename block list.
//
// start_service_shares creates and locks the run's directory and starts the sweep
// thread; then starts the catalogue with the share notifier (a ShareNotifier over the
// registry, installed with the guild when there is one) as the writer's observer and the
// service's share-storage state watch as the writer's health watch. A directory that
// cannot be made is the catalogue's failure "share-temp-io"; any failure writes
// "KESTRUM_SHARE_STORAGE_FAILED error_id=<id> logins=without-shares" once, and the
// service goes on without shares (`catalogue` and `services` null). It runs before the
// share storage failure handler subscribes to the state watch (spawn_service_link_tasks),
// so a writer that fails to open, which marks the watch too, is not reported twice.
//
// With the catalogue up it builds the share runtime (flush 10 s, hold 3600 s, chunks of
// 250, the caps given) and installs the share statistics provider (share_statistics.hpp)
// as the registry's ShareCountSource. It loads the filename block list from the main
// database; when that fails it writes "KESTRUM_FILENAME_BLOCKLIST_DEGRADED load error=<text>"
// and uses an empty list. The list's switch starts as given. `settings_sink` keeps the
// caps and the switch current after every settings apply.
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "persistence/database.hpp"
#include "service/service_link_wiring.hpp"
#include "shares/blocklist/filename_block_list.hpp"
#include "shares/catalogue/share_temp_directory.hpp"
#include "shares/runtime/share_catalogue.hpp"
#include "shares/runtime/share_runtime_settings.hpp"
#include "shares/runtime/share_services.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

class BlockingPool;
class SessionRegistry;

struct ServiceShareInputs {
  boost::asio::any_io_executor executor;
  BlockingPool* pool = nullptr; // outlives the service; none: no catalogue
  std::filesystem::path data_root;
  std::shared_ptr<SessionRegistry> sessions;
  std::uint64_t max_payload = 0;
  ProtocolLanguage language = ProtocolLanguage::Japanese;
  std::shared_ptr<ServiceLinks> links;
  ShareCaps caps;                   // the share caps of the settings at start
  std::optional<Database> database; // where the block list is stored; none: no list
  bool filename_blocklist_enabled = true;
};

struct ServiceShares {
  std::optional<ShareTempDirectory> directory; // none when it could not be made
  std::shared_ptr<ShareCatalogue> catalogue;   // null: the service runs without shares
  std::shared_ptr<ShareServices> services;     // null with `catalogue`
  std::shared_ptr<const FilenameBlockList> filename_blocklist; // null without a database
  std::shared_ptr<ShareRuntimeSettings> settings_sink;
};

[[nodiscard]] boost::asio::awaitable<ServiceShares> start_service_shares(ServiceShareInputs inputs);

} // namespace kestrum
