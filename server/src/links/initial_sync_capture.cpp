// The initial sync snapshot of a new link
// (RegisteredSyncSink::capture_initial_sync_snapshot) and the job that gathers it with
// the extended form's maps.

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "channels/registry/channel_registry.hpp"
#include "core/diagnostic_line.hpp"
#include "guild/guild_service.hpp"
#include "links/link_event_sinks.hpp"
#include "persistence/access/ban_lists.hpp"
#include "persistence/activity/audit_events.hpp"
#include "registry/session_registry.hpp"
#include "shares/blocklist/filename_block_list.hpp"

namespace kestrum {

namespace {

constexpr std::uint64_t kRowLimitCeiling = 65535;
constexpr std::uint64_t kCapacityCeiling = 2147483647;
constexpr int kInitialSyncCaptureAttempts = 4;

} // namespace

std::uint16_t row_snapshot_limit(std::uint64_t capacity) noexcept {
  if (capacity == 0) {
    return 4100;
  }
  const std::uint64_t rows = 4 * std::min<std::uint64_t>(capacity, 65535) + 4096;
  return static_cast<std::uint16_t>(std::min(rows, kRowLimitCeiling));
}

GuildLinkPresentations RegisteredSyncSink::guild_presentations() const {
  GuildLinkPresentations presentations;
  const std::shared_ptr<GuildService> guild = handles_.guild ? handles_.guild->upgrade() : nullptr;
  if (!guild) {
    return presentations;
  }
  // Copied under the guild's lock, which is released before the channel registry is
  // asked for each user's channels.
  const std::vector<GuildUser> users = guild->presence().presented_users();
  presentations.users.reserve(users.size());
  for (const GuildUser& user : users) {
    presentations.users.push_back(PresentedGuildUser{*user.qualified_name, user.client,
                                                     user.shared_files, user.login_time,
                                                     user.cloaked(), user.speed});
  }
  const std::shared_ptr<ChannelRegistry> channels =
      handles_.channels ? handles_.channels->upgrade() : nullptr;
  if (!channels) {
    return presentations;
  }
  // A guild user is in a channel here only through a shared channel
  // (guild/guild_shared_channels.cpp): without shared channels the lists below are empty,
  // so no separate switch of the shared channels is read.
  for (const GuildUser& user : users) {
    for (const std::string& channel : channels->channels_of_user(user.nick, user.home_peer)) {
      // Private and anonymous channels stay unseen over links.
      if (auto visible = channels->visible_channel_name(channel)) {
        presentations.channels.emplace_back(*user.qualified_name, std::move(visible->second));
      }
    }
  }
  return presentations;
}

std::expected<InitialSyncSnapshot, RegisteredSyncError>
RegisteredSyncSink::capture_initial_sync_snapshot() const {
  using Error = RegisteredSyncError;
  if (!repository_) {
    return std::unexpected(Error::DatabaseRevision);
  }
  const std::shared_ptr<SessionRegistry>& sessions = handles_.sessions;
  if (!sessions) {
    return std::unexpected(Error::SessionRegistryRead);
  }
  const Database& database = repository_->database();
  const auto before = load_admin_read_revisions(database);
  if (!before) {
    return std::unexpected(Error::DatabaseRevision);
  }
  const auto capacity_cell =
      handles_.session_capacity ? handles_.session_capacity->upgrade() : nullptr;
  const std::uint64_t capacity = capacity_cell ? capacity_cell->load() : 0;
  const std::uint16_t row_limit = row_snapshot_limit(capacity);

  InitialSyncSnapshot snapshot;
  snapshot.identity = identity_;
  snapshot.session_capacity = static_cast<std::uint32_t>(std::min(capacity, kCapacityCeiling));

  // The account and ban reads run before the ownership lock, so logins do not wait on
  // reads of up to 65535 rows; the revisions read again under the lock prove that no
  // account or ban changed in between. The online users' accounts come first, so that
  // a peer learns the account of every registered user it is told is online.
  const std::vector<AccountRef> online_accounts = sessions->online_account_refs();
  auto accounts = load_registered_snapshot_rows(database, row_limit, online_accounts);
  if (!accounts) {
    return std::unexpected(Error::RegisteredSnapshot);
  }
  snapshot.accounts = std::move(*accounts);
  auto cipher = get_or_create_application_secret(database);
  if (!cipher) {
    return std::unexpected(Error::RegisteredCredentialCipher);
  }
  snapshot.cipher.emplace(std::move(*cipher));
  snapshot.captured_at = system_session_registry_clock()->unix_seconds();
  auto bans = list_active_bans_for_link(database, row_limit,
                                        static_cast<std::int64_t>(snapshot.captured_at));
  if (!bans) {
    return std::unexpected(Error::BanSnapshot);
  }
  snapshot.bans = std::move(*bans);

  const std::unique_lock<std::mutex> ownership = sessions->lock_lifecycle();
  const std::uint64_t session_revision = sessions->session_revision();
  const std::shared_ptr<ChannelRegistry> channels =
      handles_.channels ? handles_.channels->upgrade() : nullptr;
  if (!channels) {
    return std::unexpected(Error::ChannelRevision);
  }
  const std::uint64_t channel_revision = channels->current_revision();
  const std::shared_ptr<const LinkShareSource> shares =
      handles_.shares ? handles_.shares->upgrade() : nullptr;
  if (!shares) {
    return std::unexpected(Error::ShareEpoch);
  }
  const std::uint64_t share_epoch = shares->epoch();
  if ((share_epoch & 1U) != 0) {
    return std::unexpected(Error::ShareMutationInProgress);
  }
  snapshot.online_users = sessions->distinct_user_count();

  // Every live user is sent, whatever the configured capacity: terminals, operators
  // and the console pass it, and a full server must still link.
  // (The console user is online without a client session, so the session count is no
  // bound either.)
  auto online = sessions->online_sync_snapshot(std::numeric_limits<std::size_t>::max());
  if (!online) {
    return std::unexpected(Error::OnlineSnapshot);
  }
  snapshot.online = std::move(*online);
  if (!handles_.directory) {
    return std::unexpected(Error::RemoteOnlineSnapshot);
  }
  RemoteUsersSnapshot remote = handles_.directory->remote_users_snapshot({});
  snapshot.remote = std::move(remote.users);
  snapshot.guild = guild_presentations();

  std::vector<AccountId> sent;
  sent.reserve(snapshot.accounts.rows.size());
  for (const LinkSyncAccount& account : snapshot.accounts.rows) {
    sent.push_back(account.id);
  }
  std::sort(sent.begin(), sent.end());
  for (const LifecycleSnapshot& user : snapshot.online) {
    if (user.account && !std::binary_search(sent.begin(), sent.end(), *user.account)) {
      return std::unexpected(Error::OnlineAccountUnsynchronizable);
    }
  }

  const std::optional<ShareVisibleTotals> totals = shares->totals();
  if (!totals) {
    return std::unexpected(Error::ShareTotals);
  }
  snapshot.shares = *totals;
  snapshot.channels = channels->channel_sync_snapshot();

  const auto after = load_admin_read_revisions(database);
  if (!after) {
    return std::unexpected(Error::DatabaseRevision);
  }
  if (*after != *before || sessions->session_revision() != session_revision ||
      channels->current_revision() != channel_revision ||
      handles_.directory->change_counter() != remote.revision || shares->epoch() != share_epoch) {
    return std::unexpected(Error::InitialSyncRevisionChanged);
  }

  const SyncBudget budget = sync_budget_of(handles_, settings_);
  const std::shared_ptr<const FilenameBlockList> blocks =
      handles_.filename_blocks ? handles_.filename_blocks->upgrade() : nullptr;
  if (blocks && budget.sync_blocks) {
    auto rules = blocks->snapshot();
    if (!rules) {
      return std::unexpected(Error::FilenameBlocks);
    }
    snapshot.filename_blocks = std::move(rules->rules);
  }
  return snapshot;
}

std::expected<InitialSyncData, RegisteredSyncError>
gather_initial_sync(const RegisteredSyncSink& sink, bool with_points, bool with_extensions) {
  // A login, join or ban while the capture reads moves a revision and refuses the
  // capture; on a busy server that is the common case, so the reads are taken again a
  // few times before the link is given up (and dialled again much later).
  auto snapshot = sink.capture_initial_sync_snapshot();
  for (int attempt = 1; attempt < kInitialSyncCaptureAttempts && !snapshot &&
                        snapshot.error() == RegisteredSyncError::InitialSyncRevisionChanged;
       ++attempt) {
    snapshot = sink.capture_initial_sync_snapshot();
  }
  if (!snapshot) {
    return std::unexpected(snapshot.error());
  }
  InitialSyncData data{std::move(*snapshot), {}, {}, {}};
  if (!with_points) {
    return data;
  }
  const auto degraded = [](std::string_view prefix, RegisteredSyncError error) {
    DiagnosticLine("KESTRUM_SERVER_LINK_SYNC_DEGRADED")
        .field("error_id", std::string(prefix) + std::string(error_text(error)))
        .emit();
  };
  auto balances = sink.load_point_balances();
  if (!balances) {
    degraded("point-balances-", balances.error());
    return std::unexpected(balances.error());
  }
  data.point_balances = std::move(*balances);
  if (!with_extensions) {
    return data;
  }
  if (auto extensions = sink.collect_online_extensions(); extensions) {
    data.extensions = std::move(*extensions);
  } else {
    degraded("kestrum-extensions-", extensions.error());
  }
  if (auto activity = sink.load_registered_activity(); activity) {
    data.activity = std::move(*activity);
  } else {
    degraded("registered-activity-", activity.error());
  }
  return data;
}

} // namespace kestrum
