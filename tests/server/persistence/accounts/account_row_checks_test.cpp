#include "persistence/accounts/account_row_checks.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"

namespace kestrum::testing {
namespace {

using AccountErrorKind = AccountStoreError::Kind;

// A stand-in for the application cipher: a sealed value is "NONCE-------" followed by
// the plaintext; anything else does not open.
constexpr std::string_view kNonce = "NONCE-------";
constexpr std::string_view kEmptyEncoding = "legacy-empty";

EmptyLegacyPasswordCheck fake_cipher() {
  return {
      .open = [](std::string_view sealed) -> std::expected<std::string, AccountStoreError> {
        if (sealed.substr(0, kNonce.size()) != kNonce) {
          return std::unexpected(AccountStoreError::of(AccountErrorKind::InvalidCiphertext));
        }
        return std::string(sealed.substr(kNonce.size()));
      },
      .empty_password_encoding = std::string(kEmptyEncoding),
  };
}

std::string sealed_literal(std::string_view plaintext) {
  return blob_literal(std::string(kNonce) + std::string(plaintext));
}

std::expected<std::vector<LinkSyncAccount>, AccountStoreError> link_sync(AccountDatabase& db) {
  Statement statement = db.prepare(kLinkSyncAccountListing);
  EXPECT_TRUE(statement.bind_int64(1, 100).has_value());
  return validate_link_sync_credential_rows(statement);
}

std::expected<std::vector<RegisteredUserPageRow>, AccountStoreError>
page(AccountDatabase& db, RegisteredUserPagePosition position = {}) {
  Statement statement = db.prepare(kTestRegisteredUserListing);
  auto rows = collect_rows(statement, read_registered_user_list_row);
  if (!rows) {
    return std::unexpected(std::move(rows.error()));
  }
  const EmptyLegacyPasswordCheck cipher = fake_cipher();
  const bool needs_cipher = page_needs_application_cipher(*rows);
  return validate_registered_user_rows(std::move(*rows), position,
                                       needs_cipher ? &cipher : nullptr);
}

template <class T>
std::optional<AccountErrorKind> failure_of(const std::expected<T, AccountStoreError>& result) {
  return result ? std::nullopt : std::optional<AccountErrorKind>(result.error().kind);
}

// The strictness table: one stored account made wrong in one way, read by the link-sync
// listing and by the registered-user page, each read checked as a whole.
TEST(AccountRowChecks, StrictnessTable) {
  const std::string account = blob_literal(test_id(9));
  const std::string where = " WHERE user_id = " + account;
  const std::string zed = " WHERE username_key = 'zed'";
  struct Case {
    const char* name;
    std::string id_sql;   // the stored id of the bad account
    std::string mutation; // run after the account is stored
    std::optional<AccountErrorKind> link_sync;
    std::optional<AccountErrorKind> page;
  };
  const std::optional<AccountErrorKind> ok;
  const std::vector<Case> cases{
      {"valid", account, "", ok, ok},
      // Wrong storage class or text: the read itself fails.
      {"id stored as TEXT", "'zed-text-id'", "", AccountErrorKind::Storage,
       AccountErrorKind::Storage},
      {"name not UTF-8", account, "UPDATE users SET username = CAST(X'FF' AS TEXT)" + zed,
       AccountErrorKind::Storage, AccountErrorKind::Storage},
      {"downloads as TEXT", account, "UPDATE user_link_sync SET downloads = 'x'" + where,
       AccountErrorKind::Storage, AccountErrorKind::Storage},
      // Impossible values.
      {"id of 15 bytes", blob_literal(test_id(9).substr(1)), "",
       AccountErrorKind::InvalidStoredAccount, AccountErrorKind::InvalidStoredAccount},
      {"id of 17 bytes", blob_literal(test_id(9) + "x"), "", AccountErrorKind::InvalidStoredAccount,
       AccountErrorKind::InvalidStoredAccount},
      {"level 6", account, "UPDATE users SET level = 6" + zed,
       AccountErrorKind::InvalidStoredAccount, AccountErrorKind::InvalidStoredAccount},
      {"level -1", account, "UPDATE users SET level = -1" + zed,
       AccountErrorKind::InvalidStoredAccount, AccountErrorKind::InvalidStoredAccount},
      {"encoding in capitals", account,
       "UPDATE user_link_sync SET credential_encoding = 'RAW'" + where,
       AccountErrorKind::InvalidStoredAccount, ok},
      {"password kind in capitals", account, "UPDATE users SET password_kind = 'Normal'" + zed,
       AccountErrorKind::InvalidStoredAccount, ok},
      {"generated with the legacy encoding", account,
       "UPDATE users SET password_kind = 'generated'" + zed +
           "; UPDATE user_link_sync SET credential_encoding = 'rozuzudo_encoded'" + where,
       AccountErrorKind::InvalidStoredAccount, ok},
      {"generated with raw", account, "UPDATE users SET password_kind = 'generated'" + zed, ok, ok},
      {"IPv4 above 32 bits", account, "UPDATE user_link_sync SET last_ipv4 = 4294967296" + where,
       ok, AccountErrorKind::InvalidStoredAccount},
      // Negative counters and times.
      {"downloads -1", account, "UPDATE user_link_sync SET downloads = -1" + where,
       AccountErrorKind::InvalidSchema, AccountErrorKind::InvalidSchema},
      {"uploads -1", account, "UPDATE user_link_sync SET uploads = -1" + where,
       AccountErrorKind::InvalidSchema, AccountErrorKind::InvalidSchema},
      {"state bits -1", account, "UPDATE user_link_sync SET state_bits = -1" + where,
       AccountErrorKind::InvalidSchema, AccountErrorKind::InvalidSchema},
      {"IPv4 -1", account, "UPDATE user_link_sync SET last_ipv4 = -1" + where,
       AccountErrorKind::InvalidSchema, AccountErrorKind::InvalidSchema},
      {"last seen -1", account, "UPDATE user_link_sync SET last_seen = -1" + where,
       AccountErrorKind::InvalidSchema, ok},
      {"created -1", account, "UPDATE user_link_sync SET created = -1" + where,
       AccountErrorKind::InvalidSchema, ok},
      // Sealed legacy credentials are opened by the page only.
      {"legacy credential of 11 bytes", account,
       "UPDATE user_link_sync SET credential_encoding = 'rozuzudo_encoded', password_ciphertext "
       "= X'0102030405060708090A0B'" +
           where,
       ok, AccountErrorKind::InvalidCiphertext},
      {"legacy credential that does not open", account,
       "UPDATE user_link_sync SET credential_encoding = 'rozuzudo_encoded', password_ciphertext "
       "= X'0102030405060708090A0B0C0D'" +
           where,
       ok, AccountErrorKind::InvalidCiphertext},
      {"raw credential is not opened", account,
       "UPDATE user_link_sync SET password_ciphertext = X'01'" + where, ok, ok},
  };
  for (const Case& c : cases) {
    AccountDatabase db;
    db.add_account(1, "alice");
    db.add_account(c.id_sql, "zed");
    if (!c.mutation.empty()) {
      db.exec(c.mutation);
    }
    const auto synced = link_sync(db);
    EXPECT_EQ(failure_of(synced), c.link_sync) << c.name;
    if (synced) {
      EXPECT_EQ(synced->size(), 2u) << c.name;
    }
    const auto listed = page(db);
    EXPECT_EQ(failure_of(listed), c.page) << c.name;
  }
}

TEST(AccountRowChecks, LinkSyncAccountConversion) {
  AccountDatabase db;
  db.add_account(1, "Alice");
  db.exec("UPDATE user_link_sync SET credential_encoding = 'rozuzudo_encoded', "
          "password_ciphertext = X'AA' WHERE user_id = " +
          blob_literal(test_id(1)));
  const auto synced = link_sync(db);
  ASSERT_TRUE(synced.has_value()) << error_debug(synced.error());
  AccountId id{};
  id[0] = 0x5a;
  id[15] = 1;
  const std::vector<LinkSyncAccount> expected{{
      .id = id,
      .username = "Alice",
      .password_ciphertext = std::string("\xAA"),
      .rozuzudo_encoded = true,
      .level = 1,
      .counters =
          {.downloads = 3, .uploads = 4, .last_ipv4 = 67305985, .last_seen = 1000, .state_bits = 5},
      .created = 100,
      .created_by = "creator",
      .last_set_by = "setter",
      .changed_at = 1000000,
  }};
  EXPECT_EQ(*synced, expected);
}

TEST(AccountRowChecks, PageRowFieldsAndEmptyLegacyPassword) {
  AccountDatabase db;
  db.add_account(1, "alice");
  db.add_account(2, "bob");
  db.add_account(3, "carol", /*present=*/true, /*link_sync=*/false);
  const std::string link = "UPDATE user_link_sync SET ";
  db.exec(link + "credential_encoding = 'rozuzudo_encoded', password_ciphertext = " +
          sealed_literal(kEmptyEncoding) +
          ", last_ipv6 = '2001:db8::1' WHERE user_id = " + blob_literal(test_id(1)));
  db.exec(
      link + "credential_encoding = 'rozuzudo_encoded', password_ciphertext = " +
      sealed_literal("something-else") +
      ", last_ipv4 = 0, last_seen = 0, state_bits = 0 WHERE user_id = " + blob_literal(test_id(2)));
  db.exec("UPDATE users SET level = 5 WHERE username_key = 'bob'");

  // carol has no link-sync row, so no last-seen time: the page refuses her.
  const auto refused = page(db);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AccountErrorKind::InvalidStoredAccount);

  db.exec("INSERT INTO user_link_sync (user_id, created, created_by, last_set_by) VALUES (" +
          blob_literal(test_id(3)) + ", 1, 'c', 'c')");
  db.exec(link +
          "state_bits = 0, last_seen = 253402300800 WHERE user_id = " + blob_literal(test_id(3)));
  const auto listed = page(db);
  ASSERT_TRUE(listed.has_value()) << error_debug(listed.error());
  ASSERT_EQ(listed->size(), 3u);

  const RegisteredUserPageRow& alice = (*listed)[0];
  EXPECT_EQ(alice.id_text, "5a000000-0000-0000-0000-000000000001");
  EXPECT_EQ(alice.cursor, std::string("alice\0"
                                      "5A000000000000000000000000000001",
                                      38));
  EXPECT_TRUE(alice.empty_legacy_password);
  EXPECT_EQ(alice.last_ipv4, "1.2.3.4");
  EXPECT_EQ(alice.last_ipv6, "2001:db8::1");
  EXPECT_EQ(alice.last_seen_utc, "1970-01-01T00:16:40Z");
  EXPECT_EQ(alice.state_bits, 5u);
  EXPECT_EQ(alice.downloads, 3u);
  EXPECT_EQ(alice.uploads, 4u);

  const RegisteredUserPageRow& bob = (*listed)[1];
  EXPECT_FALSE(bob.empty_legacy_password);
  EXPECT_EQ(bob.level, 5);
  EXPECT_EQ(bob.last_ipv4, std::nullopt);
  EXPECT_EQ(bob.last_seen_utc, std::nullopt); // never seen

  const RegisteredUserPageRow& carol = (*listed)[2];
  EXPECT_EQ(carol.last_seen_utc, std::nullopt); // past the year 9999
  EXPECT_FALSE(carol.empty_legacy_password);

  // Without the cipher no row is marked.
  Statement statement = db.prepare(kTestRegisteredUserListing);
  auto rows = collect_rows(statement, read_registered_user_list_row);
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(page_needs_application_cipher(*rows));
  const auto unmarked = validate_registered_user_rows(std::move(*rows), {}, nullptr);
  ASSERT_TRUE(unmarked.has_value());
  EXPECT_FALSE(unmarked->front().empty_legacy_password);
}

TEST(AccountRowChecks, PageRowChecksInOrder) {
  RegisteredUserListRow good;
  good.username_key = "k";
  good.hex_id = "01";
  good.id = test_id(1);
  good.username = "K";
  good.level = 1;
  good.last_seen = 0;
  good.downloads = 0;
  good.uploads = 0;
  struct Case {
    const char* name;
    void (*change)(RegisteredUserListRow&);
    std::optional<AccountErrorKind> error;
  };
  const std::vector<Case> cases{
      {"absent state bits read as 0", [](RegisteredUserListRow&) {}, std::nullopt},
      {"absent downloads", [](RegisteredUserListRow& r) { r.downloads.reset(); },
       AccountErrorKind::InvalidStoredAccount},
      {"absent uploads", [](RegisteredUserListRow& r) { r.uploads.reset(); },
       AccountErrorKind::InvalidStoredAccount},
      {"absent last seen", [](RegisteredUserListRow& r) { r.last_seen.reset(); },
       AccountErrorKind::InvalidStoredAccount},
      {"negative last seen shows no time", [](RegisteredUserListRow& r) { r.last_seen = -5; },
       std::nullopt},
      // The id is checked before the counters, the state bits before the level.
      {"bad id and negative downloads",
       [](RegisteredUserListRow& r) {
         r.id = "short";
         r.downloads = -1;
       },
       AccountErrorKind::InvalidStoredAccount},
      {"negative state bits and level 6",
       [](RegisteredUserListRow& r) {
         r.state_bits = -1;
         r.level = 6;
       },
       AccountErrorKind::InvalidSchema},
      {"level 6 and negative IPv4",
       [](RegisteredUserListRow& r) {
         r.level = 6;
         r.last_ipv4 = -1;
       },
       AccountErrorKind::InvalidStoredAccount},
      {"absent last seen and negative uploads",
       [](RegisteredUserListRow& r) {
         r.last_seen.reset();
         r.uploads = -1;
       },
       AccountErrorKind::InvalidStoredAccount},
      // The ciphertext comes first of all.
      {"short ciphertext and bad id",
       [](RegisteredUserListRow& r) {
         r.credential_encoding = "rozuzudo_encoded";
         r.password_ciphertext = "short";
         r.id = "x";
       },
       AccountErrorKind::InvalidCiphertext},
  };
  const EmptyLegacyPasswordCheck cipher = fake_cipher();
  for (const Case& c : cases) {
    RegisteredUserListRow row = good;
    c.change(row);
    const auto checked = validate_registered_user_rows({row}, {}, &cipher);
    EXPECT_EQ(failure_of(checked), c.error) << c.name;
    if (checked) {
      EXPECT_EQ(checked->front().state_bits, 0u) << c.name;
    }
  }
}

TEST(AccountRowChecks, CursorsByPosition) {
  RegisteredUserListRow row;
  row.username_key = "k";
  row.hex_id = "AB";
  row.id = test_id(1);
  row.last_seen = 0;
  row.downloads = 0;
  row.uploads = 0;
  const std::vector<RegisteredUserListRow> rows(3, row);
  struct Case {
    RegisteredUserPagePosition position;
    std::vector<std::string> cursors;
  };
  const std::vector<Case> cases{
      {{}, {std::string("k\0AB", 4), std::string("k\0AB", 4), std::string("k\0AB", 4)}},
      {{0}, {"1", "2", "3"}},
      {{10}, {"11", "12", "13"}}, // the third row of the second page of ten is 13
      {{-5}, {"1", "2", "3"}},    // a negative offset skips nothing
      {{INT64_MAX - 3}, {"9223372036854775805", "9223372036854775806", "9223372036854775807"}},
  };
  for (const Case& c : cases) {
    const auto checked = validate_registered_user_rows(rows, c.position, nullptr);
    ASSERT_TRUE(checked.has_value());
    std::vector<std::string> cursors;
    for (const RegisteredUserPageRow& r : *checked) {
      cursors.push_back(r.cursor);
    }
    EXPECT_EQ(cursors, c.cursors) << c.position.sorted_offset.value_or(-1);
  }
}

TEST(AccountRowChecks, LinkSyncCountersArePresentAndNotNegative) {
  struct Case {
    std::optional<std::int64_t> stored;
    std::optional<AccountErrorKind> failure;
  };
  const std::vector<Case> cases{
      {0, std::nullopt},
      {std::numeric_limits<std::int64_t>::max(), std::nullopt},
      {std::nullopt, AccountErrorKind::InvalidStoredAccount},
      {-1, AccountErrorKind::InvalidSchema},
      {std::numeric_limits<std::int64_t>::min(), AccountErrorKind::InvalidSchema},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or(-2));
    const auto counter = stored_link_sync_counter(c.stored);
    EXPECT_EQ(failure_of(counter), c.failure);
    if (counter) {
      EXPECT_EQ(*counter, static_cast<std::uint64_t>(*c.stored));
    }
  }
}

TEST(AccountRowChecks, HyphenatedIdText) {
  AccountId id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    id[i] = static_cast<std::uint8_t>(i * 0x11);
  }
  EXPECT_EQ(hyphenated_id_text(id), "00112233-4455-6677-8899-aabbccddeeff");
}

} // namespace
} // namespace kestrum::testing
