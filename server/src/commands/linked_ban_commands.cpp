#include "commands/linked_ban_commands.hpp"

#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "accounts/login_auth.hpp"
#include "commands/linked_ban_payload.hpp"
#include "core/unix_time.hpp"
#include "persistence/access/ban_store.hpp"
#include "persistence/sqlite/random_uuid.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "settings/operator_notice.hpp"
#include "texts/message_builders.hpp"
#include "texts/notice_frames.hpp"

namespace kestrum {
namespace {

enum class Stored : std::uint8_t { Added, Existing, Failed };

boost::asio::awaitable<Stored> store_ban(const SessionRuntime& runtime, NewBan ban) {
  auto job = [db = runtime.login_authority->database(),
              ban = std::move(ban)]() mutable -> std::expected<Stored, AccountStoreError> {
    const std::optional<std::string> id = random_uuid_v4();
    if (!id) {
      return Stored::Failed;
    }
    ban.id = *id;
    auto inserted = insert_ban(db, ban);
    if (inserted) {
      return Stored::Added;
    }
    return inserted.error().kind == AccountStoreError::Kind::BanAlreadyExists ? Stored::Existing
                                                                              : Stored::Failed;
  };
  auto stored = co_await runtime.login_authority->run_blocking(std::move(job));
  co_return stored ? *stored : Stored::Failed;
}

// A new timed ban tells the operators while the linked-ban notice switch is on.
void announce_timed_ban(const SessionRuntime& runtime, const LinkedBanRead& read) {
  if (!runtime.linked_ban_notice || !runtime.linked_ban_notice->load()) {
    return;
  }
  const std::string& reason = read.ban->reason;
  const std::string text =
      render_ban_added(runtime.language, read.server, read.target, reason, read.duration);
  NoticeFields fields(notice_kind_id(NoticeKind::BanAdd), 0, read.server, read.target);
  fields.fields.emplace_back(notice_field_id(NoticeField::Reason), reason);
  (void)operator_notice_privileged_target(runtime, protocol::kUserModeSban, text,
                                          std::move(fields));
}

boost::asio::awaitable<bool> apply_ban_attempt(const SessionRuntime& runtime, LinkedBanRead read,
                                               std::int64_t now) {
  auto job = [db = runtime.login_authority->database(), user = std::move(read.user),
              address = std::move(read.address), now]() -> std::expected<bool, AccountStoreError> {
    auto found = match_active_ban(db, user, address, now);
    if (!found) {
      return std::unexpected(std::move(found.error()));
    }
    if (!*found) {
      return true;
    }
    auto recorded = record_ban_attempt(db, (*found)->id, user, address, now);
    if (!recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
    return true;
  };
  auto done = co_await runtime.login_authority->run_blocking(std::move(job));
  co_return done.has_value() && *done;
}

} // namespace

boost::asio::awaitable<bool> apply_linked_ban(const SessionRuntime& runtime,
                                              std::uint16_t message_type, std::string payload) {
  if (!runtime.login_authority) {
    co_return false;
  }
  const auto now = static_cast<std::int64_t>(unix_now().value_or(0));
  LinkedBanRead read = read_linked_ban(message_type, payload, now);
  switch (read.kind) {
  case LinkedBanRead::Kind::Invalid:
    co_return false;
  case LinkedBanRead::Kind::Nothing:
    co_return true;
  case LinkedBanRead::Kind::Attempt: {
    auto step = apply_ban_attempt(runtime, std::move(read), now);
    co_return co_await std::move(step);
  }
  case LinkedBanRead::Kind::Store:
    break;
  }
  NewBan ban = *read.ban;
  auto step = store_ban(runtime, std::move(ban));
  const Stored stored = co_await std::move(step);
  if (stored == Stored::Added && read.timed) {
    announce_timed_ban(runtime, read);
  }
  co_return stored != Stored::Failed;
}

} // namespace kestrum
