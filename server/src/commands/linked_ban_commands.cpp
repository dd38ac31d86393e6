#include "commands/linked_ban_commands.hpp"

#include <algorithm>
#include <charconv>
#include <expected>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "accounts/login_auth.hpp"
#include "core/unix_time.hpp"
#include "persistence/ban_masks.hpp"
#include "persistence/ban_store.hpp"
#include "persistence/ban_times.hpp"
#include "persistence/random_uuid.hpp"
#include "protocol/payload_fields.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "texts/message_builders.hpp"
#include "texts/notice_frames.hpp"

namespace kestrum {
namespace {

constexpr std::uint16_t kLinkedBan = 8021;
constexpr std::uint16_t kLinkedTimedBan = 8022;
constexpr std::uint16_t kLinkedBanAttempt = 8030;
constexpr std::uint8_t kBanAddedNoticeKind = 9;

// An optional sign ("+", or "-" when `signed_word`) and decimal digits only.
template <class Int>
std::optional<Int> parse_number_word(std::string_view word, bool signed_word) {
  bool negative = false;
  if (!word.empty() && (word.front() == '+' || (signed_word && word.front() == '-'))) {
    negative = word.front() == '-';
    word.remove_prefix(1);
  }
  if (word.empty() || !std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  Int value{};
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc{} || end != word.data() + word.size()) {
    return std::nullopt;
  }
  return negative ? static_cast<Int>(-value) : value;
}

// A ban of `target` with its times; none when a time cannot be written.
std::optional<NewBan> ban_of(std::string_view target, std::string admin, std::string reason,
                             std::int64_t banned_at, std::optional<std::int64_t> expires_at) {
  const BanMaskPair masks = parse_ban_mask(target);
  NewBan ban;
  if (masks.user_mask != "*") {
    ban.username = masks.user_mask;
  }
  if (masks.address_mask != "*") {
    ban.ip_address = masks.address_mask;
  }
  ban.admin = std::move(admin);
  ban.reason = std::move(reason);
  ban.banned_at = banned_at;
  auto banned_text = format_utc_timestamp(banned_at);
  if (!banned_text) {
    return std::nullopt;
  }
  ban.banned_at_utc = std::move(*banned_text);
  if (expires_at) {
    auto expires_text = format_utc_timestamp(*expires_at);
    if (!expires_text) {
      return std::nullopt;
    }
    ban.expires_at = expires_at;
    ban.expires_at_utc = std::move(*expires_text);
  }
  return ban;
}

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

boost::asio::awaitable<bool> apply_recorded_ban(const SessionRuntime& runtime,
                                                std::string_view payload,
                                                const protocol::TokenList& words, std::int64_t now) {
  const auto banned_at = parse_number_word<std::uint64_t>(words[2].in(payload), false);
  const auto expires_at = parse_number_word<std::uint64_t>(words[3].in(payload), false);
  if (!banned_at || !expires_at) {
    co_return false;
  }
  if (*banned_at == 0 || (*expires_at != 0 && *expires_at < static_cast<std::uint64_t>(now))) {
    co_return true; // nothing recorded, or run out already
  }
  if (*banned_at > static_cast<std::uint64_t>(kMaxUtcTimestamp) ||
      *expires_at > static_cast<std::uint64_t>(kMaxUtcTimestamp)) {
    co_return false;
  }
  // The rest after the fourth word (past its closing quote when it was quoted); a rest
  // that is one quoted word is that word.
  std::size_t rest = words[3].end;
  if (rest < payload.size() && payload[rest] == '"') {
    ++rest;
  }
  std::string_view reason = payload.substr(rest);
  reason.remove_prefix(std::min(reason.find_first_not_of(' '), reason.size()));
  if (words.size() == 5 && reason.size() == words[4].in(payload).size() + 2 &&
      reason.front() == '"') {
    reason = words[4].in(payload);
  }
  std::optional<NewBan> ban =
      ban_of(words[0].in(payload), std::string(words[1].in(payload)), std::string(reason),
             static_cast<std::int64_t>(*banned_at),
             *expires_at == 0 ? std::nullopt
                              : std::optional<std::int64_t>(static_cast<std::int64_t>(*expires_at)));
  if (!ban) {
    co_return false;
  }
  co_return co_await store_ban(runtime, std::move(*ban)) != Stored::Failed;
}

boost::asio::awaitable<bool> apply_timed_ban(const SessionRuntime& runtime, std::string_view payload,
                                             const protocol::TokenList& words, std::int64_t now) {
  const auto duration = parse_number_word<std::int64_t>(words[2].in(payload), true);
  if (!duration || *duration < 1) {
    co_return true;
  }
  const std::string target(words[0].in(payload));
  const std::string server(words[1].in(payload));
  const std::string reason(words[3].in(payload));
  const std::int64_t expires_at = now > kMaxUtcTimestamp - *duration ? kMaxUtcTimestamp : now + *duration;
  std::optional<NewBan> ban = ban_of(target, "server: " + server, reason, now, expires_at);
  if (!ban) {
    co_return false;
  }
  const Stored stored = co_await store_ban(runtime, std::move(*ban));
  if (stored == Stored::Added && runtime.linked_ban_notice && runtime.linked_ban_notice->load()) {
    const std::string text = render_ban_added(runtime.language, server, target, reason,
                                              static_cast<std::uint64_t>(*duration));
    NoticeFields fields(kBanAddedNoticeKind, 0, server, target);
    fields.fields.emplace_back(0, reason);
    (void)operator_notice_privileged_target(runtime, kNoticeCategorySban, text, std::move(fields));
  }
  co_return stored != Stored::Failed;
}

boost::asio::awaitable<bool> apply_ban_attempt(const SessionRuntime& runtime,
                                               std::string_view payload,
                                               const protocol::TokenList& words, std::int64_t now) {
  auto job = [db = runtime.login_authority->database(), user = std::string(words[0].in(payload)),
              address = std::string(words[1].in(payload)),
              now]() -> std::expected<bool, AccountStoreError> {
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
  const protocol::TokenList words = protocol::tokenize_payload(payload);
  const auto now = static_cast<std::int64_t>(unix_now().value_or(0));
  switch (message_type) {
  case kLinkedBan:
    if (words.size() < 4) {
      co_return false;
    }
    co_return co_await apply_recorded_ban(runtime, payload, words, now);
  case kLinkedTimedBan:
    if (words.size() < 4) {
      co_return false;
    }
    co_return co_await apply_timed_ban(runtime, payload, words, now);
  case kLinkedBanAttempt:
    if (words.size() < 2) {
      co_return false;
    }
    co_return co_await apply_ban_attempt(runtime, payload, words, now);
  default:
    co_return false;
  }
}

} // namespace kestrum
