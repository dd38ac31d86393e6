#include "links/publish/point_publications.hpp"

#include <array>
#include <expected>
#include <limits>
#include <optional>
#include <utility>

#include "async/blocking_step.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/directory/network_user_directory.hpp"
#include "links/publish/account_publications.hpp"
#include "links/publish/user_publications.hpp"
#include "links/registry/dialect_broadcast.hpp"
#include "protocol/links/link_user_state.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

void point_sync_degraded(std::string_view error_id) {
  DiagnosticLine("KESTRUM_SERVER_LINK_USER_SYNC_DEGRADED").field("error_id", error_id).emit();
}

NetworkUserDirectory* point_directory_of(const ServerLinkRuntime& runtime) {
  const std::shared_ptr<LinkInboundSink>& sink = runtime.inbound();
  return sink ? sink->handles().network_users.get() : nullptr;
}

// The entry of the link that owns the user's presence; none for a user not behind a link.
std::optional<NetworkUserView> point_owning_entry(const NetworkUserDirectory& directory, std::string_view name) {
  const UserPresence presence = directory.find_user_presence(name);
  if (presence.kind != UserPresence::Kind::Remote) {
    return std::nullopt;
  }
  for (NetworkUserView& entry : directory.remote_user_entries(name)) {
    if (entry.link_id == presence.link_id) {
      return std::move(entry);
    }
  }
  return std::nullopt;
}

// The figures an update repeats of the user, as its server last published them.
protocol::LinkUserState point_state_of(const NetworkUserView& user) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::int64_t>::max();
  protocol::LinkUserState state;
  state.first_figure = user.transfers.total_uploads;
  state.second_figure = user.transfers.total_downloads;
  state.counters = {static_cast<std::int64_t>(std::min(user.transfers.current_uploads, kMost)),
                    static_cast<std::int64_t>(std::min(user.transfers.current_downloads, kMost)), 0, 0};
  state.speed_class = user.link_speed;
  state.third_figure = user.shared_files;
  return state;
}

// The tail field is read back as a signed 32-bit number.
std::int64_t point_balance_field(std::int64_t balance) {
  return protocol::clamp_link_integer(balance, true, true);
}

std::int64_t point_balance_change(std::int64_t next, std::int64_t previous) {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(next, previous, &difference)) {
    return previous < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return difference;
}

// The two tail forms: the balance for Vantrel links, the balance and `change` for
// Kestrum links.
struct PointStateUpdates {
  LinkFrame vantrel;
  LinkFrame kestrum;
};

std::optional<PointStateUpdates> point_state_updates(const NetworkUserView& user, std::int64_t balance,
                                          std::int64_t change) {
  const bool console = user.level == UserLevel::Console;
  const protocol::LinkUserState state = point_state_of(user);
  std::optional<LinkFrame> vantrel = protocol::encode_user_state_update(
      user.name, state, console, point_balance_field(balance), std::nullopt, LinkDialect::Vantrel);
  std::optional<LinkFrame> kestrum = protocol::encode_user_state_update(
      user.name, state, console, point_balance_field(balance), change, LinkDialect::Kestrum);
  if (!vantrel || !kestrum) {
    return std::nullopt;
  }
  return PointStateUpdates{std::move(*vantrel), std::move(*kestrum)};
}

using PointBalanceRead = std::expected<std::optional<StoredPointBalance>, RegisteredSyncError>;

} // namespace

asio::awaitable<PointDeltaForward> forward_point_delta(std::shared_ptr<ServerLinkRuntime> runtime,
                                                       std::string user_name, std::int64_t amount,
                                                       std::int64_t balance) {
  const std::optional<std::int32_t> own = runtime->own_server_id();
  const NetworkUserDirectory* directory = point_directory_of(*runtime);
  if (!own || directory == nullptr) {
    co_return PointDeltaForward::NotForLinks;
  }
  const std::optional<NetworkUserView> user = point_owning_entry(*directory, user_name);
  if (!user) {
    co_return PointDeltaForward::NotForLinks;
  }
  std::optional<PointStateUpdates> updates = point_state_updates(*user, balance, amount);
  if (!updates) {
    point_sync_degraded("point-delta-encode");
    co_return PointDeltaForward::Failed;
  }
  const std::array<LinkFrame, 2> frames{std::move(updates->vantrel), std::move(updates->kestrum)};
  LinkRegistryGuard guard = runtime->registry().lock();
  const std::optional<LinkBroadcastTargets> wrapped = guard->broadcast_targets(*own, frames);
  if (!wrapped) {
    co_return PointDeltaForward::Failed;
  }
  for (const auto& [name, generation] : wrapped->targets) {
    const LinkSession* session = guard->session(name);
    if (session == nullptr || static_cast<std::int64_t>(generation) != user->link_id) {
      continue;
    }
    if (session->dialect != LinkDialect::Vantrel && session->dialect != LinkDialect::Kestrum) {
      co_return PointDeltaForward::NotForLinks;
    }
    const std::size_t form = session->dialect == LinkDialect::Vantrel ? 0 : 1;
    guard->send_or_hold(name, generation, wrapped->envelopes[form]);
    co_return PointDeltaForward::Sent;
  }
  co_return PointDeltaForward::Failed;
}

asio::awaitable<bool> publish_point_balance(std::shared_ptr<ServerLinkRuntime> runtime,
                                            std::string user_name) {
  const RecordPublication record =
      co_await publish_user_record_filtered(runtime, user_name, kWideDialects);
  if (record != RecordPublication::UserNotOnline) {
    co_return record == RecordPublication::Published; // the record carries the balance
  }
  const std::optional<std::int32_t> own = runtime->own_server_id();
  if (!own) {
    co_return true;
  }
  NetworkUserDirectory* directory = point_directory_of(*runtime);
  const std::optional<NetworkUserView> user =
      directory != nullptr ? point_owning_entry(*directory, user_name) : std::nullopt;
  if (!user) {
    // Nobody here or behind a link: the balance goes with the account's own summary.
    RegisteredAccountChange change{
        .kind = AccountChangeKind::Points, .user_name = std::move(user_name), .account_id = {}};
    auto publishing = publish_registered_account(runtime, std::move(change));
    co_return co_await std::move(publishing);
  }
  std::shared_ptr<RegisteredSyncSink> sink = runtime->registered_sync();
  if (!sink) {
    point_sync_degraded(error_text(RegisteredSyncError::RegisteredBalanceAccount));
    co_return false;
  }
  auto read = [sink, name = user->name, credential = user->legacy_password] {
    return sink->read_verified_point_balance(name, credential);
  };
  std::optional<PointBalanceRead> balance;
  if (BlockingPool* pool = runtime->pool()) {
    balance = co_await run_blocking_step(*pool, std::move(read));
  } else {
    balance = read();
  }
  if (!balance) {
    point_sync_degraded("remote-points-task");
    co_return false;
  }
  if (!*balance) {
    point_sync_degraded(error_text(balance->error()));
    co_return false;
  }
  if (!**balance) {
    co_return true;
  }
  const std::int64_t now = (**balance)->balance;
  const std::int64_t change = user->has_points ? point_balance_change(now, user->points_balance) : 0;
  std::optional<PointStateUpdates> updates = point_state_updates(*user, now, change);
  if (!updates) {
    point_sync_degraded("remote-points-encode");
    co_return false;
  }
  if (!directory->apply_remote_points(user->name, user->link_id, user->link_slot, now,
                                      user->points_second, user->points_third)) {
    point_sync_degraded("remote-points-display");
  }
  LinkRegistryGuard guard = runtime->registry().lock();
  co_return broadcast_dialect_frames(
      *guard, *own,
      frames_by_dialect(std::nullopt, std::move(updates->vantrel), std::move(updates->kestrum)),
      kWideDialects);
}

// The runtime's two point operations (link_runtime.hpp), as link work.
asio::awaitable<PointDeltaForward> ServerLinkRuntime::forward_point_delta(std::string user_name,
                                                                          std::int64_t amount,
                                                                          std::int64_t balance) {
  std::shared_ptr<ServerLinkRuntime> holder = self();
  if (!holder) {
    co_return PointDeltaForward::NotForLinks;
  }
  auto work = [holder, name = std::move(user_name), amount, balance] {
    return kestrum::forward_point_delta(holder, name, amount, balance);
  };
  co_return co_await hand_off_link_work(std::move(work));
}

asio::awaitable<void> ServerLinkRuntime::publish_point_balance(std::string user_name) {
  std::shared_ptr<ServerLinkRuntime> holder = self();
  if (!holder) {
    co_return;
  }
  auto work = [holder, name = std::move(user_name)] { return kestrum::publish_point_balance(holder, name); };
  (void)co_await hand_off_link_work(std::move(work));
}

} // namespace kestrum
