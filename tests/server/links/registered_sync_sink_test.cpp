#include "links/link_event_sinks.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/utc_millis.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "server/links/store/linked_server_fixture.hpp"
#include "server/support/captured_lines.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

using testing::blob_literal;
using testing::test_id;

// A sink over a linked-server database holding accounts.
struct RegisteredSyncFixture : testing::LinkedServerDatabase {
  RegisteredSyncSink sink{std::make_shared<const LinkedServerRepository>(db.database(), settings),
                          LinkSinkHandles{}, LinkRuntimeSettings{}};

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
  f.db.add_points(1, 40, "2026-01-02T03:04:05.678Z");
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

  f.db.add_points(2, 1, "yesterday");
  EXPECT_EQ(f.sink.load_point_balances(), std::unexpected(RegisteredSyncError::PointBalances));
}

TEST(RegisteredSyncSink, ANoticeCarriesTheLinkCredentialAndOrdersItsLastSeen) {
  RegisteredSyncFixture f;
  f.db.add_account(1, "Ann");
  f.db.add_account(2, "Short");
  f.db.add_account(3, "Gone", false);
  f.sealed_password(1, f.sealed_sql("secret one"));
  f.sealed_password(2, "X'00112233445566778899AABB'"); // 12 bytes: no room for a password
  f.db.add_points(1, 9, "2026-01-02T03:04:05.678Z");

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
  f.db.add_points(1, 12, "2026-01-02T03:04:05.678Z");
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

namespace kestrum {
namespace {

// A sink over a registry of local users as well as the accounts; the consent reader
// answers from `consent` (255 for a name it does not hold).
struct OnlineSyncFixture : RegisteredSyncFixture {
  RegistryHarness users;
  std::shared_ptr<FakeShareSource> shares = std::make_shared<FakeShareSource>();
  std::map<std::string, std::uint8_t, std::less<>> consent;
  std::shared_ptr<const LoginConsentStateReader> reader =
      std::make_shared<const LoginConsentStateReader>([this](std::string_view name) {
        const auto found = consent.find(name);
        return found == consent.end() ? std::uint8_t{255} : found->second;
      });
  std::shared_ptr<SetOnceWeak<const LoginConsentStateReader>> consent_cell =
      std::make_shared<SetOnceWeak<const LoginConsentStateReader>>();
  RegisteredSyncSink online{std::make_shared<const LinkedServerRepository>(db.database(), settings),
                            LinkSinkHandles{.sessions = users.registry, .consent_state = consent_cell},
                            LinkRuntimeSettings{}};

  OnlineSyncFixture() {
    EXPECT_TRUE(users.reg().install_share_count_source(shares));
    (void)consent_cell->set(reader);
  }

  // The accounts the reads find: Ann's with a sealed password and 7 points, and Carl's,
  // which is no longer present.
  void add_ann_and_carl() {
    db.add_account(1, "Ann");
    db.add_account(3, "Carl", false);
    sealed_password(1, sealed_sql("secret one"));
    db.add_points(1, 7, "2026-01-02T03:04:05.678Z");
  }
};

Ipv6Octets ipv6_of(std::string_view text) { return test_address(text).octets; }

// One user read by itself, as a login that has no other in its run is read.
std::expected<std::optional<OnlineUserView>, RegisteredSyncError>
read_alone(const RegisteredSyncSink& sink, std::string name) {
  return std::move(sink.read_online_users(std::span(&name, 1)).front());
}

TEST(RegisteredSyncSinkOnline, AUserIsReadWithItsAccountTerminalsAndFigures) {
  OnlineSyncFixture f;
  f.add_ann_and_carl();
  const SessionHandle ann =
      f.users.login({.name = "Ann", .account = testing::account(1), .address = "2001:db8::5"});
  f.users.login({.name = "Ann", .account = testing::account(1), .address = "198.51.100.8"});
  f.users.login({.name = "Bob", .address = "::ffff:198.51.100.9"});
  f.users.login({.name = "Carl", .account = testing::account(3)});
  f.shares->counts[ann] = ShareFigures{12, 3400};
  f.consent["Ann"] = 2;

  const auto read = read_alone(f.online, "ANN");
  ASSERT_TRUE(read.has_value() && read->has_value());
  const OnlineUserView& view = **read;
  EXPECT_EQ(view.terminal.name, "Ann");
  ASSERT_TRUE(view.account.has_value());
  EXPECT_EQ(view.account->username, "Ann");
  ASSERT_TRUE(view.cipher.has_value());
  EXPECT_EQ(open_sealed_secret(*view.cipher, *view.account->password_ciphertext)->view(),
            "secret one");
  EXPECT_EQ(view.points->balance, 7);
  EXPECT_EQ(view.extension.terminals.size(), 2U);
  EXPECT_EQ(view.extension.ipv6, ipv6_of("2001:db8::5"));
  EXPECT_EQ(view.extension.shares, (ShareFigures{12, 3400}));
  EXPECT_EQ(view.extension.consent_state, 2);
  EXPECT_EQ(view.extension.arrival, f.users.reg().is_user_online("ann").second);

  // An IPv4-mapped address is no IPv6 address; an unregistered user and one whose
  // account went away since the login carry no account.
  for (const char* name : {"bob", "carl"}) {
    const auto other = read_alone(f.online, name);
    ASSERT_TRUE(other.has_value() && other->has_value()) << name;
    EXPECT_FALSE((*other)->account.has_value()) << name;
    EXPECT_FALSE((*other)->cipher.has_value()) << name;
    EXPECT_FALSE((*other)->extension.ipv6.has_value()) << name;
    EXPECT_EQ((*other)->extension.consent_state, 255) << name;
  }
  const auto nobody = read_alone(f.online, "nobody");
  ASSERT_TRUE(nobody.has_value());
  EXPECT_FALSE(nobody->has_value());
  EXPECT_EQ(read_alone(f.sink, "ann"), std::unexpected(RegisteredSyncError::OnlineUserRead));
}

// Several users read at once answer, in order, what each read alone answers; a shared
// step that fails (the cipher) fails only the users with a present account.
TEST(RegisteredSyncSinkOnline, UsersReadTogetherAnswerAsEachAlone) {
  OnlineSyncFixture f;
  f.add_ann_and_carl();
  f.users.login({.name = "Ann", .account = testing::account(1)});
  f.users.login({.name = "Bob"});
  f.users.login({.name = "Carl", .account = testing::account(3)});

  const std::vector<std::string> names{"carl", "ANN", "nobody", "bob"};
  const auto together = f.online.read_online_users(names);
  ASSERT_EQ(together.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto alone = read_alone(f.online, names[i]);
    ASSERT_EQ(together[i].has_value(), alone.has_value()) << names[i];
    ASSERT_EQ(together[i]->has_value(), alone->has_value()) << names[i];
    if (!alone->has_value()) {
      continue;
    }
    EXPECT_EQ((*together[i])->terminal.name, (*alone)->terminal.name) << names[i];
    EXPECT_EQ((*together[i])->account.has_value(), (*alone)->account.has_value()) << names[i];
    EXPECT_EQ((*together[i])->points, (*alone)->points) << names[i];
    EXPECT_EQ((*together[i])->extension.terminals.size(), (*alone)->extension.terminals.size());
  }
  ASSERT_TRUE((*together[1])->cipher.has_value());
  EXPECT_EQ(open_sealed_secret(*(*together[1])->cipher, *(*together[1])->account->password_ciphertext)
                ->view(),
            "secret one");

  f.db.exec("UPDATE application_secrets SET secret = x'00'");
  const auto broken = f.online.read_online_users(names);
  EXPECT_EQ(broken[1], std::unexpected(RegisteredSyncError::RegisteredCredentialCipher));
  for (const std::size_t standing : {0U, 2U, 3U}) {
    EXPECT_TRUE(broken[standing].has_value()) << names[standing];
  }
}

TEST(RegisteredSyncSinkOnline, ExtensionsCoverEveryOnlineUserByFoldedName) {
  OnlineSyncFixture f;
  // Two users behind one IPv6 address both carry it.
  f.users.login({.name = "Zed", .address = "2001:db8::7"});
  f.users.login({.name = "amy", .address = "2001:db8::7"});
  f.users.login({.name = "Bob", .address = "198.51.100.9"});
  f.consent["Bob"] = 1;

  const auto extensions = f.online.collect_online_extensions();
  ASSERT_TRUE(extensions.has_value());
  std::vector<std::string> keys;
  for (const auto& [key, extension] : *extensions) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"amy", "bob", "zed"}));
  EXPECT_EQ(extensions->at("amy").ipv6, ipv6_of("2001:db8::7"));
  EXPECT_EQ(extensions->at("zed").ipv6, ipv6_of("2001:db8::7"));
  EXPECT_FALSE(extensions->at("bob").ipv6.has_value());
  EXPECT_EQ(extensions->at("bob").consent_state, 1);
  EXPECT_EQ(extensions->at("bob").terminals.size(), 1U);
  EXPECT_EQ(f.sink.collect_online_extensions(), std::unexpected(RegisteredSyncError::OnlineIpv6));
}

} // namespace
} // namespace kestrum
