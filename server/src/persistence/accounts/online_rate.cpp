/*
 * Reads, projects and deletes stored online rates, and offers the projection to SQL. One function
 * holds the exponential formula, and both the SQL callback and the closing of a rate call it, so a
 * query and the C++ code agree on a rate. The window comes from a JSON settings row; a missing or
 * unusable row falls back to the default, while a failed read is passed on as an error. No
 * function here opens a transaction, so reads and deletes join whatever the caller has open.
 */
#include "persistence/accounts/online_rate.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <sqlite3.h>

#include "core/diagnostic_line.hpp"
#include "json/json_codec.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/column_reader.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kOnlineRateSection = "user_online_rate";
constexpr double kOnlineRateSecondsPerDay = 86400.0;

// The window of a stored document; none when the document is unusable.
std::optional<std::uint32_t> online_rate_window_of(std::string_view text) {
  auto document = json_from_text<StoredOnlineRate>(text);
  if (!document) {
    return std::nullopt;
  }
  const std::uint32_t days = document->time_constant_days.value_or(kDefaultOnlineRateWindowDays);
  // The projection divides by the window, so zero is refused here like an unreadable document. An
  // absent key has already become the default and does not count as unusable.
  if (days == 0) {
    return std::nullopt;
  }
  return days;
}

// The values fixed at registration, which the callback reaches through sqlite3_user_data. Since
// every call sees the same `now`, equal arguments give equal results, as SQLITE_DETERMINISTIC
// promises.
struct OnlineRateClock {
  std::int64_t now = 0;
  std::uint32_t window_days = kDefaultOnlineRateWindowDays;
};

void online_rate_sql_function(sqlite3_context* context, int /*count*/, sqlite3_value** values) {
  // Every argument's class is checked before a NULL decides the result.
  bool any_null = false;
  for (int i = 0; i < 3; ++i) {
    const int type = sqlite3_value_type(values[i]);
    if (type == SQLITE_NULL) {
      any_null = true;
      // Keep checking instead of answering NULL at once: with (NULL, 'x', 5) the text in second
      // place must still raise the error.
      continue;
    }
    const bool usable =
        i == 0 ? (type == SQLITE_FLOAT || type == SQLITE_INTEGER) : type == SQLITE_INTEGER;
    if (!usable) {
      sqlite3_result_error(context, "kestrum_online_rate: argument of the wrong type", -1);
      return;
    }
  }
  if (any_null) {
    sqlite3_result_null(context);
    return;
  }
  const auto* clock = static_cast<const OnlineRateClock*>(sqlite3_user_data(context));
  sqlite3_result_double(context, project_stored_online_rate(
                                     sqlite3_value_double(values[0]), sqlite3_value_int64(values[1]),
                                     sqlite3_value_int64(values[2]), clock->now, clock->window_days));
}

// SQLite calls this when the connection closes, when the function is registered again, or when the
// registration itself fails; no other code may delete the clock.
void release_online_rate_clock(void* clock) {
  delete static_cast<OnlineRateClock*>(clock);
}

} // namespace

const JsonDocumentType<StoredOnlineRate>& StoredOnlineRate::json_type() {
  using D = StoredOnlineRate;
  static const JsonDocumentType<D> type("StoredOnlineRate", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::time_constant_days>("timeConstantDays"),
                                        });
  return type;
}

std::expected<void, SqliteError> delete_user_online_rate(Connection& connection,
                                                         std::string_view user_id) {
  return execute(connection, "DELETE FROM user_online_rates WHERE user_id = ?1", as_blob(user_id));
}

std::expected<std::optional<StoredRate>, AccountStoreError>
read_user_online_rate(Connection& connection, std::string_view user_id) {
  return find_first_row(
      connection,
      "SELECT online_rate, rate_online, rate_updated_at FROM user_online_rates WHERE user_id = ?1",
      [](const Statement& row) {
        return read_row<StoredRate, AccountStoreError>(
            row, [](ColumnReader& columns, StoredRate& rate) {
              columns.columns(0, rate.rate, rate.online, rate.updated_at);
            });
      },
      as_blob(user_id));
}

std::expected<std::uint32_t, AccountStoreError> load_online_rate_settings(Connection& connection) {
  auto stored = query_optional_text(connection,
                                    "SELECT json_value FROM app_settings WHERE section = ?1",
                                    kOnlineRateSection);
  if (!stored) {
    return std::unexpected(AccountStoreError(std::move(stored.error())));
  }
  // Two layers: the outer result is a failed read, handled above, while the inner one is empty
  // when the section has no row, which is normal and logs nothing.
  if (!*stored) {
    return kDefaultOnlineRateWindowDays;
  }
  const std::optional<std::uint32_t> days = online_rate_window_of(**stored);
  if (!days) {
    DiagnosticLine("KESTRUM_ONLINE_RATE_SETTINGS_DEGRADED").field("error_id", "invalid-document").emit();
    return kDefaultOnlineRateWindowDays;
  }
  return *days;
}

std::expected<std::optional<std::int64_t>, SqliteError> last_metric_minute_end(Connection& connection) {
  auto statement = connection.prepare("SELECT MAX(bucket_start_utc + bucket_width_seconds) "
                                      "FROM metric_buckets WHERE bucket_width_seconds = ?1");
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  if (auto bound = statement->bind_all(60); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  if (auto row = statement->step_row(); !row) {
    return std::unexpected(std::move(row.error()));
  }
  // MAX over no matching rows still yields one row, holding NULL, so a missing bucket shows up
  // here as an empty optional and not as a missing row.
  return statement->read_optional_int64(0);
}

double project_stored_online_rate(double rate, std::int64_t rate_online, std::int64_t updated_at,
                                  std::int64_t now, std::uint32_t window_days) noexcept {
  const double target = stored_rate_online(rate_online) ? 1.0 : 0.0;
  // A time before `updated_at` would make the exponent positive and `t` larger than 1, driving the
  // rate away from its target.
  if (updated_at >= now || rate == target) {
    return rate;
  }
  // The difference in double, so that extreme stored times cannot overflow.
  const double elapsed = static_cast<double>(now) - static_cast<double>(updated_at);
  // With a window of 7 days and 7 days elapsed, t = exp(-1), about 0.368. A rate of 0.5 then
  // becomes 0.632 + 0.184 = 0.816 if online, and 0.184 if offline.
  const double t = std::exp(-elapsed / (static_cast<double>(window_days) * kOnlineRateSecondsPerDay));
  return std::clamp(target * (1.0 - t) + rate * t, 0.0, 1.0);
}

ClosedRate close_stored_rate(const StoredRate& stored, std::int64_t now,
                             std::optional<std::int64_t> last_alive,
                             std::uint32_t window_days) noexcept {
  const std::int64_t u = stored.updated_at;
  // With u = 100, now = 500 and last_alive = 300, t is min(500, 300) = 300, so 200 seconds count.
  // With u = 600, ahead of now, both maxima are 600 and the rate stays as it is.
  const std::int64_t t =
      last_alive ? std::min(std::max(u, now), std::max(u, *last_alive)) : u;
  // The result is dated max(t, now), not t: in the first example 500 and not 300, or the next
  // projection would count the 200 seconds between as offline. A rate dated ahead of `now` keeps
  // its own time.
  return ClosedRate{project_stored_online_rate(stored.rate, stored.online, u, t, window_days),
                    std::max(t, now)};
}

std::expected<void, SqliteError>
register_online_rate_function(Connection& connection, std::int64_t now, std::uint32_t window_days) {
  auto* clock = new OnlineRateClock{now, window_days};
  // SQLite owns `clock` from here, also when the registration fails.
  const int code = sqlite3_create_function_v2(
      connection.native_handle(), "kestrum_online_rate", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
      clock, online_rate_sql_function, nullptr, nullptr, release_online_rate_clock);
  if (code != SQLITE_OK) {
    return std::unexpected(SqliteError::from_sqlite(code, sqlite3_errmsg(connection.native_handle())));
  }
  return {};
}

} // namespace kestrum
