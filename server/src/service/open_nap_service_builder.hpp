#pragma once

// The stages of start_open_nap_service, one member function each, in the order the start
// runs them (open_nap_service.hpp lists what each builds). A stage reads what the stages
// before it left in the members below; one that returns an error ends the start, and
// the start then ends the share writer when the shares stage has run.
//
// The stages are split between open_nap_service_stages_early.cpp (settings to the backup
// storage: everything the sessions' record is made of) and
// open_nap_service_stages_late.cpp (the listener record to the start result: what
// serves and what runs beside it).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/async_semaphore.hpp"
#include "observability/operation_event_kind.hpp"
#include "runtime/login_link_settings.hpp"
#include "runtime/session_services.hpp"
#include "service/open_nap_service.hpp"
#include "service/service_shares.hpp"
#include "session/open_nap_listener_context.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

struct DetectedExternalAddress;
class LoginConsentStore;
class NetworkUserDirectory;
class SessionRegistry;
class StoredChannelList;
class TlsCertificateHolder;

// The start's failures: of a kind, or of the stored settings with the store's text.
[[nodiscard]] inline OpenNapStartError start_failure(OpenNapStartError::Kind kind) {
  return OpenNapStartError{kind, {}};
}
[[nodiscard]] inline OpenNapStartError settings_failure(std::string detail) {
  return OpenNapStartError{OpenNapStartError::Kind::PersistentSettings, std::move(detail)};
}

class OpenNapServiceBuilder {
public:
  using Stage = std::expected<void, OpenNapStartError>;

  OpenNapServiceBuilder(OpenNapServiceInputs inputs, boost::asio::any_io_executor executor);

  // Early stages (open_nap_service_stages_early.cpp).
  Stage open_store_and_settings();
  Stage open_settings_control();
  void open_run_directory_and_log();
  Stage register_sessions();
  void load_link_settings();
  void start_tls();
  boost::asio::awaitable<void> wire_links();
  boost::asio::awaitable<void> start_shares();
  boost::asio::awaitable<void> start_backup_storage();

  // Late stages (open_nap_service_stages_late.cpp). From the first of them on, a failure
  // ends the share writer before the start answers (end_share_writer).
  Stage build_listener_record();
  Stage load_channels();
  void prepare_notices_and_points();
  boost::asio::awaitable<Stage> install_session_runtime();
  boost::asio::awaitable<void> start_link_tasks();
  boost::asio::awaitable<void> start_listeners();
  void start_auxiliary_ports();
  boost::asio::awaitable<void> start_address_tasks();
  OpenNapServiceStart finish();

  // A start that fails once the share writer runs ends the writer before it answers: the
  // writer waits for its queue on a pool thread, and the pool, joined as the process
  // ends, would wait for it for ever (the process would never exit, nor stop on a
  // signal).
  boost::asio::awaitable<void> end_share_writer();

private:
  [[nodiscard]] const OpenNapRuntimeSettings& runtime_settings() const noexcept {
    return settings_->runtime;
  }

  OpenNapServiceInputs inputs_;
  boost::asio::any_io_executor executor_;
  OpenNapService service_;

  // open_store_and_settings
  std::optional<OpenNapSettings> settings_;
  std::uint64_t event_concurrency_ = 1;
  std::uint64_t max_payload_ = 0;
  std::uint64_t frame_capacity_ = 0;
  std::uint64_t session_limit_ = 0;
  std::uint64_t outbox_limit_ = 0;
  std::optional<AsyncSemaphore> permits_;
  // open_run_directory_and_log: the share database's path, or why there is none (the
  // shares stage reports it).
  std::expected<std::filesystem::path, ShareError> share_database_path_ =
      std::unexpected(ShareError(ShareError::Kind::TempIo));
  // register_sessions
  std::shared_ptr<SessionRegistry> registry_;
  std::shared_ptr<NetworkUserDirectory> user_directory_;
  std::optional<SessionServices> session_services_;
  // load_link_settings
  std::optional<LoginLinkSettingsCell> login_links_;
  // start_tls
  std::shared_ptr<TlsCertificateHolder> tls_certificate_;
  // start_shares
  ServiceShares shares_;
  // build_listener_record
  std::optional<OpenNapListenerContext> context_;
  std::shared_ptr<LoginConsentStore> consent_store_;
  std::shared_ptr<OperationEventRecorder> operation_recorder_;
  // load_channels
  std::shared_ptr<StoredChannelList> channel_list_;
  // install_session_runtime
  std::shared_ptr<DetectedExternalAddress> detected_external_;
  // start_listeners
  std::vector<ListenerEndpoint> endpoints_;
};

} // namespace kestrum
