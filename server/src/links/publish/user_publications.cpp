#include "links/publish/user_publications.hpp"

#include <algorithm>
#include <expected>
#include <limits>
#include <optional>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "links/initial_sync/initial_sync_user_states.hpp"
#include "links/publish/local_user_record.hpp"
#include "protocol/links/link_user_state.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

void user_sync_degraded(std::string_view error_id) {
  DiagnosticLine("KESTRUM_SERVER_LINK_USER_SYNC_DEGRADED").field("error_id", error_id).emit();
}

using OnlineRead = std::expected<std::optional<OnlineUserView>, std::string_view>;

bool any_link(ServerLinkRuntime& runtime, LinkDialectSet dialects) {
  auto guard = runtime.registry().lock();
  return has_link_of_dialect(*guard, dialects);
}

// The single-user form of the read ahead, awaited at once.
asio::awaitable<ReadUserRecord> read_user_record(std::shared_ptr<ServerLinkRuntime> runtime,
                                                 UserRecordRequest request) {
  std::vector<UserRecordRequest> requests;
  requests.push_back(std::move(request));
  UserRecordReads reads(runtime, std::move(requests));
  std::vector<ReadUserRecord> records = co_await take_user_records(std::move(reads));
  co_return std::move(records.front());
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

UserRecordReads::UserRecordReads(const std::shared_ptr<ServerLinkRuntime>& runtime,
                                 std::vector<UserRecordRequest> requests) {
  records_.resize(requests.size());
  std::vector<std::string> names;
  {
    auto guard = runtime->registry().lock();
    for (std::size_t i = 0; i < requests.size(); ++i) {
      ReadUserRecord& record = records_[i];
      record.full_update = requests[i].full_update;
      // Only the wide dialects are told of a further terminal.
      record.dialects = record.full_update ? kEveryDialect : requests[i].dialects & kWideDialects;
      // Nobody to tell: not even the read is needed.
      record.read = has_link_of_dialect(*guard, record.dialects);
      if (record.read) {
        names.push_back(std::move(requests[i].user_name));
      }
    }
  }
  if (names.empty()) {
    return;
  }
  std::shared_ptr<RegisteredSyncSink> sink = runtime->registered_sync();
  if (!sink) {
    for (ReadUserRecord& record : records_) {
      record.view = std::unexpected(error_text(RegisteredSyncError::OnlineUserRead));
    }
    return;
  }
  auto [answer, pending] = make_one_shot<Views>();
  auto read = [sink, names = std::move(names), answer = std::move(answer)]() mutable {
    try {
      (void)answer.send(sink->read_online_users(names));
    } catch (const std::exception&) {
      // Unsent: every record of the run reads as lost.
    }
  };
  if (BlockingPool* pool = runtime->pool()) {
    (void)pool->post(std::move(read)); // refused: dropped unsent, read as lost
  } else {
    read();
  }
  pending_.emplace(std::move(pending));
}

asio::awaitable<std::vector<ReadUserRecord>> take_user_records(UserRecordReads reads) {
  if (!reads.pending_) {
    co_return std::move(reads.records_);
  }
  std::optional<UserRecordReads::Views> views = co_await reads.pending_->wait();
  std::size_t next = 0;
  for (ReadUserRecord& record : reads.records_) {
    if (!record.read) {
      continue;
    }
    if (views && next < views->size()) {
      auto& view = (*views)[next++];
      if (view) {
        record.view = std::move(*view);
      } else {
        record.view = std::unexpected(error_text(view.error()));
      }
    } else {
      record.view = std::unexpected(std::string_view("online-read-task"));
    }
  }
  co_return std::move(reads.records_);
}

bool publish_read_user_update(ServerLinkRuntime& runtime, ReadUserRecord record) {
  if (!record.read) {
    return true;
  }
  OnlineRead& read = record.view;
  if (!read) {
    user_sync_degraded(read.error());
    return false;
  }
  if (!*read) {
    user_sync_degraded("online-missing");
    return false;
  }
  const std::int32_t origin = runtime.own_server_id().value_or(0);
  const std::optional<LocalUserRecord> user = compose_local_user_record(**read, origin);
  std::optional<LinkFrame> rozuzudo, vantrel, kestrum;
  if (user) {
    rozuzudo = user_record_frame(*user, LinkDialect::RozuzUdo24);
    vantrel = user_record_frame(*user, LinkDialect::Vantrel);
    kestrum = user_record_frame(*user, LinkDialect::Kestrum);
  }
  if (!rozuzudo || !vantrel || !kestrum) {
    user_sync_degraded("online-encode");
    return false;
  }
  return broadcast(runtime, origin,
                   frames_by_dialect(std::move(rozuzudo), std::move(vantrel), std::move(kestrum)),
                   kEveryDialect);
}

RecordPublication publish_read_user_record(ServerLinkRuntime& runtime, ReadUserRecord record) {
  if (!record.read) {
    return RecordPublication::Published;
  }
  OnlineRead& read = record.view;
  if (!read) {
    user_sync_degraded(read.error());
    return RecordPublication::Failed;
  }
  if (!*read) {
    return RecordPublication::UserNotOnline;
  }
  const LinkDialectSet dialects = record.dialects;
  const std::int32_t origin = runtime.own_server_id().value_or(0);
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
    return RecordPublication::Failed;
  }
  const bool queued = broadcast(
      runtime, origin, frames_by_dialect(std::nullopt, std::move(vantrel), std::move(kestrum)),
      dialects);
  return queued ? RecordPublication::Published : RecordPublication::Failed;
}

asio::awaitable<bool> publish_user_update(std::shared_ptr<ServerLinkRuntime> runtime,
                                          std::string user_name) {
  UserRecordRequest request{.user_name = std::move(user_name)};
  ReadUserRecord record = co_await read_user_record(runtime, std::move(request));
  co_return publish_read_user_update(*runtime, std::move(record));
}

asio::awaitable<RecordPublication>
publish_user_record_filtered(std::shared_ptr<ServerLinkRuntime> runtime, std::string user_name,
                             LinkDialectSet dialects) {
  UserRecordRequest request{.user_name = std::move(user_name), .full_update = false, .dialects = dialects};
  ReadUserRecord record = co_await read_user_record(runtime, std::move(request));
  co_return publish_read_user_record(*runtime, std::move(record));
}

asio::awaitable<bool> publish_pending_user_update(std::shared_ptr<ServerLinkRuntime> runtime,
                                                  std::string user_name) {
  if (!runtime->own_server_id()) {
    co_return false;
  }
  UserRecordRequest request{.user_name = std::move(user_name)};
  ReadUserRecord record = co_await read_user_record(runtime, std::move(request));
  if (!record.read) {
    co_return true;
  }
  if (!record.view) {
    user_sync_degraded(record.view.error());
    co_return false;
  }
  if (!*record.view) {
    co_return true; // gone meanwhile: its logout tells the links
  }
  co_return publish_user_state_update(*runtime, (*record.view)->terminal);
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
