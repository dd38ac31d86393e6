#include "links/publish/user_publications.hpp"

#include <algorithm>
#include <expected>
#include <limits>
#include <optional>
#include <utility>

#include "async/blocking_step.hpp"
#include "core/diagnostic_line.hpp"
#include "links/publish/local_user_record.hpp"
#include "links/sync/initial_sync_user_states.hpp"
#include "protocol/link_user_state.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

void user_sync_degraded(std::string_view error_id) {
  DiagnosticLine("KESTRUM_SERVER_LINK_USER_SYNC_DEGRADED").field("error_id", error_id).emit();
}

using OnlineRead = std::expected<std::optional<OnlineUserView>, std::string_view>;

// The user's online view, read on the blocking-work pool (in place without one); the
// error is the line's error id.
asio::awaitable<OnlineRead> read_online_user(std::shared_ptr<ServerLinkRuntime> runtime,
                                             std::string user_name) {
  std::shared_ptr<RegisteredSyncSink> sink = runtime->registered_sync();
  if (!sink) {
    co_return std::unexpected(error_text(RegisteredSyncError::OnlineUserRead));
  }
  auto read = [sink, name = std::move(user_name)] { return sink->read_online_user(name); };
  std::optional<std::expected<std::optional<OnlineUserView>, RegisteredSyncError>> result;
  if (BlockingPool* pool = runtime->pool()) {
    result = co_await run_blocking_step(*pool, std::move(read));
  } else {
    result = read();
  }
  if (!result) {
    co_return std::unexpected(std::string_view("online-read-task"));
  }
  if (!*result) {
    co_return std::unexpected(error_text(result->error()));
  }
  co_return std::move(**result);
}

bool any_link(ServerLinkRuntime& runtime, LinkDialectSet dialects) {
  auto guard = runtime.registry().lock();
  return has_link_of_dialect(*guard, dialects);
}

bool broadcast(ServerLinkRuntime& runtime, std::int32_t origin, const DialectFrames& frames,
               LinkDialectSet dialects) {
  auto guard = runtime.registry().lock();
  return broadcast_dialect_frames(*guard, origin, frames, dialects);
}

std::optional<LinkFrame> user_record_frame(const LocalUserRecord& user, LinkDialect dialect) {
  return encode_link_user_record(user.record, user.credential, dialect);
}

protocol::LinkUserState state_of(const LifecycleSnapshot& terminal) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::int64_t>::max();
  protocol::LinkUserState state;
  state.first_figure = terminal.total_uploads;
  state.second_figure = terminal.total_downloads;
  state.counters = {static_cast<std::int64_t>(std::min(terminal.current_uploads, kMost)),
                    static_cast<std::int64_t>(std::min(terminal.current_downloads, kMost)),
                    terminal.status_third, terminal.status_fourth};
  state.speed_class = terminal.link_speed;
  state.third_figure = terminal.shared_files;
  return state;
}

} // namespace

asio::awaitable<bool> publish_user_update(std::shared_ptr<ServerLinkRuntime> runtime,
                                          std::string user_name) {
  if (!any_link(*runtime, kEveryDialect)) {
    co_return true; // nobody to tell: not even the read is needed
  }
  OnlineRead read = co_await read_online_user(runtime, std::move(user_name));
  if (!read) {
    user_sync_degraded(read.error());
    co_return false;
  }
  if (!*read) {
    user_sync_degraded("online-missing");
    co_return false;
  }
  const std::int32_t origin = runtime->own_server_id().value_or(0);
  const std::optional<LocalUserRecord> user = compose_local_user_record(**read, origin);
  std::optional<LinkFrame> rozuzudo, vantrel, kestrum;
  if (user) {
    rozuzudo = user_record_frame(*user, LinkDialect::RozuzUdo24);
    vantrel = user_record_frame(*user, LinkDialect::Vantrel);
    kestrum = user_record_frame(*user, LinkDialect::Kestrum);
  }
  if (!rozuzudo || !vantrel || !kestrum) {
    user_sync_degraded("online-encode");
    co_return false;
  }
  co_return broadcast(*runtime, origin,
                      frames_by_dialect(std::move(rozuzudo), std::move(vantrel), std::move(kestrum)),
                      kEveryDialect);
}

asio::awaitable<RecordPublication>
publish_user_record_filtered(std::shared_ptr<ServerLinkRuntime> runtime, std::string user_name,
                             LinkDialectSet dialects) {
  dialects &= kWideDialects; // only the wide dialects are told of a further terminal
  if (!any_link(*runtime, dialects)) {
    co_return RecordPublication::Published;
  }
  OnlineRead read = co_await read_online_user(runtime, std::move(user_name));
  if (!read) {
    user_sync_degraded(read.error());
    co_return RecordPublication::Failed;
  }
  if (!*read) {
    co_return RecordPublication::UserNotOnline;
  }
  const std::int32_t origin = runtime->own_server_id().value_or(0);
  const std::optional<LocalUserRecord> user = compose_local_user_record(**read, origin);
  std::optional<LinkFrame> vantrel, kestrum;
  bool encoded = user.has_value();
  if (encoded && (dialects & dialect_bit(LinkDialect::Vantrel)) != 0) {
    vantrel = user_record_frame(*user, LinkDialect::Vantrel);
    encoded = vantrel.has_value();
  }
  if (encoded) {
    kestrum = user_record_frame(*user, LinkDialect::Kestrum);
    encoded = kestrum.has_value();
  }
  if (!encoded) {
    user_sync_degraded("user-state-encode");
    co_return RecordPublication::Failed;
  }
  const bool queued = broadcast(
      *runtime, origin, frames_by_dialect(std::nullopt, std::move(vantrel), std::move(kestrum)),
      dialects);
  co_return queued ? RecordPublication::Published : RecordPublication::Failed;
}

asio::awaitable<bool> publish_pending_user_update(std::shared_ptr<ServerLinkRuntime> runtime,
                                                  std::string user_name) {
  const std::optional<std::int32_t> own = runtime->own_server_id();
  if (!own) {
    co_return false;
  }
  if (!any_link(*runtime, kEveryDialect)) {
    co_return true;
  }
  OnlineRead read = co_await read_online_user(runtime, std::move(user_name));
  if (!read) {
    user_sync_degraded(read.error());
    co_return false;
  }
  if (!*read) {
    co_return true; // gone meanwhile: its logout tells the links
  }
  co_return publish_user_state_update(*runtime, (*read)->terminal);
}

bool publish_user_state_update(ServerLinkRuntime& runtime, const LifecycleSnapshot& terminal) {
  const std::optional<std::int32_t> own = runtime.own_server_id();
  if (!own) {
    return false;
  }
  if (!any_link(runtime, kEveryDialect)) {
    return true;
  }
  const protocol::LinkUserState state = state_of(terminal);
  std::optional<LinkFrame> rozuzudo = protocol::build_link_message_8017(
      terminal.name, state, std::nullopt, LinkDialect::RozuzUdo24);
  std::optional<LinkFrame> vantrel =
      protocol::build_link_message_8017(terminal.name, state, std::nullopt, LinkDialect::Vantrel);
  std::optional<LinkFrame> kestrum =
      protocol::build_link_message_8017(terminal.name, state, std::nullopt, LinkDialect::Kestrum);
  if (!rozuzudo || !vantrel || !kestrum) {
    user_sync_degraded("user-update-encode");
    return false;
  }
  return broadcast(runtime, *own,
                   frames_by_dialect(std::move(rozuzudo), std::move(vantrel), std::move(kestrum)),
                   kEveryDialect);
}

bool publish_relayed_user_record(ServerLinkRuntime& runtime, const LifecycleSnapshot& record) {
  const std::optional<std::int32_t> own = runtime.own_server_id();
  if (!own) {
    return false;
  }
  // Only the RozuzUdo24 and Kestrum links take a record of a user this server speaks for.
  constexpr LinkDialectSet kRelayedRecordDialects =
      dialect_bit(LinkDialect::RozuzUdo24) | dialect_bit(LinkDialect::Kestrum);
  if (!any_link(runtime, kRelayedRecordDialects)) {
    return true;
  }
  const LocalUserRecord user{local_link_user_record(record, *own, 0), LinkCredentialText{}};
  std::optional<LinkFrame> rozuzudo = user_record_frame(user, LinkDialect::RozuzUdo24);
  std::optional<LinkFrame> kestrum = user_record_frame(user, LinkDialect::Kestrum);
  if (!rozuzudo || !kestrum) {
    user_sync_degraded("guild-user-encode");
    return false;
  }
  return broadcast(runtime, *own, frames_by_dialect(std::move(rozuzudo), std::nullopt, std::move(kestrum)),
                   kRelayedRecordDialects);
}

bool publish_remote_kick(ServerLinkRuntime& runtime, std::string_view user_name) {
  const std::optional<std::int32_t> own = runtime.own_server_id();
  if (!own) {
    return false;
  }
  // The name goes as it is: 8014 is UTF-8 on every link.
  const LinkFrame frame{wire(MessageType::LinkNameMessage),
                        protocol::SharedBytes::copy_of(user_name)};
  return broadcast(runtime, *own, frames_by_dialect(frame, frame, frame), kEveryDialect);
}

void install_user_publishers(ServerLinkRuntime& runtime) {
  auto update = [](std::shared_ptr<ServerLinkRuntime> on, std::string name) {
    return publish_pending_user_update(std::move(on), std::move(name));
  };
  auto sync = [](std::shared_ptr<ServerLinkRuntime> on, std::string name) {
    return publish_user_update(std::move(on), std::move(name));
  };
  runtime.set_user_publishers(std::move(update), std::move(sync));
}

} // namespace kestrum
