#pragma once

// Phase 3 of the service start: the share storage. The run's share directory and the
// sweep of earlier runs' directories are made before, with the settings (phase 1); this
// phase gets the directory's database path, or the failure that left the run without a
// directory.
//
// start_service_shares starts the share catalogue in the directory with its writer
// (share_catalogue.hpp), the share notifier (a ShareNotifier over the registry,
// installed with the guild when there is one) as the writer's observer and the service's
// share-storage state watch as the writer's health watch. When it cannot start (no
// directory: "share-temp-io"; a catalogue that does not open; a writer that fails, finds
// its session stale or ends before its report; no pool: "share-writer-task-failed") it
// writes, once each,
//   KESTRUM_SHARE_RUNTIME_DEGRADED error_id=<id>
//   KESTRUM_SHARE_STORAGE_FAILED error_id=<id> logins=without-shares
// records "system.share_storage_failed" with that id, keeps the failure in `failure`, and the service goes on without shares (`catalogue` and
// `services` null): logins and chat work, publishing, search and browse do not. The
// share storage failure handler (spawn_service_link_tasks) is then not started; after a
// ready start it subscribes to the state watch and reports only a later change.
//
// With the catalogue up it builds the share runtime (flush 10 s, hold 3600 s, chunks of
// 250, the caps given): the session runtime holds it as the sessions' share handle. It
// installs the share statistics provider (share_statistics.hpp) as the registry's
// ShareCountSource. It loads the filename block list from the main database; when that
// fails it writes "KESTRUM_FILENAME_BLOCKLIST_DEGRADED load error=<text>" and uses an
// empty list. The list's switch starts as given ("filenameBlocklistEnabled"), with or
// without shares. `settings_sink` keeps the caps and the switch current after every
// settings apply. Last, with the share runtime, it installs the share session cleanup
// (share_session_cleanup.hpp) as the registry's removal hook and in the runtime, where
// login activation tracks each session's share; a registry with a hook refuses it and
// the runtime gets none.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "observability/operation_event_kind.hpp"
#include "persistence/database/database.hpp"
#include "service/service_link_wiring.hpp"
#include "shares/blocklist/filename_block_list.hpp"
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
  // The run's "shares.sqlite", or why the run has no share directory.
  std::expected<std::filesystem::path, ShareError> database_path =
      std::unexpected(ShareError(ShareError::Kind::TempIo));
  std::shared_ptr<SessionRegistry> sessions;
  std::uint64_t max_payload = 0;
  ProtocolLanguage language = ProtocolLanguage::Japanese;
  std::shared_ptr<ServiceLinks> links;
  ShareCaps caps;                   // the share caps of the settings at start
  std::optional<Database> database; // where the block list is stored; none: no list
  bool filename_blocklist_enabled = true;
  ShareWriterBody writer_body; // empty: the real writer (tests put a fake one here)
  OperationEventRecorder operation_events; // empty: no operation log
};

struct ServiceShares {
  std::optional<ShareError> failure;         // none: the catalogue and its runtime are up
  std::shared_ptr<ShareCatalogue> catalogue; // null: the service runs without shares
  std::shared_ptr<ShareServices> services;     // null with `catalogue`
  std::shared_ptr<const FilenameBlockList> filename_blocklist; // null without a database
  std::shared_ptr<ShareRuntimeSettings> settings_sink;
};

[[nodiscard]] boost::asio::awaitable<ServiceShares> start_service_shares(ServiceShareInputs inputs);

} // namespace kestrum
