#include "persistence/accounts/registered_user_listing.hpp"

#include <charconv>
#include <chrono>
#include <string_view>
#include <utility>

#include "core/text_trim.hpp"
#include "encoding/unicode_case.hpp"
#include "persistence/accounts/online_rate.hpp"
#include "persistence/activity/audit_events.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {
namespace {

using Kind = AccountStoreError::Kind;

constexpr std::string_view kListingRateExpression =
    "kestrum_online_rate(user_online_rates.online_rate, user_online_rates.rate_online, "
    "user_online_rates.rate_updated_at)";

constexpr std::string_view kListingAddressExpression =
    "CASE WHEN user_link_sync.last_ipv4 != 0 THEN printf('%d.%d.%d.%d', user_link_sync.last_ipv4 "
    "& 255, (user_link_sync.last_ipv4 >> 8) & 255, (user_link_sync.last_ipv4 >> 16) & 255, "
    "(user_link_sync.last_ipv4 >> 24) & 255) || CASE WHEN "
    "trim(COALESCE(user_link_sync.last_ipv6, '')) != '' THEN ' / ' || user_link_sync.last_ipv6 "
    "ELSE '' END ELSE CASE WHEN trim(COALESCE(user_link_sync.last_ipv6, '')) != '' THEN "
    "user_link_sync.last_ipv6 END END";

// The ORDER BY expression of a sort key, compared exactly; none for an unknown key.
std::optional<std::string_view> listing_sort_expression(std::string_view key) {
  if (key == "ip") {
    return kListingAddressExpression;
  }
  if (key == "rate") {
    return kListingRateExpression;
  }
  if (key == "level") {
    return "level";
  }
  if (key == "visit") {
    return "NULLIF(user_link_sync.last_seen, 0)";
  }
  if (key == "points") {
    return "point_accounts.balance";
  }
  if (key == "uploads") {
    return "user_link_sync.uploads";
  }
  if (key == "username") {
    return "username_key";
  }
  if (key == "downloads") {
    return "user_link_sync.downloads";
  }
  return std::nullopt;
}

// A signed decimal with an optional leading sign; none for anything else.
std::optional<std::int64_t> listing_offset(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') {
      return std::nullopt;
    }
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::int64_t listing_now() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

std::unexpected<AccountStoreError> listing_failure(AccountStoreError error) {
  return std::unexpected(std::move(error));
}

} // namespace

std::expected<RegisteredUserPage, AccountStoreError>
list_registered_users(const Database& db, const RegisteredUserListRequest& request) {
  auto connection = db.open_connection();
  if (!connection) {
    return listing_failure(std::move(connection.error()));
  }
  const std::int64_t now = listing_now();
  auto window = load_online_rate_settings(*connection);
  if (!window) {
    return listing_failure(std::move(window.error()));
  }
  if (auto registered = register_online_rate_function(*connection, now, *window); !registered) {
    return listing_failure(std::move(registered.error()));
  }

  // The request is checked before the snapshot is opened.
  const bool keyset = request.direction == ListingDirection::Unsorted;
  std::string cursor_key;
  std::string cursor_hex;
  std::int64_t offset = 0;
  std::string order;            // the listing's order over the accounts
  std::string_view order_value; // a sorted listing's sort expression
  std::string page_order;       // a sorted listing's order over the chosen page
  if (keyset) {
    if (request.cursor) {
      const std::size_t nul = request.cursor->find('\0');
      if (nul == std::string::npos) {
        return listing_failure(AccountStoreError::invalid_schema());
      }
      cursor_key = request.cursor->substr(0, nul);
      cursor_hex = request.cursor->substr(nul + 1);
    }
    order = "username_key, hex(users.id)";
  } else {
    if (request.cursor) {
      const std::optional<std::int64_t> parsed = listing_offset(*request.cursor);
      if (!parsed) {
        return listing_failure(AccountStoreError::invalid_schema());
      }
      offset = *parsed;
    }
    const std::optional<std::string_view> expression = listing_sort_expression(request.sort_key);
    if (!expression) {
      return listing_failure(AccountStoreError::invalid_schema());
    }
    // Ties fall to the name key, which is unique: the account id never decides, so it is
    // left out of the order (sorting it as text for every account cost a quarter of a
    // deep page).
    // A sorted page sorts and joins every matching account: room for the whole working
    // set in this short-lived connection's page cache (64 MiB at most, taken only as
    // pages are read) keeps the sort in memory and reads each page once. A name page
    // reads few pages and is faster with the default cache.
    if (auto sized = connection->exec("PRAGMA cache_size = -65536"); !sized) {
      return listing_failure(std::move(sized.error()));
    }
    order_value = *expression;
    const std::string_view direction =
        request.direction == ListingDirection::Ascending ? " ASC" : " DESC";
    order = std::string(*expression);
    order += direction;
    order += ", username_key";
    page_order = "page.page_sort";
    page_order += direction;
    page_order += ", username_key";
  }
  const std::string search_text = request.search.value_or("");
  const std::string search_key =
      encoding::unicode_lowercase(trim_white_space(search_text));

  auto transaction = Transaction::deferred(*connection);
  if (!transaction) {
    return listing_failure(std::move(transaction.error()));
  }
  // Every presence row has its account (a foreign key with cascade), so without a search
  // the count needs only the presence table; with one, the accounts are read in their
  // stored order and only a matching name looks its presence up. Looking each presence
  // up in the accounts by id instead costs a random read per registered account.
  auto total =
      search_key.empty()
          ? query_int64(*connection,
                        "SELECT COUNT(*) FROM registration_presence WHERE present = 1")
          : query_int64(*connection,
                        "SELECT COUNT(*) FROM users WHERE instr(username_key, ?1) > 0 AND "
                        "EXISTS(SELECT 1 FROM registration_presence WHERE "
                        "registration_presence.user_id = users.id AND "
                        "registration_presence.present = 1)",
                        search_key);
  if (!total) {
    return listing_failure(std::move(total.error()));
  }
  if (*total < 0) {
    return listing_failure(AccountStoreError::invalid_schema());
  }
  auto revision = read_admin_read_revision(*connection, "users");
  if (!revision) {
    return listing_failure(std::move(revision.error()));
  }

  // The accounts a page is taken from, with every table a column or an order reads.
  constexpr std::string_view kListedAccounts =
      " FROM users JOIN registration_presence ON registration_presence.user_id = users.id "
      "LEFT JOIN point_accounts ON point_accounts.user_id = users.id LEFT JOIN user_link_sync "
      "ON user_link_sync.user_id = users.id LEFT JOIN user_online_rates ON "
      "user_online_rates.user_id = users.id\n"
      "WHERE registration_presence.present = 1\n"
      "AND instr(username_key, ?1) > 0\n"
      "AND (?5 OR username_key > ?2 OR (username_key = ?2 AND hex(users.id) > ?3))\n";
  std::string columns =
      "username_key, hex(users.id), users.id, username, level, point_accounts.balance, "
      "EXISTS(SELECT 1 FROM friend_accounts WHERE friend_accounts.account_id = users.id), "
      "user_link_sync.last_ipv6, user_link_sync.last_seen, user_link_sync.last_ipv4, "
      "user_link_sync.state_bits, user_link_sync.downloads, user_link_sync.uploads, "
      "user_link_sync.credential_encoding, user_link_sync.password_ciphertext, ";
  columns += kListingRateExpression;
  std::string sql;
  if (keyset) {
    sql = "SELECT " + columns;
    sql += kListedAccounts;
    // The same rows as the condition above (the key is unique), stated as a range so that
    // a page deep in the name order seeks to its cursor in the key index.
    sql += "AND username_key >= ?2\nORDER BY ";
    sql += order;
    sql += " LIMIT ?4 OFFSET ?6";
  } else {
    // A sorted page is chosen over the accounts' ids and sort values alone; only its rows
    // are then read whole. Sorting every account with all its columns (the friend lookup,
    // the ciphertext) is what made deep or computed sorts slow. The outer order repeats
    // the inner one over the same values, so the rows and their order are those of one
    // plain sorted statement.
    sql = "WITH page AS (SELECT users.id AS page_id, ";
    sql += order_value;
    sql += " AS page_sort";
    sql += kListedAccounts;
    sql += "ORDER BY ";
    sql += order;
    sql += " LIMIT ?4 OFFSET ?6)\nSELECT " + columns;
    sql += " FROM page JOIN users ON users.id = page.page_id LEFT JOIN point_accounts ON "
           "point_accounts.user_id = users.id LEFT JOIN user_link_sync ON "
           "user_link_sync.user_id = users.id LEFT JOIN user_online_rates ON "
           "user_online_rates.user_id = users.id\nORDER BY ";
    sql += page_order;
  }
  auto statement = connection->prepare(sql);
  if (!statement) {
    return listing_failure(std::move(statement.error()));
  }
  const std::int64_t limit =
      request.page_size == 0 ? -1 : static_cast<std::int64_t>(request.page_size) + 1;
  if (auto bound = statement->bind_all(search_key, cursor_key, cursor_hex, limit,
                                       std::int64_t{keyset ? 0 : 1},
                                       std::max<std::int64_t>(offset, 0));
      !bound) {
    return listing_failure(std::move(bound.error()));
  }
  auto rows = collect_rows(*statement, read_registered_user_list_row);
  if (!rows) {
    return listing_failure(std::move(rows.error()));
  }
  if (auto committed = transaction->commit(); !committed) {
    return listing_failure(std::move(committed.error()));
  }

  std::optional<EmptyLegacyPasswordCheck> legacy;
  if (page_needs_application_cipher(*rows)) {
    auto cipher = get_or_create_application_secret(db);
    if (!cipher) {
      return listing_failure(std::move(cipher.error()));
    }
    legacy = EmptyLegacyPasswordCheck{
        [cipher = std::move(*cipher)](
            std::string_view sealed) -> std::expected<std::string, AccountStoreError> {
          auto opened = open_sealed_secret(cipher, sealed);
          if (!opened) {
            return std::unexpected(std::move(opened.error()));
          }
          return std::string(opened->view());
        },
        encode_legacy_password("")};
  }
  const RegisteredUserPagePosition position{keyset ? std::nullopt
                                                   : std::optional<std::int64_t>(offset)};
  auto page = validate_registered_user_rows(std::move(*rows), position,
                                            legacy ? &*legacy : nullptr);
  if (!page) {
    return listing_failure(std::move(page.error()));
  }
  return RegisteredUserPage{std::move(*page), "users:" + std::to_string(*revision),
                            static_cast<std::uint64_t>(*total)};
}

} // namespace kestrum
