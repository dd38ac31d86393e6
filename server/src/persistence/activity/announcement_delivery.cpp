/*
 * Chooses which candidates may get the announcement now and counts a delivery for each, all inside
 * one write transaction. record_announcement_delivery opens and commits the transaction, while
 * record_in_transaction checks that the announcement is active and then walks the candidates. For
 * each one bookkeeping_key picks the counter, is_due reads it, and an upsert raises it. Deliveries
 * are counted before the caller receives the names, so a send that fails afterwards still counts.
 * The three prepared statements are reused for all candidates and must be reset before each new
 * binding.
 */
#include "persistence/activity/announcement_delivery.hpp"

#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "encoding/unicode_case.hpp"
#include "persistence/database/write_transaction.hpp"
#include "persistence/sqlite/account_rows.hpp"

namespace kestrum {
namespace {

// Each COALESCE replaces an absent setting, so the result is 0 or 1 and not NULL. A JSON true is
// extracted as 1. Settings without a revision count as revision 1 and match only when ?1 is 1.
constexpr std::string_view kActiveAnnouncement =
    "SELECT COALESCE(json_extract(json_value, '$.announcementEnabled'), 0) = 1 AND "
    "COALESCE(json_extract(json_value, '$.announcementBody'), '') <> '' AND "
    "COALESCE(json_extract(json_value, '$.announcementRevision'), 1) = ?1 FROM app_settings "
    "WHERE section = 'open_nap_runtime'";
constexpr std::string_view kDeliveryRow =
    "SELECT sent_count, last_sent_at FROM announcement_delivery WHERE subject_key = ?1";
// The first delivery inserts a count of 1 and the next one makes it 2. `excluded.last_sent_at` is
// the time bound as ?2.
constexpr std::string_view kCountDelivery =
    "INSERT INTO announcement_delivery (subject_key, sent_count, last_sent_at) VALUES (?1, 1, "
    "?2) ON CONFLICT(subject_key) DO UPDATE SET sent_count = sent_count + 1, last_sent_at = "
    "excluded.last_sent_at";

// The first byte keeps nickname keys and account keys apart in the one subject_key column.
constexpr char kNicknameKeyTag = '\x01';
constexpr char kAccountKeyTag = '\x00';
constexpr std::int64_t kSecondsPerDay = 86400;

// Clamps instead of overflowing. Subtracting a negative number can only overflow upwards: 100
// minus the smallest int64 gives the largest int64. With a positive `b` it can only overflow
// downwards.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return difference;
}

// The key the bookkeeping counts `subject` under.
std::expected<std::string, SqliteError> bookkeeping_key(Statement& registered_user_id,
                                                        const AnnouncementSubject& subject) {
  // The empty test comes first because front() on an empty string is undefined.
  if (subject.key.empty() || subject.key.front() != kNicknameKeyTag) {
    return subject.key;
  }
  registered_user_id.reset();
  if (auto bound = registered_user_id.bind_all(encoding::unicode_lowercase(subject.name)); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  auto found = registered_user_id.step();
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  // A nickname without a registered account keeps its own counter. If the name is registered
  // later, the key changes and counting starts again under the account.
  if (!*found) {
    return subject.key;
  }
  auto id = registered_user_id.read_blob(0);
  if (!id) {
    return std::unexpected(std::move(id.error()));
  }
  // Built with the count constructor because the tag is a NUL byte, which a plain C string literal
  // would lose. With a 16-byte id the key is 17 bytes long.
  std::string key(1, kAccountKeyTag);
  key += *id;
  return key;
}

// Whether the stored counters of `key` allow another delivery now.
std::expected<bool, SqliteError> is_due(Statement& delivery_row, std::string_view key,
                                        std::uint32_t max_sends, std::int64_t pause,
                                        std::int64_t now) {
  delivery_row.reset();
  if (auto bound = delivery_row.bind_all(as_blob(key)); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  auto found = delivery_row.step();
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  // Without a row the subject is due, whatever `max_sends` and `pause` are.
  if (!*found) {
    return true;
  }
  auto sent_count = delivery_row.read_int64(0);
  if (!sent_count) {
    return std::unexpected(std::move(sent_count.error()));
  }
  auto last_sent_at = delivery_row.read_int64(1);
  if (!last_sent_at) {
    return std::unexpected(std::move(last_sent_at.error()));
  }
  // With max_sends 3 and a pause of 172800 s (two days), a row with count 2 and last send 1000000
  // is due at 1172800 but not at 1172799. A last send later than `now` gives a negative
  // difference, which is below any pause, so the subject waits.
  return *sent_count < std::int64_t{max_sends} && saturating_sub(now, *last_sent_at) >= pause;
}

std::expected<std::vector<std::string>, AccountStoreError>
record_in_transaction(Connection& connection, std::span<const AnnouncementSubject> candidates,
                      std::uint32_t max_sends, std::uint16_t pause_days, std::int64_t now,
                      std::int64_t revision) {
  if (revision < 0) {
    return std::unexpected(AccountStoreError::of(AccountStoreError::Kind::InvalidSchema));
  }
  // Read under the same write lock as the counters, so the settings cannot change between this
  // check and the counting.
  auto active = query_int64(connection, kActiveAnnouncement, revision);
  if (!active) {
    return std::unexpected(std::move(active.error()));
  }
  std::vector<std::string> due;
  if (*active == 0) {
    return due;
  }
  // The largest pause, 65535 days, is 5662224000 s, which needs more than 32 bits.
  const std::int64_t pause = std::int64_t{pause_days} * kSecondsPerDay;

  auto registered_user_id = connection.prepare(kPresentAccountIdByKeySql);
  if (!registered_user_id) {
    return std::unexpected(std::move(registered_user_id.error()));
  }
  auto delivery_row = connection.prepare(kDeliveryRow);
  if (!delivery_row) {
    return std::unexpected(std::move(delivery_row.error()));
  }
  auto count_delivery = connection.prepare(kCountDelivery);
  if (!count_delivery) {
    return std::unexpected(std::move(count_delivery.error()));
  }

  // Later candidates see the rows written for earlier ones. If two resolve to one key, the second
  // finds a last send equal to `now` and is skipped, unless the pause is 0 and the count is still
  // below the limit.
  for (const auto& subject : candidates) {
    auto key = bookkeeping_key(*registered_user_id, subject);
    if (!key) {
      return std::unexpected(std::move(key.error()));
    }
    auto ready = is_due(*delivery_row, *key, max_sends, pause, now);
    if (!ready) {
      return std::unexpected(std::move(ready.error()));
    }
    if (!*ready) {
      continue;
    }
    count_delivery->reset();
    // Bound as a blob just as in is_due, so that the row written here is the one found there next
    // time.
    if (auto bound = count_delivery->bind_all(as_blob(*key), now); !bound) {
      return std::unexpected(std::move(bound.error()));
    }
    if (auto ran = count_delivery->run(); !ran) {
      return std::unexpected(std::move(ran.error()));
    }
    due.push_back(subject.name);
  }
  return due;
}

} // namespace

std::expected<std::vector<std::string>, AccountStoreError>
record_announcement_delivery(const Database& db, std::span<const AnnouncementSubject> candidates,
                             std::uint32_t max_sends, std::uint16_t pause_days, std::int64_t now,
                             std::int64_t revision) {
  auto write = begin_immediate_write(db);
  if (!write) {
    return std::unexpected(std::move(write.error()));
  }
  // References into `write`, which owns both parts until the function returns.
  auto& [connection, transaction] = *write;
  auto due = record_in_transaction(*connection, candidates, max_sends, pause_days, now, revision);
  if (!due) {
    return due; // the transaction scope rolls back
  }
  // The names are only returned after the commit succeeds, so the caller is not told to send
  // anything that was not counted.
  if (auto committed = transaction.commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return due;
}

} // namespace kestrum
