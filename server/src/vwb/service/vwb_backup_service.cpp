/*
 * Keeps the backup settings, opens the registry database once they are enabled, and passes
 * requests, link messages and timed rounds on to the registry. Calls that need it get a fresh
 * context made from the current settings, the clock, the hooks and the link outbox; through it the
 * registry can reach back to this service. Settings, open state and sources have separate locks,
 * and no two of them are held at once here. Errors the registry has collected become operation
 * events after its call has returned.
 */
#include "vwb/service/vwb_backup_service.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "core/unix_time.hpp"
#include "extension/xkp_session_flags.hpp"
#include "observability/operation_event_kind.hpp"
#include "platform/system_random.hpp"
#include "vwb/database/main_database_rates.hpp"

namespace kestrum {
namespace {

void degraded(std::string_view stage, std::string_view error_id) {
  DiagnosticLine("KESTRUM_VWB_BACKUP_DEGRADED")
      .field("stage", stage)
      .field("error_id", error_id)
      .emit();
}

// The starting value against which open_registry compares the first settings it is given.
VwbBackupSettings empty_settings() {
  VwbBackupSettings settings;
  settings.snapshot_interval_hours = 0;
  settings.snapshot_generations = 0;
  return settings;
}

// The settings whose change wakes the registry: the switch and the server storage, not the
// snapshot settings.
bool registry_settings_differ(const VwbBackupSettings& a, const VwbBackupSettings& b) {
  return a.enabled != b.enabled || a.server_storage_enabled != b.server_storage_enabled ||
         a.server_storage_bytes != b.server_storage_bytes ||
         a.server_storage_directory != b.server_storage_directory;
}

std::uint32_t ipv4_number(const std::optional<Ipv4Octets>& octets) {
  if (!octets) {
    return 0;
  }
  return static_cast<std::uint32_t>((*octets)[0]) << 24 |
         static_cast<std::uint32_t>((*octets)[1]) << 16 |
         static_cast<std::uint32_t>((*octets)[2]) << 8 | (*octets)[3];
}

} // namespace

// A registry that cannot be opened does not fail the creation: the service is still returned, and
// status() then reports it as unavailable with the error id.
std::shared_ptr<VwbBackupService> VwbBackupService::create(const std::filesystem::path& data_root,
                                                           const VwbBackupSettings& settings,
                                                           OperationEventRecorder operation_events,
                                                           VwbBackupServiceHooks hooks) {
  std::shared_ptr<VwbBackupService> service(
      new VwbBackupService(data_root, std::move(operation_events), std::move(hooks)));
  service->open_registry(settings);
  return service;
}

VwbBackupService::VwbBackupService(const std::filesystem::path& data_root,
                                   OperationEventRecorder operation_events,
                                   VwbBackupServiceHooks hooks)
    : operation_events_(std::move(operation_events)),
      registry_path_(VwbBackupDatabase::in_data_root(data_root).path()),
      main_database_path_(data_root / "main.sqlite"), hooks_(std::move(hooks)),
      settings_(empty_settings()) {}

// Stores the settings before opening, and notifies last with no lock held, so a round started by
// the wake-up finds the new settings and the outcome of the open. Switching the backup off does
// not close the registry; is_enabled() turns false through the settings alone.
void VwbBackupService::open_registry(const VwbBackupSettings& settings) {
  bool differs = false;
  {
    const std::lock_guard lock(settings_lock_);
    differs = registry_settings_differ(settings_, settings);
    settings_ = settings;
  }
  if (settings.enabled) {
    open_once();
  }
  if (differs) {
    registry_.wake_signal().notify();
  }
}

// Either outcome replaces the unopened state, so later calls return at once and a failed open is
// not tried again here. The lock is held across the open, which makes a second caller wait for the
// result instead of opening the database in parallel.
void VwbBackupService::open_once() {
  std::optional<VwbRegistryError> failure;
  {
    const std::lock_guard lock(state_lock_);
    if (!std::holds_alternative<VwbRegistryUnopened>(state_)) {
      return;
    }
    auto opened = open_vwb_registry(VwbRegistryOpenInputs{
        VwbBackupDatabase(registry_path_), main_database_path_, now(), hooks_.random});
    if (opened) {
      state_ = VwbRegistryOpen{registry_path_};
      // Pairs with the acquire load in registry_flag(), which can thus answer without waiting for
      // the state lock, even while an open is in progress.
      registry_opened_.store(true, std::memory_order_release);
      return;
    }
    failure = std::move(opened.error());
    state_ = VwbRegistryFailed{std::string(error_id(*failure))};
  }
  // Reported after the lock is released, so that writing the line and recording the event do not
  // hold up readers of the state.
  DiagnosticLine("KESTRUM_VWB_BACKUP_DEGRADED")
      .field("stage", "open")
      .field("error_id", error_id(*failure))
      .field("error", error_text(*failure))
      .emit();
  record_operation_event(operation_events_,
                         SystemVwbBackupUnavailable{std::string(error_id(*failure)), false});
}

// Needs both the switch and an open registry. The two are read under separate locks, one after the
// other, so the answer is not a single moment's view of both.
bool VwbBackupService::is_enabled() const {
  return settings_snapshot().enabled && registry_path().has_value();
}

// Tells whether the registry was opened, whatever the settings say now: it stays true after the
// backup is switched off, unlike is_enabled().
bool VwbBackupService::registry_flag() const {
  return registry_opened_.load(std::memory_order_acquire);
}

bool VwbBackupService::server_storage_enabled() const {
  return settings_snapshot().server_storage_enabled;
}

VwbBackupSettings VwbBackupService::settings_snapshot() const {
  const std::lock_guard lock(settings_lock_);
  return settings_;
}

// Gives none both before the open and after a failed one; registry_state() tells the two apart.
std::optional<std::filesystem::path> VwbBackupService::registry_path() const {
  const std::lock_guard lock(state_lock_);
  if (const auto* open = std::get_if<VwbRegistryOpen>(&state_)) {
    return open->path;
  }
  return std::nullopt;
}

VwbRegistryState VwbBackupService::registry_state() const {
  const std::lock_guard lock(state_lock_);
  return state_;
}

std::filesystem::path VwbBackupService::snapshot_directory() const {
  const VwbBackupSettings settings = settings_snapshot();
  if (!settings.snapshot_directory.empty()) {
    return settings.snapshot_directory;
  }
  return registry_path_.parent_path() / "backups";
}

// Works on copies of the settings and the state, so neither lock is held during the storage check.
// Disabled wins over a failed open: the error id is shown only while the backup is enabled.
VwbBackupStatus VwbBackupService::status() const {
  const VwbBackupSettings settings = settings_snapshot();
  VwbBackupStatus status;
  if (!settings.enabled) {
    status.state = VwbBackupState::Disabled;
    return status;
  }
  const VwbRegistryState state = registry_state();
  if (const auto* failed = std::get_if<VwbRegistryFailed>(&state)) {
    status.state = VwbBackupState::Unavailable;
    status.error_id = failed->error_id;
    return status;
  }
  // Enabled but not opened yet: unavailable, with no error id to show.
  if (!std::holds_alternative<VwbRegistryOpen>(state)) {
    status.state = VwbBackupState::Unavailable;
    return status;
  }
  status.state = VwbBackupState::Ready;
  const ServerStorageCheck check = server_storage_check(settings);
  // An unlistable folder reports its error without usage numbers. A result that is neither of the
  // two cases leaves the storage fields as they were created.
  if (const auto* unlistable = std::get_if<ServerStorageUnlistable>(&check)) {
    status.server_storage_error_id = std::string(unlistable->error_id);
  } else if (std::holds_alternative<ServerStorageFolder>(check)) {
    const ServerStorageStatusCell cell = registry_.status_cell();
    if (cell.present) {
      status.server_storage_used_bytes = cell.used_bytes;
      // The sum stops at the maximum instead of wrapping. The test subtracts so that it cannot
      // overflow itself: with used at max - 5 and 10 more reserved, 10 > 5 gives max.
      status.server_storage_reserved_bytes =
          cell.additional_reserved_bytes >
                  std::numeric_limits<std::uint64_t>::max() - cell.used_bytes
              ? std::numeric_limits<std::uint64_t>::max()
              : cell.used_bytes + cell.additional_reserved_bytes;
    }
    status.server_storage_max_bytes = cell.max_bytes;
    status.server_storage_error_id = cell.error_id;
  }
  return status;
}

// The first installation stays; a second one changes nothing and leaves a diagnostic line, written
// after the lock is released.
void VwbBackupService::install_sources(std::shared_ptr<const SessionRegistry> sessions,
                                       std::optional<ShareStorage> shares) {
  {
    const std::lock_guard lock(sources_lock_);
    if (!sources_) {
      sources_ = Sources{std::move(sessions), std::move(shares)};
      return;
    }
  }
  degraded("sources", "installed-twice");
}

// Follows the same rule as install_sources. Contexts built before the installation carry a
// NoLinkOutbox instead.
void VwbBackupService::install_link_outbox(std::shared_ptr<VwbLinkOutbox> outbox) {
  {
    const std::lock_guard lock(sources_lock_);
    if (!link_outbox_) {
      link_outbox_ = std::move(outbox);
      return;
    }
  }
  degraded("links", "installed-twice");
}

void VwbBackupService::install_console_session(const SessionHandle& console) {
  registry_.install_console_session(console);
}

// Tries the requested settings without storing them; making them current is left to open_registry.
// Settings that ask for no storage (a switch off, 0 bytes or no directory) count as success and do
// not reach the registry.
std::expected<void, VwbStorageRefusal>
VwbBackupService::reserve_server_storage(const VwbBackupSettings& requested) {
  if (!requested.enabled || !requested.server_storage_enabled ||
      requested.server_storage_bytes == 0 || requested.server_storage_directory.empty()) {
    return {};
  }
  auto reserved = registry_.run_server_storage(context_with(requested, true));
  // Runs for a refusal as well, so errors collected during a failed reservation are recorded too.
  flush_pending_events();
  return reserved;
}

// Takes the collected error ids out of the registry and records one event for each. The flag true
// marks them as server storage errors, where open_once passes false.
void VwbBackupService::flush_pending_events() {
  for (std::string& error_id : registry_.take_server_storage_events()) {
    record_operation_event(operation_events_,
                           SystemVwbBackupUnavailable{std::move(error_id), true});
  }
}

// Returns a copy, so callers do their lookups without the lock while the copied pointer keeps the
// session registry alive.
std::optional<VwbBackupService::Sources> VwbBackupService::installed_sources() const {
  const std::lock_guard lock(sources_lock_);
  return sources_;
}

// None has two causes: no sources installed, which is also written as a diagnostic, and no
// matching session, which is silent.
std::optional<UserAddress> VwbBackupService::address(std::string_view username,
                                                     const SessionHandle& terminal) const {
  const std::optional<Sources> sources = installed_sources();
  if (!sources) {
    degraded("sources", "not-installed");
    return std::nullopt;
  }
  const std::optional<SessionSnapshot> snapshot =
      sources->sessions->find_terminal_snapshot(nick_key(username), terminal);
  if (!snapshot) {
    return std::nullopt;
  }
  UserAddress address;
  address.ipv4 = ipv4_number(snapshot->identity.ipv4_address);
  address.data_port = snapshot->identity.data_port;
  // The 32-byte value the client declared for itself (message 9205) is the key its backup
  // peers are told; without a declared value the state stays 0 and the values zero.
  if (snapshot->xkp_hash_state && snapshot->xkp_hash_state->fingerprint) {
    XkpFingerprintCell& cell = *snapshot->xkp_hash_state->fingerprint;
    // Held over the test and both copies, so the two halves come from the same value: bytes 0 to
    // 15 go to the first, bytes 16 to 31 to the second.
    const std::lock_guard lock(cell.mutex);
    if (cell.fingerprint) {
      address.shared_state = 1;
      std::copy_n(cell.fingerprint->begin(), 16, address.shared_first.begin());
      std::copy_n(cell.fingerprint->begin() + 16, 16, address.shared_second.begin());
    }
  }
  return address;
}

std::expected<ShareRootSet, std::string>
VwbBackupService::share_roots(std::span<const SessionHandle> owners,
                              std::span<const SessionHandle> candidates) const {
  const std::optional<Sources> sources = installed_sources();
  if (!sources) {
    degraded("sources", "not-installed");
    return std::unexpected(std::string("not-installed"));
  }
  // Running without share storage is a normal setup and answers an empty set, whereas missing
  // sources are an error.
  if (!sources->shares) {
    return ShareRootSet{};
  }
  auto roots = sources->shares->vwb_share_roots(owners, candidates);
  if (!roots) {
    return std::unexpected(std::string(share_error_id(roots.error())));
  }
  return std::move(*roots);
}

// The rates come from the main database by its path. The sources are not used for the reading, but
// it is refused until they are installed.
std::expected<std::map<std::string, double>, std::string>
VwbBackupService::user_online_rates(std::span<const std::string> username_keys,
                                    std::int64_t now) const {
  if (!installed_sources()) {
    degraded("sources", "not-installed");
    return std::unexpected(std::string("not-installed"));
  }
  return read_user_online_rates(main_database_path_, username_keys, now);
}

// A time from the hook is raised to at least 0, so -5 becomes 0; the system time is passed on as
// it is.
std::int64_t VwbBackupService::now() const {
  return hooks_.clock ? std::max<std::int64_t>(hooks_.clock(), 0) : unix_time_now_secs();
}

// Takes the settings as an argument so that reserve_server_storage can try values that are not
// stored. The context holds a plain pointer to this service and must not outlive it.
VwbRegistryContext VwbBackupService::context_with(VwbBackupSettings settings,
                                                  bool with_registry_path) const {
  VwbRegistryContext context;
  context.settings = std::move(settings);
  // Captures a copy of the path, so this function does not depend on the service's lifetime.
  context.online_rate_days = [path = main_database_path_] { return online_rate_days(path); };
  context.sources = this;
  {
    const std::lock_guard lock(sources_lock_);
    context.link_outbox = link_outbox_;
  }
  // Gives the registry an outbox object even when none is installed, so it has no null pointer to
  // deal with.
  if (!context.link_outbox) {
    context.link_outbox = std::make_shared<NoLinkOutbox>();
  }
  context.disk_probe =
      hooks_.disk_probe
          ? hooks_.disk_probe
          : VwbDiskProbe([](const std::filesystem::path& path) { return SystemDiskSpaceProbe().query(path); });
  context.random = hooks_.random ? hooks_.random : VwbRandomFill([](std::span<std::uint8_t> bytes) {
    return fill_system_random(bytes);
  });
  if (with_registry_path) {
    context.registry_path = registry_path();
  }
  context.now = now();
  return context;
}

// Asks for the registry path whatever the switch says. The path can therefore be set while the
// backup is disabled, and the receiver has to look at the settings as well.
VwbRegistryContext VwbBackupService::context() const {
  return context_with(settings_snapshot(), true);
}

std::optional<VwbHolderCheck> VwbBackupService::check_holder(const SessionHandle& session) {
  return registry_.check_holder(context(), session);
}

std::vector<protocol::Frame> VwbBackupService::register_holder_proof(const SessionHandle& session,
                                                                     const BackupKey32& root,
                                                                     HolderProofVerdict verdict) {
  return registry_.register_holder_proof(context(), session, root, verdict);
}

void VwbBackupService::attach_holder(const SessionHandle& session,
                                     const std::vector<BackupKey32>& roots) {
  registry_.attach_holder(context(), session, roots);
}

void VwbBackupService::note_session_state(const SessionHandle& terminal, bool flag) {
  registry_.note_session_state(context(), terminal, flag);
}

// Handovers are recorded from the outcome after the registry has finished, and they stay in the
// outcome for the caller. Collected storage errors follow them.
VwbRequestOutcome VwbBackupService::handle_client_request(const VwbSessionIdentity& session,
                                                          const protocol::Frame& request) {
  VwbRequestOutcome outcome = registry_.handle_client_request(context(), session, request);
  for (const VwbHandoverEvent& handover : outcome.handovers) {
    record_operation_event(operation_events_,
                           SystemVwbBackupHandover{handover.username, handover.address,
                                                   handover.kind == VwbHandoverEvent::Kind::Catalog
                                                       ? "catalog"
                                                       : "keyShare",
                                                   handover.revision, handover.pcs});
  }
  flush_pending_events();
  return outcome;
}

// No value means disabled or not open, which is different from an error, given when the connection
// or the query fails. Each call opens a connection of its own and drops it on return.
std::expected<std::optional<VwbUsageTotals>, VwbRegistryError>
VwbBackupService::usage_totals(const SessionHandle& session) {
  const std::optional<std::filesystem::path> path = registry_path();
  if (!path || !settings_snapshot().enabled) {
    return std::nullopt;
  }
  auto connection = open_vwb_connection(VwbBackupDatabase(*path));
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  return registry_.usage_totals(*connection, session);
}

// While the backup is not enabled the message is dropped, and false tells the caller that nothing
// changed.
bool VwbBackupService::handle_link_message(std::int32_t link, const protocol::Frame& frame) {
  if (!is_enabled()) {
    return false;
  }
  const bool changed = registry_.handle_link_message(context(), link, frame);
  flush_pending_events();
  return changed;
}

std::vector<VwbLinkAnnouncement> VwbBackupService::announce_to_link() {
  if (!is_enabled()) {
    return {};
  }
  return registry_.announce_to_link(context());
}

// Passed on even while the backup is disabled, unlike the other link calls, so the registry still
// learns which links remain.
void VwbBackupService::handle_link_lost(const std::set<std::int32_t>& connected) {
  registry_.handle_link_lost(context(), connected);
}

void VwbBackupService::resend_status(const SessionHandle& terminal) {
  if (!is_enabled()) {
    return;
  }
  registry_.resend_status(context(), terminal);
}

// Returns the next due time, or none, in the form the proof clock expects of a round. The events
// are flushed first, so they are recorded before the clock starts waiting.
std::optional<std::int64_t> VwbBackupService::run_proof_round() {
  const std::optional<std::int64_t> due = registry_.run_proof_round(context());
  flush_pending_events();
  return due;
}

void VwbBackupService::run_owner_pass() {
  VwbBackupSettings settings = settings_snapshot();
  // Read before the settings are moved away below. A disabled pass still runs, but its context
  // carries no registry path.
  const bool enabled = settings.enabled;
  const auto counts = registry_.run_owner_pass(context_with(std::move(settings), enabled));
  flush_pending_events();
  report_owner_pass(counts);
}

void report_owner_pass(const std::expected<std::optional<VwbSweepCounts>, std::string>& outcome) {
  if (!outcome) {
    DiagnosticLine("KESTRUM_VWB_BACKUP_DEGRADED")
        .field("stage", "sweep")
        .field("error_id", "sqlite")
        .field("error", outcome.error())
        .emit();
    return;
  }
  // The outer value says the pass did not fail, the inner one that it has counts. A pass without
  // counts, or with counts equal to a fresh VwbSweepCounts, writes nothing, so idle passes do not
  // fill the log.
  if (!*outcome || **outcome == VwbSweepCounts{}) {
    return;
  }
  const VwbSweepCounts& c = **outcome;
  DiagnosticLine("KESTRUM_VWB_BACKUP_SWEPT")
      .field("settled", c.upkeep.settled_decays)
      .field("holders", c.upkeep.holders_expired)
      .field("devices", c.upkeep.devices_expired)
      .field("fragments", c.upkeep.fragments_expired)
      .field("owners", c.upkeep.owners_removed)
      .field("uploads", c.uploads)
      .field("tombstones", c.upkeep.tombstones_purged)
      .field("cleared", c.cleared)
      .emit();
}

} // namespace kestrum
