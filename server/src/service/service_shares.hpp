#pragma once

// The share side of the service start: this run's share directory under the data root
// (share_temp_directory.hpp) with the sweep of earlier runs' directories beside it, and
// the share catalogue in it with its writer (share_catalogue.hpp).
//
// start_service_shares creates and locks the run's directory and starts the sweep
// thread; then starts the catalogue with the share notifier (a ShareNotifier over the
// registry, installed with the guild when there is one) as the writer's observer and the
// service's share-storage state watch as the writer's health watch. A directory that
// cannot be made is the catalogue's failure "share-temp-io"; any failure writes
// "KESTRUM_SHARE_STORAGE_FAILED error_id=<id> logins=without-shares" once, and the
// service goes on without shares (`catalogue` null). It runs before the share storage
// failure handler subscribes to the state watch (spawn_service_link_tasks), so a writer
// that fails to open, which marks the watch too, is not reported twice.

#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "service/service_link_wiring.hpp"
#include "shares/catalogue/share_temp_directory.hpp"
#include "shares/runtime/share_catalogue.hpp"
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
};

struct ServiceShares {
  std::optional<ShareTempDirectory> directory; // none when it could not be made
  std::shared_ptr<ShareCatalogue> catalogue;   // null: the service runs without shares
};

[[nodiscard]] boost::asio::awaitable<ServiceShares> start_service_shares(ServiceShareInputs inputs);

} // namespace kestrum
