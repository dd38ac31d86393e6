#include "runtime/session_runtime.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "observability/counters.hpp"
#include "settings/open_nap_settings_load.hpp"
#include "texts/user_level_names.hpp"

namespace kestrum {

std::vector<std::expected<void, PointError>>
PointStore::apply_deltas(std::span<const PointCredit> credits) const {
  std::vector<std::expected<void, PointError>> answers;
  answers.reserve(credits.size());
  for (const PointCredit& credit : credits) {
    answers.push_back(apply_delta(credit.account, credit.delta));
  }
  return answers;
}

std::expected<PointStore::TransferBalances, PointError>
PointStore::transfer(std::string_view /*from*/, std::string_view /*to*/,
                     std::int64_t /*amount*/) const {
  return std::unexpected(PointError::of(PointError::Kind::OwnerUnavailable));
}

std::string error_text(const ServerDisplayNameRefused& error) {
  return error_text(error.welcome);
}

std::string error_debug(const ServerDisplayNameRefused& error) {
  return "ServerDisplayNameRefused(" + error_debug(error.welcome) + ")";
}

SessionRuntime SessionRuntime::with_msgserv_store(std::shared_ptr<MsgServStore> store) && {
  msgserv_store = std::move(store);
  return std::move(*this);
}

SessionRuntime SessionRuntime::with_point_store(std::shared_ptr<const PointStore> store) && {
  point_store = std::move(store);
  return std::move(*this);
}

SessionRuntime SessionRuntime::with_login_consent(LoginConsentParts parts) && {
  consent = std::move(parts.consent);
  consent_store = std::move(parts.store);
  return std::move(*this);
}

SessionRuntime SessionRuntime::with_operation_log(std::shared_ptr<const OperationLog> log) && {
  operation_log = std::move(log);
  delivery.operation_log = operation_log;
  return std::move(*this);
}

SessionRuntime::DisplayNameResult SessionRuntime::set_server_display_name(std::string name) && {
  // A session may use either text encoding, so the greeting must be buildable in both.
  for (const bool utf8 : {false, true}) {
    auto frames = build_login_welcome_frames(server_name, name, utf8, max_payload);
    if (!frames) {
      return DisplayNameResult{std::move(*this), ServerDisplayNameRefused{frames.error()}};
    }
  }
  server_display_name = std::move(name);
  return DisplayNameResult{std::move(*this), std::nullopt};
}

void record_stats_peaks(const SessionRuntime& runtime, const StatisticsFigures& figures) noexcept {
  if (runtime.activity) {
    runtime.activity->raise_statistics_peaks(figures);
  }
}

std::string announced_server_name(const SessionRuntime& runtime) {
  if (runtime.announced_name) {
    return runtime.announced_name->current();
  }
  return runtime.server_display_name.empty() ? runtime.server_name : runtime.server_display_name;
}

std::string level_display_name(const SessionRuntime& runtime, UserLevel level) {
  const std::size_t number = user_level_number(level);
  if (runtime.level_names) {
    return user_level_display_name(*runtime.level_names, number);
  }
  return default_level_names()[number];
}

std::int64_t read_shared_counter(const SessionRuntime& runtime) {
  if (!runtime.activity) {
    return -1;
  }
  const std::uint64_t peak = runtime.activity->local_users_peak.load(std::memory_order_relaxed);
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(peak, std::numeric_limits<std::int64_t>::max()));
}

bool tracked_session_contains(const SessionRuntime& runtime, const SessionHandle& handle) {
  if (!runtime.tracked_sessions) {
    return false;
  }
  const std::lock_guard lock(runtime.tracked_sessions->mutex);
  return runtime.tracked_sessions->sessions.contains(handle);
}

bool shares_paused(const SessionRuntime& runtime) {
  return runtime.share_limits.read().search_paused;
}

std::optional<PointSettings> points_settings(const SessionRuntime& runtime) {
  if (!runtime.point_store) {
    return std::nullopt;
  }
  auto settings = runtime.point_store->load_settings();
  if (!settings) {
    DiagnosticLine("KESTRUM_POINTS_DEGRADED").field("error_id", "settings-read").emit();
    return std::nullopt;
  }
  return *settings;
}

namespace {

std::optional<OpenNapRuntimeSettings> load_runtime_settings(const SessionRuntime& runtime) {
  if (!runtime.settings_database) {
    return std::nullopt;
  }
  auto loaded = load_or_initialize_open_nap_settings(*runtime.settings_database, runtime.own_name);
  if (!loaded) {
    return std::nullopt;
  }
  return std::move(loaded->runtime);
}

} // namespace

ExtensionSettingsSnapshot extension_settings_snapshot(const SessionRuntime& runtime,
                                                      BackupStorageView backup) {
  ExtensionSettingsSnapshot snapshot;
  // Each source once, one lock at a time.
  const ConnectionLimits limits = runtime.connection_limits.load();
  const RuntimeLimits runtime_limits = runtime.runtime_limits.read();
  snapshot.max_connections_per_ip = limits.max_connections_per_ip;
  snapshot.reconnect_cooldown_enabled = limits.reconnect_cooldown_enabled;
  snapshot.search_rate_per_minute = runtime_limits.combined_query_rate_limit;
  snapshot.browse_max_results = runtime_limits.browse_unlimited ? 0 : runtime_limits.browse_limit;
  snapshot.browse_unlimited = runtime_limits.browse_unlimited;

  if (const auto settings = load_runtime_settings(runtime)) {
    snapshot.share_max_files = settings->share_per_user_cap;
    snapshot.min_share_disconnect_files = settings->min_share_ban_files;
    snapshot.min_share_disconnect_bytes = settings->min_share_ban_bytes;
    snapshot.min_share_disconnect_combination = settings->min_share_ban_combination;
    snapshot.min_share_leech_files = settings->min_share_leech_files;
    snapshot.min_share_leech_bytes = settings->min_share_leech_bytes;
    snapshot.min_share_leech_combination = settings->min_share_leech_combination;
    snapshot.min_share_grace_seconds = settings->min_share_grace_secs;
  } else {
    snapshot.min_share_grace_seconds = 180;
  }

  snapshot.chat_flood = runtime.chat_flood.read();
  snapshot.transfer_request_limit = runtime.transfer_request_limit.read();
  snapshot.im_max_bytes =
      runtime.key_cells.cell<&OpenNapRuntimeSettings::private_message_byte_limit>()->load();
  snapshot.msgserv_enabled =
      runtime.key_cells.cell<&OpenNapRuntimeSettings::enable_msgserv>()->load();
  snapshot.multi_login_enabled = runtime.multi_login_enabled->load();

  snapshot.points = points_settings(runtime);

  const std::shared_ptr<const LiveConsent> consent = runtime.consent.read();
  snapshot.consent_required = consent->settings.enabled;
  snapshot.consent_block_transfer = consent->settings.transfer_block;
  snapshot.consent_block_chat = consent->settings.chat_block;
  snapshot.backup = std::move(backup);
  return snapshot;
}

} // namespace kestrum
