// Registered accounts published to the Kestrum links, over a real link registry and a
// registered sync sink on a scratch database: the summary each kind of change builds,
// when nothing is read at all, the failure lines, and the relay that runs them in turn.

#include "links/publish/account_publications.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "links/link_event_sinks.hpp"
#include "links/publish/point_publications.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "server/links/runtime/link_runtime_fixture.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum::testing {
namespace {

class AccountPublicationsTest : public LinkRuntimeFixture {
protected:
  void SetUp() override {
    registered_sync =
        std::make_shared<RegisteredSyncSink>(store, LinkSinkHandles{}, LinkRuntimeSettings{});
    runtime = make_runtime(runtime_test_identity());
    db.add_account(1, "Ann");
    db.add_account(2, "Bob");
    password(1, "secret1");
    password(2, "secret2");
  }

  void password(unsigned char n, const std::string& plaintext) {
    db.exec(fmt::format("UPDATE user_link_sync SET password_ciphertext = {} WHERE user_id = {}",
                        sealed_sql(plaintext), blob_literal(test_id(n))));
  }
  std::string seen(unsigned char n) {
    return std::to_string(
        number(db, fmt::format("SELECT last_seen FROM user_link_sync WHERE user_id = {}",
                               blob_literal(test_id(n)))));
  }
  // The account's version, claim time and registration time as its summary ends.
  std::string version(unsigned char n) {
    return text(db, fmt::format("SELECT changed_at || ' ' || claimed_at || ' ' || created || ' ' "
                                "|| registered_at FROM user_link_sync WHERE user_id = {}",
                                blob_literal(test_id(n))));
  }
  // The summary of an account of the fixture as it was last seen: "1 3 4 67305985" are
  // the level, downloads, uploads and address the fixture stores, 5 its state bits; the
  // tail runs to the e-mail field, then the version follows.
  std::string summary(unsigned char n, const std::string& name, const std::string& secret,
                      const std::string& tail) {
    return fmt::format("8020:{} {} 1 3 4 67305985 {} 5 kestrum-ext1 {} {}", name,
                       encode_link_credential_text(secret, false), seen(n), tail, version(n));
  }
  bool publish(RegisteredAccountChange change) {
    return run_job(publish_registered_account(runtime, std::move(change)));
  }

  static RegisteredAccountChange by_name(AccountChangeKind kind, std::string name) {
    return RegisteredAccountChange{.kind = kind, .user_name = std::move(name), .account_id = {}};
  }
  static RegisteredAccountChange by_id(AccountChangeKind kind, unsigned char n) {
    return RegisteredAccountChange{.kind = kind, .user_name = {}, .account_id = account(n)};
  }
};

TEST_F(AccountPublicationsTest, EachKindOfChangeSendsTheAccountsSummaryToTheKestrumLinksOnly) {
  auto kestrum = link("k", 11, LinkSessionState::Synchronized, 1, LinkDialect::Kestrum);
  auto vantrel = link("v", 12, LinkSessionState::Synchronized, 2, LinkDialect::Vantrel);
  auto old = link("r", 13, LinkSessionState::Synchronized, 3, LinkDialect::RozuzUdo24);
  db.add_points(1, 9000000000, "2026-01-02T03:04:05.678Z");
  db.exec(fmt::format(
      "INSERT INTO account_recovery_emails (user_id, address, updated_at, updated_by) VALUES "
      "({}, 'ann@example.org', 1, 'test')",
      blob_literal(test_id(1))));
  const std::string ann_points = "2147483647 1767323045678"; // the balance at its 32-bit bound

  struct Case {
    const char* what;
    RegisteredAccountChange change;
    unsigned char account;
    std::string tail; // none: nothing sent
  };
  const std::vector<Case> cases = {
      {"by name", by_name(AccountChangeKind::NamedAccount, "ANN"), 1, ann_points + " *"},
      {"password set", by_id(AccountChangeKind::PasswordSet, 1), 1, ann_points + " *"},
      {"recovery address", by_id(AccountChangeKind::RecoveryAddress, 1), 1,
       ann_points + " ann@example.org"},
      {"no address, no balance", by_id(AccountChangeKind::RecoveryAddress, 2), 2, "- - -"},
      {"points", by_name(AccountChangeKind::Points, "bob"), 2, "- - *"},
      {"no such account", by_id(AccountChangeKind::PasswordSet, 9), 0, ""},
      {"unknown kind", by_name(static_cast<AccountChangeKind>(7), "ann"), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(publish(c.change));
    std::vector<std::string> expected;
    if (c.account == 1) {
      expected.push_back(summary(1, "Ann", "secret1", c.tail));
    } else if (c.account == 2) {
      expected.push_back(summary(2, "Bob", "secret2", c.tail));
    }
    EXPECT_EQ(runtime_test_received(*kestrum), expected);
    EXPECT_TRUE(runtime_test_received(*vantrel).empty());
    EXPECT_TRUE(runtime_test_received(*old).empty());
  }
  EXPECT_TRUE(lines.empty());

  // An address whose top octet is above 127 goes as the negative number it reads back as.
  db.exec(fmt::format("UPDATE user_link_sync SET last_ipv4 = 3355640321 WHERE user_id = {}",
                      blob_literal(test_id(2))));
  EXPECT_TRUE(publish(by_name(AccountChangeKind::NamedAccount, "bob")));
  EXPECT_EQ(runtime_test_received(*kestrum),
            std::vector<std::string>{
                fmt::format("8020:Bob {} 1 3 4 -939326975 {} 5 kestrum-ext1 - - * {}",
                            encode_link_credential_text("secret2", false), seen(2), version(2))});
}

TEST_F(AccountPublicationsTest, NothingIsReadWhenNoKestrumLinkIsToBeTold) {
  const std::string before = seen(1); // every read marks the account seen
  struct Case {
    const char* what;
    std::optional<LocalLinkIdentity> identity;
    bool sync_registered;
    LinkDialect dialect;
  };
  const std::vector<Case> cases = {
      {"no link identity", std::nullopt, true, LinkDialect::Kestrum},
      {"registered accounts not synchronised", runtime_test_identity(), false,
       LinkDialect::Kestrum},
      {"only a Vantrel link", runtime_test_identity(), true, LinkDialect::Vantrel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinkRuntimeSettings link_settings;
    link_settings.sync_registered = c.sync_registered;
    inbound = std::make_shared<LinkInboundSink>(LinkSinkHandles{}, runtime_test_identity(),
                                                link_settings);
    runtime = make_runtime(c.identity);
    auto peer = link("p", 11, LinkSessionState::Synchronized, 1, c.dialect);
    EXPECT_TRUE(publish(by_id(AccountChangeKind::PasswordSet, 1)));
    EXPECT_TRUE(runtime_test_received(*peer).empty());
    EXPECT_EQ(seen(1), before);
  }
  EXPECT_TRUE(lines.empty());
}

TEST_F(AccountPublicationsTest, AFailedPublicationSendsNothingAndSaysWhy) {
  auto kestrum = link("k", 11, LinkSessionState::Synchronized, 1, LinkDialect::Kestrum);
  db.add_account(3, "NoPassword");
  // A name without a CP932 form cannot be written in a summary.
  db.add_account(4, "\xF0\x9F\x98\x80");
  password(4, "secret4");
  struct Case {
    const char* what;
    RegisteredAccountChange change;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"no sealed password", by_id(AccountChangeKind::PasswordSet, 3), "registered-notice-password"},
      {"name not writable", by_id(AccountChangeKind::PasswordSet, 4), "registered-encode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lines.clear();
    EXPECT_FALSE(publish(c.change));
    EXPECT_EQ(lines, std::vector<std::string>{
                         "KESTRUM_SERVER_LINK_REGISTERED_SYNC_DEGRADED error_id=" + c.line + "\n"});
    EXPECT_TRUE(runtime_test_received(*kestrum).empty());
  }
}

TEST_F(AccountPublicationsTest, TheRelayPublishesEachChangeInTurnAndEndsWithTheRuntime) {
  auto kestrum = link("k", 11, LinkSessionState::Synchronized, 1, LinkDialect::Kestrum);
  db.add_account(3, "NoPassword");
  auto [sender, receiver] = make_relay_queue<RegisteredAccountChange>(io.get_executor());
  ASSERT_TRUE(sender.send(by_name(AccountChangeKind::NamedAccount, "ann")));
  ASSERT_TRUE(sender.send(by_name(AccountChangeKind::NamedAccount, "nopassword")));
  ASSERT_TRUE(sender.send(by_name(AccountChangeKind::NamedAccount, "bob")));
  boost::asio::co_spawn(io, run_link_registered_sync(std::move(receiver), runtime),
                        boost::asio::detached);
  io.restart();
  io.poll();
  EXPECT_EQ(runtime_test_received(*kestrum),
            (std::vector<std::string>{summary(1, "Ann", "secret1", "- - *"),
                                      summary(2, "Bob", "secret2", "- - *")}));
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "KESTRUM_SERVER_LINK_REGISTERED_SYNC_DEGRADED error_id=registered-notice-password\n",
          "KESTRUM_SERVER_LINK_REGISTERED_SYNC_DEGRADED\n"}));

  runtime.reset();
  EXPECT_TRUE(sender.send(by_name(AccountChangeKind::NamedAccount, "ann")))
      << "open until the relay notices";
  io.poll();
  EXPECT_FALSE(sender.send(by_name(AccountChangeKind::NamedAccount, "ann")));
}

// More changes queued than one job takes: they go out over several jobs, all in the
// order queued (each read moves the account's last-seen time on, so each account's
// summaries carry rising times).
TEST_F(AccountPublicationsTest, TheRelayPublishesALongQueueInOrderOverSeveralJobs) {
  auto kestrum = link("k", 11, LinkSessionState::Synchronized, 1, LinkDialect::Kestrum);
  auto [sender, receiver] = make_relay_queue<RegisteredAccountChange>(io.get_executor());
  std::vector<std::string> expected;
  for (std::size_t n = 0; n < kRegisteredSyncBatch + 10; ++n) {
    const bool ann = n % 3 != 2;
    ASSERT_TRUE(sender.send(by_name(AccountChangeKind::NamedAccount, ann ? "ann" : "bob")));
    expected.emplace_back(ann ? "Ann" : "Bob");
  }
  boost::asio::co_spawn(io, run_link_registered_sync(std::move(receiver), runtime),
                        boost::asio::detached);
  io.restart();
  io.poll();
  std::vector<std::string> names;
  std::map<std::string, long long> last_time;
  for (const std::string& frame : runtime_test_received(*kestrum)) {
    // "8020:<name> <credential> <level> <a> <b> <c> <last seen> ..."
    std::istringstream fields(frame.substr(5));
    std::string name, skip;
    long long seen_at = 0;
    fields >> name >> skip >> skip >> skip >> skip >> skip >> seen_at;
    EXPECT_GT(seen_at, last_time[name]) << frame;
    last_time[name] = seen_at;
    names.push_back(name);
  }
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(lines.empty());
}

TEST_F(AccountPublicationsTest, ABalanceOfAnAccountNobodyUsesHereGoesInItsSummary) {
  RegistryHarness sessions; // nobody online
  registered_sync = std::make_shared<RegisteredSyncSink>(
      store, LinkSinkHandles{.sessions = sessions.registry}, LinkRuntimeSettings{});
  runtime = make_runtime(runtime_test_identity());
  auto kestrum = link("k", 11, LinkSessionState::Synchronized, 1, LinkDialect::Kestrum);
  db.add_points(2, -12, "2026-01-02T03:04:05.678Z");
  EXPECT_TRUE(run_job(publish_point_balance(runtime, "bob")));
  EXPECT_EQ(runtime_test_received(*kestrum),
            std::vector<std::string>{summary(2, "Bob", "secret2", "-12 1767323045678 *")});
}

} // namespace
} // namespace kestrum::testing
