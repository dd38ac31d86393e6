#pragma once

// VwbBackupService: the one shared handle through which the server reaches the
// backup-storage exchange. It keeps the feature's settings, the state of the registry
// database, the registry's in-memory state, the registry's sources and the link outbox,
// and offers one entry point per registry operation: each takes a fresh settings
// snapshot, the registry path (while the database is open), the time and the
// collaborators into a VwbRegistryContext, calls the registry, and turns the outcome into
// the caller's result and diagnostic lines.
//
// Life cycle. The service start creates it once with the stored settings and keeps it for
// the process; the settings control hands it every applied version (open_registry). The
// first version with `enabled` set opens "vwb-backup.sqlite" (registry_open.hpp), once:
// the state goes from unopened to open or failed and never back, so switching the
// feature off closes nothing and switching it on after a failure does not retry. A
// failed open writes "KESTRUM_VWB_BACKUP_DEGRADED stage=open error_id=<id> error=<text>"
// and records system.vwb_backup_unavailable. A change of `enabled` or of a server-storage
// setting (not the snapshot settings) rings the registry's wake-up once.
//
// Threads. Every entry point and the open do blocking SQLite work: callers run them on
// the blocking-work pool, many at once. The settings lock is held only to copy or replace
// the snapshot; the registry-state lock to copy the path and, once, for the whole open (so
// callers that ask for the path meanwhile wait for it). No two of the service's locks are
// held at once. `is_enabled` and `server_storage_enabled` take only those short locks and
// may be called anywhere.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "observability/operation_event_kind.hpp"
#include "registry/session_registry.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "settings/vwb_backup.hpp"
#include "shares/catalogue/share_storage.hpp"
#include "vwb/context/vwb_registry_context.hpp"
#include "vwb/database/registry_open.hpp"
#include "vwb/link/link_frame_queue.hpp"
#include "vwb/records/admin_records.hpp"
#include "vwb/registry/vwb_registry.hpp"

namespace kestrum {

// The registry database's state in this process.
struct VwbRegistryUnopened {};
struct VwbRegistryFailed {
  std::string error_id;
};
struct VwbRegistryOpen {
  std::filesystem::path path;
};
using VwbRegistryState = std::variant<VwbRegistryUnopened, VwbRegistryFailed, VwbRegistryOpen>;

// What a test may put in place of the system's clock, random source and disk probe.
struct VwbBackupServiceHooks {
  std::function<std::int64_t()> clock; // empty: the system clock (0 before 1970)
  VwbRandomFill random;                // empty: the system random source
  VwbDiskProbe disk_probe;             // empty: query_disk_space
};

class VwbBackupService final : public BackupStorageService, public VwbRegistrySources {
public:
  // Builds the service over `data_root` ("vwb-backup.sqlite" and "main.sqlite" in it) and
  // applies `settings`, which may open the registry: run it on the blocking-work pool.
  // `operation_events` records into the operation log (empty: no log); a refused record
  // writes "KESTRUM_OPERATION_LOG_DEGRADED event=<key>".
  [[nodiscard]] static std::shared_ptr<VwbBackupService>
  create(const std::filesystem::path& data_root, const VwbBackupSettings& settings,
         OperationEventRecorder operation_events, VwbBackupServiceHooks hooks = {});

  VwbBackupService(const VwbBackupService&) = delete;
  VwbBackupService& operator=(const VwbBackupService&) = delete;

  // BackupStorageService.
  void open_registry(const VwbBackupSettings& settings) override;
  // `enabled` in the snapshot and the registry open.
  [[nodiscard]] bool is_enabled() const override;
  [[nodiscard]] bool server_storage_enabled() const override;
  // The registry's flag: its database was opened in this process (it is never closed
  // again). A session that entered the extension protocol before then is not admitted
  // to the exchange (its inventory request is refused with code 3). Lock-free.
  [[nodiscard]] bool registry_flag() const override;

  [[nodiscard]] VwbBackupSettings settings_snapshot() const;
  [[nodiscard]] std::optional<std::filesystem::path> registry_path() const;
  [[nodiscard]] VwbRegistryState registry_state() const;
  // The configured snapshot directory, or "backups" beside the registry file.
  [[nodiscard]] std::filesystem::path snapshot_directory() const;
  // "disabled" alone; "unavailable" with the open's error id when it failed; "ready" with
  // the server-storage figures when server storage is configured.
  [[nodiscard]] VwbBackupStatus status() const override;

  // Sets the sources once; a second call keeps the first and writes
  // "KESTRUM_VWB_BACKUP_DEGRADED stage=sources error_id=installed-twice".
  void install_sources(std::shared_ptr<const SessionRegistry> sessions,
                       std::optional<ShareStorage> shares);
  // Sets the link outbox once (the link side, when it starts); a second call keeps the
  // first and writes "... stage=links error_id=installed-twice".
  void install_link_outbox(std::shared_ptr<VwbLinkOutbox> outbox);

  // The server's own storage participant takes part under `console` from now on; once
  // per service start (a second call is refused with its line).
  void install_console_session(const SessionHandle& console);
  // Has the participant set up the storage area that `requested` describes (blocking),
  // before those settings are stored; nothing unless the feature and server storage are
  // on with a capacity and a folder. Then flushes the pending events. A refusal carries
  // the failure's word and, when the disk figures were known, the most the area can have.
  [[nodiscard]] std::expected<void, VwbStorageRefusal>
  reserve_server_storage(const VwbBackupSettings& requested) override;

  // Records system.vwb_backup_server_storage_unavailable for every queued error id.
  void flush_pending_events();

  [[nodiscard]] VwbRegistry& registry() noexcept { return registry_; }

  // VwbRegistrySources: answered through the installed sources; before they are
  // installed each writes "KESTRUM_VWB_BACKUP_DEGRADED stage=sources error_id=not-installed"
  // and answers none, the error id "not-installed", or that text.
  [[nodiscard]] std::optional<UserAddress> address(std::string_view username,
                                                   const SessionHandle& terminal) const override;
  [[nodiscard]] std::expected<ShareRootSet, std::string>
  share_roots(std::span<const SessionHandle> owners,
              std::span<const SessionHandle> candidates) const override;
  [[nodiscard]] std::expected<std::map<std::string, double>, std::string>
  user_online_rates(std::span<const std::string> username_keys, std::int64_t now) const override;

  // Entry points (blocking). Those gated on the feature answer their closed value at once
  // while it is off or the registry is not open.
  [[nodiscard]] std::optional<VwbHolderCheck> check_holder(const SessionHandle& session);
  [[nodiscard]] std::vector<protocol::Frame> register_holder_proof(const SessionHandle& session,
                                                                   const BackupKey32& root,
                                                                   HolderProofVerdict verdict);
  void attach_holder(const SessionHandle& session, const std::vector<BackupKey32>& roots);
  void note_session_state(const SessionHandle& terminal, bool flag);
  // Records each handover, then flushes the pending events.
  [[nodiscard]] VwbRequestOutcome handle_client_request(const VwbSessionIdentity& session,
                                                        const protocol::Frame& request);
  // Gate: open and enabled (none). On a fresh connection.
  [[nodiscard]] std::expected<std::optional<VwbUsageTotals>, VwbRegistryError>
  usage_totals(const SessionHandle& session);
  // Gate: is_enabled (false). Then flushes the pending events.
  [[nodiscard]] bool handle_link_message(std::int32_t link, const protocol::Frame& frame);
  // Gate: is_enabled (no frames).
  [[nodiscard]] std::vector<VwbLinkAnnouncement> announce_to_link();
  void handle_link_lost(const std::set<std::int32_t>& connected);
  // Gate: enabled and open (nothing).
  void resend_status(const SessionHandle& terminal);

  // Link and login entry points (vwb_link_entry_points.cpp). Blocking.
  // The 8041 body this server sends a new link: version 4 with the server key, or "-"
  // while the feature is off or the key cannot be read.
  [[nodiscard]] std::string link_hello();
  // Whether the peer's hello lets the link carry backup records: both sides on, version
  // 4, and distinct server keys. A refusal writes its line (DISCARDED for a malformed
  // body, DEGRADED stage=link-hello for a local key that cannot be read, LINK_DUPLICATE
  // for the same key, LINK_SPLIT for one side off or another version) and the duplicate
  // and split record their operation events; both sides off answer false silently.
  [[nodiscard]] bool accept_link_hello(std::string_view body, std::string_view host);
  // Walks the whole registry into `sender` (a blocking push per frame, the outbox's
  // payload budget per body) and answers the number of records walked; a catalog sent
  // as several chunks counts once. Stops at once when the sender closes (that record not
  // counted). Gate: is_enabled (0). Failures write "... stage=link-dump" lines. The
  // sender is finished on return.
  [[nodiscard]] std::uint64_t dump_to_link(VwbLinkFrameQueue& sender);
  // The backup score of `username`'s most recent owner (decayed over 90 days); none
  // without an owner row, while the feature is off, or after a failure ("stage=motd-score").
  [[nodiscard]] std::optional<std::int64_t> motd_score(std::string_view username);
  // The users' backup figures by username key; none while the feature is off or after a
  // failure ("stage=admin-records").
  [[nodiscard]] std::optional<std::map<std::string, BackupFigures>> admin_records();
  // Then flushes the pending events; the next due time, if any.
  [[nodiscard]] std::optional<std::int64_t> run_proof_round();
  // The registry path goes along only while the feature is enabled. Then flushes the
  // pending events and reports the outcome (report_owner_pass).
  void run_owner_pass();

  // The current time as the entry points read it.
  [[nodiscard]] std::int64_t now() const;

private:
  struct Sources {
    std::shared_ptr<const SessionRegistry> sessions;
    std::optional<ShareStorage> shares;
  };

  VwbBackupService(const std::filesystem::path& data_root, OperationEventRecorder operation_events,
                   VwbBackupServiceHooks hooks);

  [[nodiscard]] VwbRegistryContext context_with(VwbBackupSettings settings,
                                                bool with_registry_path) const;
  [[nodiscard]] VwbRegistryContext context() const;
  [[nodiscard]] std::optional<Sources> installed_sources() const;
  void open_once();

  OperationEventRecorder operation_events_;
  std::filesystem::path registry_path_;
  std::filesystem::path main_database_path_;
  VwbBackupServiceHooks hooks_;

  mutable std::mutex settings_lock_;
  VwbBackupSettings settings_; // before the first settings: all false, zero or empty

  mutable std::mutex state_lock_;
  VwbRegistryState state_;
  std::atomic<bool> registry_opened_{false}; // state_ became VwbRegistryOpen

  VwbRegistry registry_;

  mutable std::mutex sources_lock_;
  std::optional<Sources> sources_;
  std::shared_ptr<VwbLinkOutbox> link_outbox_; // under sources_lock_; none: NoLinkOutbox
};

// "KESTRUM_VWB_BACKUP_SWEPT settled=<n> holders=<n> devices=<n> fragments=<n> owners=<n>
// uploads=<n> tombstones=<n> cleared=<n>" when a count is not 0, nothing for no work or
// all zeros, "KESTRUM_VWB_BACKUP_DEGRADED stage=sweep error_id=sqlite error=<text>" for a
// failure.
void report_owner_pass(const std::expected<std::optional<VwbSweepCounts>, std::string>& outcome);

} // namespace kestrum
