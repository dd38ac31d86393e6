// The management backend over a service object with a migrated database and a test
// registry: registered and ban pages with their tokens, the online page from the live
// registry and the linked users' directory (either one changing expires its cursors), the
// row builders' payload sizes, operations without a console session (bans
// and the cloak through the routes still work), two adds of one ban at once, and a link
// disconnect through the link layer's control handle or without one.

#include "admin/management/open_nap_management_backend.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "accounts/login_auth.hpp"
#include "admin/management/console_commands.hpp"
#include "admin/management/management_routes.hpp"
#include "admin/management/management_row_builders.hpp"
#include "delivery/directory/network_user_directory.hpp"
#include "links/server_link_control.hpp"
#include "observability/operation_log.hpp"
#include "persistence/access/ban_store.hpp"
#include "persistence/access/ban_times.hpp"
#include "runtime/session_runtime.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/captured_lines.hpp"
#include "server/support/login_runtime_setup.hpp"
#include "server/support/operation_log_fixture.hpp"
#include "server/support/remote_entry.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

using testing::AccountDatabase;

class OpenNapManagementBackendTest : public ::testing::Test {
protected:
  OpenNapManagementBackendTest() {
    runtime_ = std::make_shared<SessionRuntime>();
    runtime_->registry = harness_.registry;
    runtime_->server_name = "here.example";
    // The ban command stores its bans through the login authority.
    testing::install_login_authority(*runtime_, pool_, db_.database());
    service_.install_session_runtime(runtime_);
    backend_.emplace(service_, pool_);
  }

  // The management routes over a backend of this service, without an operation log.
  AdminRouter router() {
    ManagementState state{std::nullopt, std::make_shared<OpenNapManagementBackend>(service_, pool_),
                          std::make_shared<ListCursorStore>(), {3}, &pool_};
    return management_router(std::move(state));
  }

  static AdminRequest post(std::string path, std::string body) {
    AdminRequest request;
    request.method = "POST";
    request.path = std::move(path);
    request.headers.set("content-type", "application/json");
    request.body = std::move(body);
    request.admin = AuthenticatedAdmin{std::string("root"), {}};
    return request;
  }

  // "<user>!<address> by <admin> [<reason>]" of each stored ban, in that order, "; "
  // between them ("<none>" without bans).
  std::string stored_bans() {
    return testing::text(
        db_, "SELECT group_concat(ban, '; ') FROM (SELECT coalesce(b.username, '*') || '!' || "
             "coalesce(b.ip_address, '*') || ' by ' || s.admin || ' [' || b.reason || ']' AS ban "
             "FROM ban_entries b JOIN ban_link_sync s ON s.ban_id = b.id ORDER BY 1)");
  }

  void add_ban(unsigned char n, std::optional<std::int64_t> expires_at = std::nullopt) {
    NewBan ban{.id = testing::test_id(n),
               .username = "u" + std::to_string(n),
               .ip_address = std::nullopt,
               .admin = "op",
               .reason = "spam",
               .banned_at = 100,
               .banned_at_utc = format_utc_timestamp(100).value()};
    if (expires_at) {
      ban.expires_at = expires_at;
      ban.expires_at_utc = format_utc_timestamp(*expires_at).value();
    }
    ASSERT_TRUE(insert_ban(db_.database(), ban).has_value());
  }

  static ListComputation after(const ListComputation& first, const std::string& token,
                               const std::optional<std::string>& position) {
    ListComputation next = first;
    next.resumed.emplace(token, position.value_or(""));
    return next;
  }

  AccountDatabase db_;
  RegistryHarness harness_;
  BlockingPool pool_{2};
  OpenNapService service_{db_.database()};
  std::shared_ptr<SessionRuntime> runtime_;
  std::optional<OpenNapManagementBackend> backend_;
};

TEST_F(OpenNapManagementBackendTest, RegisteredPagesFollowTheUsersRevision) {
  for (unsigned char n = 1; n <= 101; ++n) {
    db_.add_account(n, fmt::format("user{:03}", n));
  }
  db_.exec(fmt::format("INSERT INTO friend_accounts (account_id) VALUES ({})",
                       testing::blob_literal(testing::test_id(1))));
  db_.exec(fmt::format("UPDATE user_link_sync SET last_ipv6 = '2001:db8::1' "
                       "WHERE user_id = {}",
                       testing::blob_literal(testing::test_id(1))));
  ListComputation first;
  first.limit = 100;
  const auto one = backend_->list_registered_users(first);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->rows.size(), 100u);
  EXPECT_EQ(one->total_count, 101u);
  EXPECT_TRUE(one->dataset_token.starts_with("users:"));
  const RegisteredUserRow& top = one->rows[0];
  EXPECT_EQ(top.id, "5A000000000000000000000000000001");
  EXPECT_EQ(top.username, "user001");
  EXPECT_EQ(top.level_name, "User");
  EXPECT_TRUE(top.is_friend);
  // The fixture's account stores 1.2.3.4 and state bits 5 (muzzled, not cloaked).
  EXPECT_EQ(top.last_ip_address, "1.2.3.4 / 2001:db8::1");
  EXPECT_TRUE(top.muzzled);
  EXPECT_FALSE(top.cloaked);
  EXPECT_EQ(top.transfer, (RegisteredTransferFigures{3, 4}));

  const auto two =
      backend_->list_registered_users(after(first, one->dataset_token, one->next_position));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->rows.size(), 1u);
  EXPECT_EQ(two->rows[0].username, "user101");
  EXPECT_FALSE(two->next_position);

  // Any change of the accounts ends the cursor; so does a position that does not read.
  db_.add_account(200, "late");
  EXPECT_EQ(
      backend_->list_registered_users(after(first, one->dataset_token, one->next_position)).error(),
      ListFailure::Stale);
  ListComputation sorted = first;
  sorted.sort = ListSort{"backupScore", SortDirection::Descending};
  const auto by_backup = backend_->list_registered_users(sorted);
  ASSERT_TRUE(by_backup);
  // Without a backup service nobody has figures: every direction keeps the name order.
  EXPECT_EQ(by_backup->rows[0].username, "late");
  EXPECT_EQ(by_backup->rows[0].backup, std::nullopt);
  EXPECT_EQ(by_backup->next_position, "100");
  EXPECT_EQ(by_backup->total_count, 102u);
  const auto backup_two =
      backend_->list_registered_users(after(sorted, by_backup->dataset_token, "+100"));
  ASSERT_TRUE(backup_two);
  EXPECT_EQ(backup_two->rows.size(), 2u);
  EXPECT_EQ(backup_two->rows[1].username, "user101");
  EXPECT_FALSE(backup_two->next_position);
  EXPECT_EQ(backend_->list_registered_users(after(sorted, by_backup->dataset_token, "x")).error(),
            ListFailure::Stale);
}

TEST_F(OpenNapManagementBackendTest, BanPagesHideExpiredBans) {
  for (unsigned char n = 1; n <= 101; ++n) {
    add_ban(n);
  }
  add_ban(150, 200); // long expired
  ListComputation first;
  first.limit = 100;
  const auto one = backend_->list_bans(first);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->total_count, 101u);
  ASSERT_EQ(one->rows.size(), 100u);
  EXPECT_EQ(one->rows[0].hex_id, "5A000000000000000000000000000001");
  EXPECT_EQ(one->rows[0].reason, "spam");
  EXPECT_FALSE(one->rows[0].expires_at_utc);
  const auto two = backend_->list_bans(after(first, one->dataset_token, one->next_position));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->rows.size(), 1u);
  EXPECT_EQ(two->rows[0].username, "u101");
  // A ban added between two pages ends the cursor.
  add_ban(160);
  EXPECT_EQ(backend_->list_bans(after(first, one->dataset_token, one->next_position)).error(),
            ListFailure::Stale);
}

TEST_F(OpenNapManagementBackendTest, OnlinePageFromTheRegistry) {
  // A registered user may log in twice.
  harness_.login(
      {.name = "Alice", .account = test_account(1), .address = "192.0.2.1", .link_speed = 8});
  harness_.login(
      {.name = "Alice", .account = test_account(1), .address = "192.0.2.2", .link_speed = 8});
  harness_.login({.name = "bob", .address = "192.0.2.3", .link_speed = 11});
  const auto page = backend_->list_online_users(ListComputation{});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->rows.size(), 2u);
  EXPECT_EQ(page->rows[0].name, "Alice");
  EXPECT_EQ(page->rows[0].terminal_count, 2u);
  EXPECT_EQ(page->rows[0].ip_address, "192.0.2.1,192.0.2.2");
  EXPECT_EQ(page->rows[0].reported_speed, "DSL");
  EXPECT_EQ(page->rows[0].server_name, "here.example");
  EXPECT_EQ(page->rows[0].muzzled, false);
  EXPECT_EQ(page->rows[1].reported_speed, "Unknown");
  // A login between two pages changes the token.
  const std::string token = page->dataset_token;
  harness_.login({.name = "carol"});
  ListComputation resumed;
  resumed.resumed.emplace(token, std::string("alice"));
  EXPECT_EQ(backend_->list_online_users(resumed).error(), ListFailure::Stale);
}

TEST_F(OpenNapManagementBackendTest, OnlinePagesExpireWhenLinkedUsersChange) {
  auto directory = std::make_shared<NetworkUserDirectory>();
  runtime_->user_directory = directory;
  harness_.login({.name = "alice", .address = "192.0.2.1"});
  ASSERT_EQ(directory->upsert_remote_user(remote_entry("bob", 4, 2), nullptr).outcome,
            RemoteUpsert::Outcome::Inserted);
  const auto page = backend_->list_online_users(ListComputation{});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->rows.size(), 2u);
  EXPECT_FALSE(page->rows[1].local);
  ListComputation resumed;
  resumed.resumed.emplace(page->dataset_token, std::string("alice"));
  ASSERT_TRUE(backend_->list_online_users(resumed)) << "nothing changed yet";

  // Only the linked side changes: the local directory's revision stays where it was.
  const auto expires = [&](const char* what) {
    EXPECT_EQ(backend_->list_online_users(resumed).error(), ListFailure::Stale) << what;
    const auto fresh = backend_->list_online_users(ListComputation{});
    ASSERT_TRUE(fresh);
    resumed.resumed.emplace(fresh->dataset_token, std::string("alice"));
  };
  ASSERT_EQ(directory->upsert_remote_user(remote_entry("carol", 4, 2), nullptr).outcome,
            RemoteUpsert::Outcome::Inserted);
  expires("a linked user arrived");
  ASSERT_FALSE(directory->remove_remote_user_held("bob", nullptr).empty());
  expires("a linked user left");
}

TEST_F(OpenNapManagementBackendTest, OperationsWithoutAConsoleSessionAreUnavailable) {
  db_.add_account(1, "amy");
  Uuid amy;
  std::copy_n(testing::test_id(1).begin(), 16, amy.bytes.begin());
  EXPECT_EQ(backend_->registered_username(amy), "amy");
  EXPECT_EQ(backend_->registered_username(Uuid{}).error(), ManagementOutcome::NotFound);
  boost::asio::io_context io;
  EXPECT_EQ(testing::run_coro(io, [&] { return backend_->set_registered_level(amy, 2); }),
            ManagementOutcome::Unavailable);
  EXPECT_EQ(testing::run_coro(io, [&] { return backend_->delete_registered_user(amy); }),
            ManagementOutcome::Unavailable);
  EXPECT_EQ(testing::run_coro(io, [&] { return backend_->delete_registered_user(Uuid{}); }),
            ManagementOutcome::NotFound);
  // The friend mark needs no console; an unknown account is not found.
  EXPECT_EQ(backend_->set_friend_membership(amy, true, "root"), ManagementOutcome::Done);
  EXPECT_EQ(testing::number(db_, "SELECT count(*) FROM friend_accounts"), 1);
  EXPECT_EQ(backend_->set_friend_membership(Uuid{}, true, "root"), ManagementOutcome::NotFound);
  // Nothing changed the level.
  EXPECT_EQ(testing::number(db_, "SELECT level FROM users"), 1);
}

// Without a console session the commands have no one to run as and answer
// "unavailable"; bans are made in the console user's name and the cloak is the
// registry's own, so both still work.
TEST_F(OpenNapManagementBackendTest, WithoutAConsoleSessionBansAndTheCloakStillWork) {
  const SessionHandle mallory =
      harness_.login({.name = "Mallory", .level = UserLevel::Moderator, .address = "192.0.2.9"});
  const AdminRouter routes = router();
  boost::asio::io_context io;
  const auto act = [&](std::string body) {
    return testing::run_coro(io, [&] {
             return routes.handle(post("/api/v1/admin/users/online/actions", body));
           })
        .body;
  };
  const std::string unavailable = R"({"results":[{"name":"mallory","result":"unavailable"}]})";
  for (const std::string_view action : {"idBan", "ipBan"}) {
    EXPECT_EQ(act(fmt::format(R"({{"action":"{}","names":["mallory"],"reason":"spam"}})", action)),
              unavailable)
        << action;
  }
  for (const std::string_view action : {"disconnect", "toggleMuzzle", "nuke"}) {
    EXPECT_EQ(act(fmt::format(R"({{"action":"{}","names":["mallory"]}})", action)), unavailable)
        << action;
  }
  EXPECT_EQ(act(R"({"action":"toggleCloak","names":["mallory"]})"),
            R"({"results":[{"name":"mallory","result":"ok"}]})");

  EXPECT_EQ(stored_bans(), "*!192.0.2.9 by Admin [mallory: spam]; mallory!* by Admin [spam]");
  const std::optional<SessionSnapshot> after = harness_.registry->snapshot_by_session(mallory);
  ASSERT_TRUE(after); // still online
  EXPECT_TRUE(after->identity.cloaked);
  EXPECT_FALSE(after->identity.muzzled);
}

// The store checks and inserts a ban in one write transaction: of two adds of one mask at
// once, one stores it and the other finds it there.
TEST_F(OpenNapManagementBackendTest, TwoAddsOfOneMaskAtOnceStoreItOnce) {
  const AdminRouter routes = router();
  boost::asio::io_context io;
  std::vector<unsigned> statuses;
  std::vector<std::string> bodies;
  for (int i = 0; i < 2; ++i) {
    boost::asio::co_spawn(
        io, routes.handle(post("/api/v1/admin/bans", R"({"username":"amy","durationSecs":0})")),
        [&](std::exception_ptr error, AdminResponse response) {
          EXPECT_FALSE(error);
          statuses.push_back(response.status);
          bodies.push_back(response.body);
        });
  }
  io.run();
  std::ranges::sort(statuses);
  std::ranges::sort(bodies);
  EXPECT_EQ(statuses, (std::vector<unsigned>{201, 409}));
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"error":"ban_exists"})", R"({"ok":true})"}));
  EXPECT_EQ(stored_bans(), "amy!* by Admin [n/a]");
}

TEST_F(OpenNapManagementBackendTest, RegisteredBanSubjectsAndStoredCloak) {
  // amy was last seen at both addresses (IPv4 1.2.3.4 stored), bob nowhere.
  db_.add_account(1, "amy");
  db_.add_account(2, "bob");
  db_.exec("UPDATE user_link_sync SET last_ipv6 = '2001:db8::5' WHERE user_id = " +
           testing::blob_literal(testing::test_id(1)));
  db_.exec("UPDATE user_link_sync SET last_ipv4 = 0, state_bits = 0 WHERE user_id = " +
           testing::blob_literal(testing::test_id(2)));
  Uuid amy;
  Uuid bob;
  std::copy_n(testing::test_id(1).begin(), 16, amy.bytes.begin());
  std::copy_n(testing::test_id(2).begin(), 16, bob.bytes.begin());
  const auto subject = backend_->registered_user_ban_subject(amy);
  ASSERT_TRUE(subject);
  EXPECT_EQ(subject->username, "amy");
  EXPECT_EQ(subject->address, "2001:db8::5");
  EXPECT_EQ(backend_->registered_user_ban_subject(bob)->address, std::nullopt);
  EXPECT_EQ(backend_->registered_user_ban_subject(Uuid{}).error(), ManagementOutcome::NotFound);

  // Below Moderator the cloak is refused; offline, the stored flag flips and stays.
  EXPECT_EQ(backend_->toggle_registered_cloak(bob).error(), ManagementOutcome::Rejected);
  db_.exec("UPDATE users SET level = 2");
  EXPECT_EQ(backend_->toggle_registered_cloak(bob), true);
  EXPECT_EQ(testing::number(db_, "SELECT state_bits FROM user_link_sync WHERE user_id = " +
                                     testing::blob_literal(testing::test_id(2))),
            8);
  EXPECT_EQ(backend_->toggle_registered_cloak(bob), false);
  EXPECT_EQ(backend_->toggle_registered_cloak(Uuid{}).error(), ManagementOutcome::NotFound);
}

// A link layer that answers every disconnect with one result and keeps what it was asked.
struct FixedLinkControl final : ServerLinkControl {
  LinkDropResult result{LinkDropOutcome::Done, "hub.example"};
  std::vector<std::string> asked;

  boost::asio::awaitable<LinkRequestOutcome> request_link(std::string) override {
    co_return LinkRequestOutcome::Unavailable;
  }
  boost::asio::awaitable<LinkDropResult>
  disconnect_or_kill(std::string host_name, bool disconnect, std::string actor,
                     std::optional<std::uint16_t> port) override {
    asked.push_back(host_name + ":" + (port ? std::to_string(*port) : "any") +
                    (disconnect ? " disconnect " : " kill ") + actor);
    co_return result;
  }
  boost::asio::awaitable<LinkRemoveOutcome> remove_server(std::string) override {
    co_return LinkRemoveOutcome::Refused;
  }
};

TEST_F(OpenNapManagementBackendTest, LinkDisconnectGoesThroughTheLinkLayer) {
  boost::asio::io_context io;
  const auto disconnect = [&] {
    return testing::run_coro(io,
                             [&] { return backend_->disconnect_linked_server("hub.example", 8888); });
  };
  {
    testing::CapturedLines captured;
    EXPECT_EQ(disconnect(), ManagementOutcome::Unavailable);
    ASSERT_EQ(captured.lines.size(), 1u);
    EXPECT_EQ(captured.lines[0],
              "KESTRUM_ADMIN_DELINK_DEGRADED error_id=link-runtime-unavailable\n");
  }

  testing::OperationLogFixture log;
  runtime_->language = ProtocolLanguage::English;
  runtime_->operation_log = std::make_shared<const OperationLog>(*log.log);
  auto control = std::make_shared<FixedLinkControl>();
  runtime_->server_link_control->hook = control;
  struct Case {
    LinkDropResult link;
    ManagementOutcome answer;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases{
      {{LinkDropOutcome::Done, "Hub.Example"}, ManagementOutcome::Done, {}},
      {{LinkDropOutcome::NoSuchServer, {}}, ManagementOutcome::NotFound, {}},
      {{LinkDropOutcome::Refused, {}}, ManagementOutcome::Conflict, {}},
      // Control characters of the failure text, C1 ones too, become one space each.
      {{LinkDropOutcome::Failed, "hub\nexample\x7f\xC2\x85" "end\r"},
       ManagementOutcome::Unavailable,
       {"KESTRUM_ADMIN_DELINK_DEGRADED error_id=disconnect-failed host=hub example  end \n"}},
  };
  for (const Case& c : cases) {
    control->result = c.link;
    testing::CapturedLines captured;
    EXPECT_EQ(disconnect(), c.answer) << c.link.text;
    std::vector<std::string> delink_lines;
    std::ranges::copy_if(
        captured.lines, std::back_inserter(delink_lines),
        [](const std::string& line) { return line.starts_with("KESTRUM_ADMIN_DELINK"); });
    EXPECT_EQ(delink_lines, c.lines) << c.link.text;
    // Only a closed link is told to the operators, under the name the link layer returned.
    const std::vector<JsonValue> events = log.events();
    if (c.link.outcome == LinkDropOutcome::Done) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(testing::member(testing::member(events[0], "fields"), "notice"),
                JsonValue("Disconnected from Hub.Example - disconnect requested by Admin."));
    } else {
      EXPECT_TRUE(events.empty()) << c.link.text;
    }
  }
  // The server named by host and port is dropped in the console user's name, and told
  // to the peer.
  EXPECT_EQ(control->asked.front(), "hub.example:8888 disconnect Admin");
  EXPECT_EQ(control->asked.size(), cases.size());
}

TEST_F(OpenNapManagementBackendTest, TargetsResolveToTheServersSpelling) {
  harness_.login({.name = "Alice"});
  EXPECT_EQ(resolve_online_target(service_, "aLICE"), "Alice");
  // Without a user directory a name that is not online here is unknown.
  EXPECT_EQ(resolve_online_target(service_, "bob").error(), ManagementOutcome::NotFound);
  OpenNapService bare{db_.database()};
  EXPECT_EQ(resolve_online_target(bare, "Alice").error(), ManagementOutcome::Unavailable);
}

TEST(ManagementOutcomeWords, CommandStatusResultWordAndAudit) {
  struct Row {
    ManagementOutcome outcome;
    std::string_view word;
    AuditOutcome audit;
  };
  for (const Row& row :
       {Row{ManagementOutcome::Done, "ok", AuditOutcome::Success},
        Row{ManagementOutcome::Unavailable, "unavailable", AuditOutcome::Failure},
        Row{ManagementOutcome::Unusable, "unavailable", AuditOutcome::Failure},
        Row{ManagementOutcome::NotFound, "not_found", AuditOutcome::Rejected},
        Row{ManagementOutcome::Rejected, "rejected", AuditOutcome::Rejected},
        Row{ManagementOutcome::Conflict, "conflict", AuditOutcome::Rejected},
        Row{static_cast<ManagementOutcome>(7), "unavailable", AuditOutcome::Failure}}) {
    EXPECT_EQ(outcome_result_word(row.outcome), row.word);
    EXPECT_EQ(audit_outcome_of(row.outcome), row.audit);
  }
  EXPECT_EQ(outcome_of_command(CommandStatus::Done), ManagementOutcome::Done);
  EXPECT_EQ(outcome_of_command(CommandStatus::Refused), ManagementOutcome::Rejected);
  EXPECT_EQ(outcome_of_command(CommandStatus::Failed), ManagementOutcome::Unavailable);
}

TEST(ManagementRowBuilders, ChannelPayloadSizesAndLinkIds) {
  ChannelSummary channel;
  channel.name = "#lobby";
  channel.topic = "caf\xC3\xA9";                     // CP932 writes "?" for the é
  channel.motd = "; hidden\nhello \"all\"\r\n;also"; // one line is sent
  channel.modes = ChannelModes::kRegistered | ChannelModes::kTopic;
  channel.min_level = 2;
  channel.locally_defined = true;
  const ChannelRow row = build_channel_row(channel, "Moderator", 8192);
  EXPECT_EQ(row.required_level, "moderator");
  EXPECT_EQ(row.state, (ChannelStateFlags{true, false, false, true, false}));
  EXPECT_TRUE(row.motd_editable);
  // "#lobby caf\xC3\xA9" in UTF-8 is the larger; the MOTD line is an emote from Server.
  EXPECT_EQ(row.topic_payload_size, 12u);
  EXPECT_EQ(row.motd_payload_size, channel_motd_payload_size("#lobby", "hello \"all\"", true));
  EXPECT_TRUE(row.motd_payload_size);

  channel.motd = ";only\n;comments";
  EXPECT_FALSE(build_channel_row(channel, "", 8192).motd_payload_size);
  // A name CP932 cannot hold gives only the UTF-8 size.
  EXPECT_FALSE(channel_topic_payload_size("#\xF0\x9F\x98\x80", "t", false));
  EXPECT_EQ(channel_topic_payload_size("#\xF0\x9F\x98\x80", "t", true), 7u);

  LinkedServerSummary server;
  server.hostname = "192.0.2.9";
  server.port = 8888;
  const LinkedServerRow link = build_linked_server_row(server);
  EXPECT_EQ(link.id, "[192.0.2.9]:8888");
  EXPECT_FALSE(link.state);
  EXPECT_FALSE(link.last_error);
  EXPECT_EQ(link.auth_mode, "password");
}

} // namespace
} // namespace kestrum
