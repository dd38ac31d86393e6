#include "links/link_event_sinks.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "persistence/app_secret.hpp"
#include "core/utc_millis.hpp"
#include "persistence/password_hash.hpp"
#include "server/links/store/linked_server_fixture.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum {
namespace {

using testing::blob_literal;
using testing::test_id;

// A sink over a linked-server database holding accounts.
struct RegisteredSyncFixture : testing::LinkedServerDatabase {
  RegisteredSyncSink sink{std::make_shared<const LinkedServerRepository>(db.database(), settings),
                          nullptr, nullptr, nullptr, LinkRuntimeSettings{}};

  void balance(unsigned char n, std::int64_t points, const std::string& updated) {
    db.exec(fmt::format("INSERT INTO point_accounts (user_id, balance, updated_at) VALUES ({}, {}, "
                        "'{}')",
                        blob_literal(test_id(n)), points, updated));
  }
  void sealed_password(unsigned char n, const std::string& sealed_sql) {
    db.exec(fmt::format("UPDATE user_link_sync SET password_ciphertext = {} WHERE user_id = {}",
                        sealed_sql, blob_literal(test_id(n))));
  }
  std::int64_t last_seen(unsigned char n) {
    return testing::number(db, fmt::format("SELECT last_seen FROM user_link_sync WHERE user_id = {}",
                                           blob_literal(test_id(n))));
  }
};

TEST(RegisteredSyncSink, BalancesAndActivityOfTheAccounts) {
  RegisteredSyncFixture f;
  f.db.add_account(1, "Ann");
  f.db.add_account(2, "Bob");
  f.db.add_account(3, "Gone", false);
  f.balance(1, 40, "2026-01-02T03:04:05.678Z");
  f.db.exec(fmt::format("INSERT INTO user_online_rates (user_id, online_rate, rate_online, "
                        "rate_updated_at) VALUES ({}, 0.5, 1, 77)",
                        blob_literal(test_id(2))));

  const auto balances = f.sink.load_point_balances();
  ASSERT_TRUE(balances.has_value());
  ASSERT_EQ(balances->size(), 1U);
  EXPECT_EQ(balances->at(testing::account(1)),
            (StoredPointBalance{40, parse_utc_millis("2026-01-02T03:04:05.678Z").value()}));

  const auto activity = f.sink.load_registered_activity();
  ASSERT_TRUE(activity.has_value());
  ASSERT_EQ(activity->size(), 2U) << "present accounts only";
  EXPECT_EQ(activity->at(testing::account(1)), RegisteredAccountActivity{});
  EXPECT_EQ(activity->at(testing::account(2)), (RegisteredAccountActivity{std::nullopt, 0.5, 1, 77}));

  f.balance(2, 1, "yesterday");
  EXPECT_EQ(f.sink.load_point_balances(), std::unexpected(RegisteredSyncError::PointBalances));
}

TEST(RegisteredSyncSink, ANoticeCarriesTheLinkCredentialAndOrdersItsLastSeen) {
  RegisteredSyncFixture f;
  f.db.add_account(1, "Ann");
  f.db.add_account(2, "Short");
  f.db.add_account(3, "Gone", false);
  f.sealed_password(1, f.sealed_sql("secret one"));
  f.sealed_password(2, "X'00112233445566778899AABB'"); // 12 bytes: no room for a password
  f.balance(1, 9, "2026-01-02T03:04:05.678Z");

  const auto first = f.sink.read_registered_notice(std::string_view("ANN"));
  ASSERT_TRUE(first.has_value() && first->has_value());
  const RegisteredNotice& notice = **first;
  EXPECT_EQ(notice.account.username, "Ann");
  EXPECT_EQ(notice.credential.view(), encode_link_credential_text("secret one", false));
  EXPECT_EQ(notice.points->balance, 9);
  EXPECT_TRUE(notice.present);
  const std::int64_t seen = f.last_seen(1);
  ASSERT_TRUE(f.sink.read_registered_notice(testing::account(1)).has_value());
  EXPECT_EQ(f.last_seen(1), seen + 1) << "two notices within a second stay ordered";

  EXPECT_EQ(f.sink.read_registered_notice(std::string_view("short")),
            std::unexpected(RegisteredSyncError::RegisteredNoticePassword));
  for (const RegisteredAccountKey& key :
       {RegisteredAccountKey(std::string_view("gone")), RegisteredAccountKey(std::string_view("nobody"))}) {
    const auto none = f.sink.read_registered_notice(key);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
  }
}

// What a linked server was sent for Ann, and presents again.
std::string notice_credential(RegisteredSyncFixture& f) {
  const auto notice = f.sink.read_registered_notice(std::string_view("ann"));
  return notice && *notice ? std::string((*notice)->credential.view()) : std::string();
}

TEST(RegisteredSyncSink, ABalanceIsReadOnlyForTheRightCredential) {
  RegisteredSyncFixture f;
  f.db.add_account(1, "Ann");
  f.sealed_password(1, f.sealed_sql("secret one"));
  f.balance(1, 12, "2026-01-02T03:04:05.678Z");
  const auto right = f.sink.read_verified_point_balance("ann", notice_credential(f));
  ASSERT_TRUE(right.has_value());
  ASSERT_TRUE(right->has_value());
  EXPECT_EQ((*right)->balance, 12);
  for (const auto& [name, credential] : {std::pair{"ann", "wrong"}, std::pair{"nobody", "secret one"}}) {
    const auto none = f.sink.read_verified_point_balance(name, credential);
    ASSERT_TRUE(none.has_value()) << name;
    EXPECT_FALSE(none->has_value()) << name;
  }
}

} // namespace
} // namespace kestrum
