/*
 * Drives LinkInboundSink, which applies what linked servers report (users, syncs, kills, bans,
 * points) to the local session registry and the network user directory. SinkFixture supplies both
 * on one lock, with an account database and fakes that write into one shared event log, so tests
 * can check the order of announcements. Its settings have to be in place before make_sink, which
 * reads them. Admissions and syncs take two steps: a preview of nick collisions, then an apply
 * that hands its input back if registry or directory changed in between.
 */
#include "links/link_event_sinks.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "links/linked_user_record.hpp"
#include "persistence/access/ban_store.hpp"
#include "persistence/access/ban_times.hpp"
#include "server/channels/registry/channel_registry_fixture.hpp"
#include "server/links/sink_event_log.hpp"
#include "server/links/sink_previewed_steps.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/captured_lines.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/operation_log_fixture.hpp"
#include "server/support/remote_entry.hpp"
#include "server/support/session_registry_fixture.hpp"
#include "server/support/set_once_cells.hpp"

namespace kestrum::testing {
namespace {

namespace asio = boost::asio;

// Places every nick behind link 4, the same number the report in the test below gives as its
// sending link, so the balance comes from the link the user is on.
class RemoteDirectory final : public UserDirectory {
public:
  std::optional<NetworkUserView> lookup_network_user(std::string_view) const override {
    return std::nullopt;
  }
  std::vector<RemoteLocation> remote_locations(std::string_view) const override { return {}; }
  UserPresence find_user_presence(std::string_view) const override {
    return {UserPresence::Kind::Remote, 4};
  }
};

// Notes the calling thread in each method. The lookup returns an account, so the sink goes on from
// it to the balance write and both steps leave an entry. The list has no lock; the test reads it
// after the coroutine has finished.
class ThreadRecordingStore final : public LinkedPointBalanceStore {
public:
  std::vector<std::thread::id> threads;
  std::expected<std::optional<AccountRef>, AccountStoreError>
  load_link_sync_credentials(std::string_view, std::string_view) override {
    threads.push_back(std::this_thread::get_id());
    return AccountRef{};
  }
  std::expected<void, PointError> apply_linked_point_balance(const AccountRef&, std::int64_t,
                                                             std::optional<std::int64_t>,
                                                             bool) override {
    threads.push_back(std::this_thread::get_id());
    return {};
  }
  std::expected<void, PointError> apply_linked_point_delta(const AccountRef&,
                                                           std::int64_t) override {
    threads.push_back(std::this_thread::get_id());
    return {};
  }
};

TEST(LinkInboundSink, PointBalanceStoreWorkRunsOnThePoolNotTheLinkTask) {
  asio::io_context io;
  BlockingPool pool(2);
  auto store = std::make_shared<ThreadRecordingStore>();
  auto identity = LocalLinkIdentity::create("KESTRUM 1.3.20", "19", 7, "kestrum", "");
  ASSERT_TRUE(identity.has_value());
  auto sink = std::make_shared<LinkInboundSink>(
      LinkSinkHandles{.directory = std::make_shared<RemoteDirectory>(), .points = store, .pool = &pool},
      *identity, LinkRuntimeSettings{});

  LinkedPointBalanceReport report{.variant = 1,
                                  .nick = "Alice",
                                  .sending_link = 4,
                                  .credential_selector = SecretBytes::copy_of("sel"),
                                  .balance = 10,
                                  .update_time = std::nullopt};
  testing::run_coro(io, [&]() -> asio::awaitable<void> {
    co_await sink->linked_point_balance(std::move(report));
  });

  // One entry for the credential lookup and one for the balance write. Checking the count first
  // means a step that was skipped cannot pass as one that ran on the pool.
  ASSERT_EQ(store->threads.size(), 2u);
  for (const std::thread::id thread : store->threads) {
    EXPECT_NE(thread, std::this_thread::get_id());
  }
}


// ---- The sink over a real registry and directory --------------------------------------

NetworkUserView sink_remote_user(std::string nick, std::int64_t link_id, std::int32_t server,
                                 UserLevel level = UserLevel::User) {
  // The speed and the client show up again in what the tests expect: "sign-on Ann 3" in the event
  // log and "remote client" in the operation log.
  NetworkUserView user = remote_entry(std::move(nick), link_id, server, level);
  user.link_speed = 3;
  user.client = "remote client";
  return user;
}

// Records meant for a snapshot pass 0 as link_id, because the link is given when the snapshot is
// applied: Ann goes in with 0 and stands in the directory with 5.
RemoteUserRecord sink_record(std::string nick, std::int64_t link_id, std::int32_t server,
                             bool registered = false, UserLevel level = UserLevel::User) {
  return RemoteUserRecord{.entry = sink_remote_user(std::move(nick), link_id, server, level),
                          .registered = registered};
}

// A sink over a registry without a database, its directory on the registry's lifecycle
// lock, a main database with accounts, and fakes that log what users are told.
struct SinkFixture : RegistryHarness {
  // Ties the directory to the registry and fills the cells once. The cells do not own what they
  // point to; the fixture's members keep those objects alive, so resetting f.guild also takes the
  // guild away from a sink that has already been made.
  SinkFixture() {
    directory->set_session_registry(registry);
    (void)hotlist_cell->set(hotlist);
    (void)guild_cell->set(guild);
    (void)capacity_cell->set(capacity);
  }

  // Copies the plain settings (limit, language, points, pool) into the handles at the time of the
  // call, so changing one afterwards has no effect on this sink. The capacity goes in as a cell
  // and can still change under a finished sink.
  std::shared_ptr<LinkInboundSink> make_sink() {
    LinkSinkHandles handles =
        testing::announcing_sink_handles(registry, directory, recorder, guild_cell, hotlist_cell);
    handles.database = accounts.database();
    handles.session_capacity = capacity_cell;
    handles.frame_payload_limit = frame_limit;
    handles.language = language;
    handles.points = points;
    handles.pool = pool;
    handles.channels = channels_cell;
    handles.operation_log = operation_log;
    // Without the switch the handle stays unset, which is a third state beside on and off. The
    // tests use it where the sharing decision is to stand by itself.
    if (multi_login) {
      handles.multi_login = std::make_shared<SetOnceWeak<const std::atomic<bool>>>();
      (void)handles.multi_login->set(multi_login);
    }
    // Takes the database away from the sink while the fixture keeps its own, for tests of a sync
    // that needs to store something.
    if (!with_database) {
      handles.database.reset();
    }
    return std::make_shared<LinkInboundSink>(std::move(handles), testing::sink_test_identity(),
                                             LinkRuntimeSettings{});
  }

  // Declared above the fakes because they are given this log when they are built, and members are
  // initialised in declaration order.
  SinkEventLog events;
  std::shared_ptr<NetworkUserDirectory> directory =
      std::make_shared<NetworkUserDirectory>(registry->lifecycle_mutex());
  std::shared_ptr<SinkHotlist> hotlist = std::make_shared<SinkHotlist>(events);
  std::shared_ptr<SinkGuild> guild = std::make_shared<SinkGuild>(events);
  std::shared_ptr<SinkRecorder> recorder = std::make_shared<SinkRecorder>(events);
  std::shared_ptr<SetOnceWeak<HotlistContext>> hotlist_cell =
      std::make_shared<SetOnceWeak<HotlistContext>>();
  std::shared_ptr<SetOnceWeak<GuildService>> guild_cell =
      std::make_shared<SetOnceWeak<GuildService>>();
  // Starts at zero, which the budget test uses as its lowest case.
  std::shared_ptr<std::atomic<std::uint64_t>> capacity =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<SetOnceWeak<const std::atomic<std::uint64_t>>> capacity_cell =
      std::make_shared<SetOnceWeak<const std::atomic<std::uint64_t>>>();
  std::uint64_t frame_limit = 0;
  ProtocolLanguage language = ProtocolLanguage::Japanese;
  std::shared_ptr<LinkedPointBalanceStore> points{};
  BlockingPool* pool = nullptr;
  bool with_database = true;
  std::shared_ptr<OperationLog> operation_log{};
  // The multi-login switch the sink reads; none: no cell (the decision alone).
  std::shared_ptr<std::atomic<bool>> multi_login{};
  std::shared_ptr<ChannelRegistry> channels = std::make_shared<ChannelRegistry>();
  // Set here to the registry above. A test that wants another channel registry must replace this
  // cell as well, since a cell takes its value once.
  std::shared_ptr<SetOnceWeak<ChannelRegistry>> channels_cell = testing::cell_of(channels);
  testing::AccountDatabase accounts;
};

TEST(LinkInboundSink, SyncBudgetReadsTheLiveSessionCapacity) {
  SinkFixture f;
  const auto sink = f.make_sink();
  // A capacity of 0 counts as one session: 4096 + 4 * 1 = 4100 for the unit, and four units,
  // 16400, for the total.
  EXPECT_EQ(sink->sync_budget().unit, 4100u);
  EXPECT_EQ(sink->sync_budget().total, 16400u);
  f.capacity->store(70000);
  // The same sink sees the new capacity without being rebuilt. The count is capped at 65535, so
  // 70000 gives 4096 + 4 * 65535 = 266236.
  EXPECT_EQ(sink->sync_budget().unit, 4096u + 4u * 65535u);
}

TEST(LinkInboundSink, MultiLoginDecision) {
  const std::map<std::string, UserLevel> stored_levels = {
      {"ann", UserLevel::User}, {"root", UserLevel::Console}, {"bob", UserLevel::User}};
  // Stands in for the account database. A key that is not in the map gives an empty optional,
  // meaning no such account, which is different from the failed lookup tested at the end.
  const StoredAccountLevel stored = [&](std::string_view key)
      -> std::expected<std::optional<UserLevel>, AccountStoreError> {
    const auto found = stored_levels.find(std::string(key));
    return found == stored_levels.end() ? std::nullopt : std::optional(found->second);
  };
  const struct {
    const char* what;
    std::vector<TestLogin> local;
    std::vector<NetworkUserView> remote;
    RemoteUserRecord record;
    // The level of a holder of the nick earlier in the same batch, who is not yet in the registry
    // or the directory; empty if there is none.
    std::optional<UserLevel> other;
    bool expected;
  } cases[] = {
      {"registered beside a registered local terminal",
       {{.name = "Ann", .account = test_account(1)}}, {}, sink_record("ann", 5, 50, true), {}, true},
      {"unregistered newcomer", {{.name = "Ann", .account = test_account(1)}}, {},
       sink_record("ann", 5, 50, false), {}, false},
      {"Console newcomer", {{.name = "Ann", .account = test_account(1)}}, {},
       sink_record("ann", 5, 50, true, UserLevel::Console), {}, false},
      {"Console holder earlier in the batch", {}, {}, sink_record("ann", 5, 50, true),
       UserLevel::Console, false},
      {"a holder earlier in the batch", {}, {}, sink_record("ann", 5, 50, true), UserLevel::User, true},
      {"an unregistered local terminal", {{.name = "Ann"}}, {},
       sink_record("ann", 5, 50, true), {}, false},
      {"a Console local terminal", {{.name = "Ann", .level = UserLevel::Console, .account = test_account(1)}},
       {}, sink_record("ann", 5, 50, true), {}, false},
      {"a Console entry behind another link", {}, {sink_remote_user("ann", 6, 60, UserLevel::Console)},
       sink_record("ann", 5, 50, true), {}, false},
      {"an entry behind another link", {}, {sink_remote_user("ann", 6, 60)},
       sink_record("ann", 5, 50, true), {}, true},
      // Its own link's entries are the newcomer's earlier reports: nobody else holds it.
      {"held only on the newcomer's own link", {}, {sink_remote_user("ann", 5, 51, UserLevel::Console)},
       sink_record("ann", 5, 50, true), {}, false},
      {"stored account of level Console", {}, {sink_remote_user("root", 6, 60)},
       sink_record("root", 5, 50, true), {}, false},
      {"no stored account", {}, {sink_remote_user("cid", 6, 60)}, sink_record("cid", 5, 50, true), {},
       false},
  };
  // Every case gets its own registry and directory, so a holder from one case cannot sway the
  // next.
  for (const auto& c : cases) {
    RegistryHarness sessions;
    NetworkUserDirectory directory(sessions.registry->lifecycle_mutex());
    for (const TestLogin& login : c.local) {
      (void)sessions.login(login);
    }
    for (const NetworkUserView& entry : c.remote) {
      // A remote holder that was not added would turn the case into one without a holder, and the
      // cases that expect false would pass for the wrong reason.
      EXPECT_TRUE(directory.add_remote_terminal(entry)) << c.what;
    }
    EXPECT_EQ(decide_multi_login(sessions.reg(), directory, stored, c.record, c.other), c.expected)
        << c.what;
  }

  // Ann is registered here and the newcomer is too, as in the first case that allows sharing, so
  // the decision gets as far as asking for the stored level.
  RegistryHarness sessions;
  NetworkUserDirectory directory(sessions.registry->lifecycle_mutex());
  (void)sessions.login({.name = "Ann", .account = test_account(1)});
  const StoredAccountLevel failing = [](std::string_view) -> std::expected<std::optional<UserLevel>, AccountStoreError> {
    AccountStoreError error;
    error.kind = AccountStoreError::Kind::Storage;
    return std::unexpected(error);
  };
  // A failed lookup comes back as an error rather than as a plain no, so the caller can tell a
  // refusal from a database it could not read.
  EXPECT_EQ(decide_multi_login(sessions.reg(), directory, failing, sink_record("ann", 5, 50, true), {}),
            std::unexpected(LinkSinkError::MultiLoginAccountLookup));
}

// The preview goes stale on any change of the registry or the directory, whether it
// touches the snapshot's nicks or not: the sync hands the snapshot back until a preview
// taken after the last change.
TEST(LinkInboundSink, PreviewNamesHeldNicksAndGoesStaleOnAnyLogin) {
  SinkFixture f;
  const auto sink = f.make_sink();
  (void)f.login({.name = "Local"});
  ASSERT_TRUE(f.directory->add_remote_terminal(sink_remote_user("Elsewhere", 6, 60)));
  SyncSnapshot snapshot;
  // The five records cover a free nick, a local holder and a remote holder spelled in another
  // case, and one nick twice within the batch.
  snapshot.users = {sink_record("fresh", 0, 50), sink_record("local", 0, 50),
                    sink_record("ELSEWHERE", 0, 50), sink_record("twice", 0, 50),
                    sink_record("Twice", 0, 51)};
  const auto preview = sink->preview_user_collisions(snapshot.users);
  ASSERT_TRUE(preview.has_value());
  // Entries keep the order and the spelling of the records, not of the holders: "ELSEWHERE" rather
  // than "Elsewhere". Of the pair just the second is named, as the first of them is what holds the
  // nick by then.
  EXPECT_EQ(preview->entries, (std::vector<CollisionEntry>{
                                  {"local", false}, {"ELSEWHERE", false}, {"Twice", false}}));

  // One change to the registry and one to the directory. Neither touches a nick in the snapshot,
  // so a preview that watched its own nicks alone would wrongly stay valid.
  const std::function<void()> changes[] = {
      [&] { (void)f.login({.name = "Unrelated"}); },
      [&] { f.directory->set_link_route(LinkRoute{.link_slot = 50, .first_text = "far", .link_id = 5}); },
  };
  for (const auto& change : changes) {
    const auto taken = sink->preview_user_collisions(snapshot.users);
    ASSERT_TRUE(taken.has_value());
    change();
    auto stale = sink->apply_sync_snapshot_with_preview(*taken, snapshot, 5, kNoSyncDeadline);
    ASSERT_TRUE(stale.has_value());
    // A stale preview is no error: the call succeeds and the variant holds the snapshot again, for
    // the caller to preview and apply once more.
    ASSERT_TRUE(std::holds_alternative<SyncSnapshot>(*stale));
    EXPECT_EQ(std::get<SyncSnapshot>(*stale).users, snapshot.users);
    // The check for staleness comes before any change, so a snapshot handed back leaves no user on
    // the link.
    EXPECT_TRUE(f.directory->users_of_link(5).empty());
  }
  const auto current = sink->preview_user_collisions(snapshot.users);
  ASSERT_TRUE(current.has_value());
  const auto applied = sink->apply_sync_snapshot_with_preview(*current, snapshot, 5, kNoSyncDeadline);
  ASSERT_TRUE(applied.has_value());
  EXPECT_TRUE(std::holds_alternative<SyncApplied>(*applied));
  EXPECT_TRUE(f.directory->lookup_network_user("fresh").has_value());
}

// The local holder goes, every terminal of it told to close; the departure named is the
// preferred terminal's, its cloak kept.
TEST(LinkInboundSink, AdmissionWithAPreviewEndsEveryTerminalOfTheLocalHolder) {
  SinkFixture f;
  const auto sink = f.make_sink();
  const SessionHandle first = f.login({.name = "Ann", .account = test_account(1)});
  const SessionHandle second = f.login({.name = "Ann", .account = test_account(1)});
  // Both terminals are cloaked, so the departure carries the flag whichever of the two it is taken
  // from.
  for (const SessionHandle& terminal : {first, second}) {
    SessionRegistryTestAccess::edit(f.reg(), terminal,
                                    [](SessionEntry& entry) { entry.record->identity.cloaked = true; });
  }
  const RemoteUserRecord newcomer = sink_record("ann", 5, 50);
  // The preview works on a span of records; a single newcomer is passed as a batch of one.
  const auto preview = sink->preview_user_collisions(std::span(&newcomer, 1));
  ASSERT_TRUE(preview.has_value());
  const auto admitted = sink->admit_remote_user_with_preview(*preview, newcomer, false);
  ASSERT_TRUE(admitted.has_value());
  const auto* outcome = std::get_if<AdmissionOutcome>(&*admitted);
  ASSERT_NE(outcome, nullptr);
  // LocalEnded means this step removed the local holder and no more. The newcomer is not in the
  // directory yet, and the caller has to admit it again with a new preview, since ending the
  // sessions changed the registry.
  EXPECT_EQ(outcome->kind, AdmissionOutcome::Kind::LocalEnded);
  EXPECT_EQ(outcome->departed, (std::vector<RemoteDeparture>{{"Ann", true}}));
  EXPECT_TRUE(f.reg().snapshots_by_username("ann").empty());
  EXPECT_TRUE(f.controls.at(first).is_raised());
  EXPECT_TRUE(f.controls.at(second).is_raised());
  EXPECT_FALSE(f.directory->lookup_network_user("ann").has_value()) << "admitted on the retry";
  // Announcing the departures is left to the caller. The log compared below holds these two
  // entries alone, which shows that the admission itself told nobody.
  sink->announce_remote_departures(outcome->departed);
  EXPECT_EQ(f.events, (SinkEventLog{"sign-off Ann cloaked", "guild departure Ann"}));
}

TEST(LinkInboundSink, ARegisteredNewcomerStandsBesideTheLocalTerminals) {
  SinkFixture f;
  // Account 1 has to exist in the database as well as on the login, because sharing a nick also
  // depends on the stored level.
  f.accounts.add_account(1, "Ann");
  const auto sink = f.make_sink();
  (void)f.login({.name = "Ann", .account = test_account(1)});
  RemoteUserRecord newcomer = sink_record("ann", 5, 50, true);
  const auto preview = sink->preview_user_collisions(std::span(&newcomer, 1));
  ASSERT_TRUE(preview.has_value());
  // The entry is listed although nobody has to go. A collision that may be shared is still named,
  // with its claim set to Share.
  EXPECT_EQ(preview->entries, (std::vector<CollisionEntry>{{"ann", true, NickClaim::Share}}));
  const auto admitted = sink->admit_remote_user_with_preview(*preview, newcomer, false);
  ASSERT_TRUE(admitted.has_value());
  // Added rather than Replaced or LocalEnded: the local session stays and the linked terminal gets
  // an entry of its own under server 50.
  EXPECT_EQ(std::get<AdmissionOutcome>(*admitted).kind, AdmissionOutcome::Kind::Added);
  EXPECT_TRUE(f.reg().snapshot_by_username("ann").has_value());
  EXPECT_TRUE(f.directory->lookup_terminal_user("ann", 50).has_value());

  // Stored at level Console, the same newcomer may not share the nick.
  SinkFixture g;
  g.accounts.add_account(1, "Ann");
  g.accounts.exec("UPDATE users SET level = 5");
  const auto console_sink = g.make_sink();
  (void)g.login({.name = "Ann", .account = test_account(1)});
  // The newcomer's own record still says level User, so the refusal can come from the stored
  // account alone.
  const auto refused = console_sink->preview_user_collisions(std::span(&newcomer, 1));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->entries, (std::vector<CollisionEntry>{{"ann", false}}));
}

TEST(LinkInboundSink, AStalePreviewHandsTheRecordBack) {
  SinkFixture f;
  const auto sink = f.make_sink();
  RemoteUserRecord newcomer = sink_record("ann", 5, 50);
  const auto preview = sink->preview_user_collisions(std::span(&newcomer, 1));
  ASSERT_TRUE(preview.has_value());
  (void)f.login({.name = "Someone"});
  const auto admitted = sink->admit_remote_user_with_preview(*preview, newcomer, false);
  ASSERT_TRUE(admitted.has_value());
  // As with a sync, the variant holds the input again. The record comes back unchanged, with
  // nothing added and nothing announced.
  EXPECT_EQ(std::get<RemoteUserRecord>(*admitted), newcomer);
  EXPECT_FALSE(f.directory->lookup_network_user("ann").has_value());
  EXPECT_TRUE(f.events.empty());
}

TEST(LinkInboundSink, AdmissionAddsOrReplacesAndAnnouncesOnlyNewNicks) {
  SinkFixture f;
  const auto sink = f.make_sink();
  const auto added = admit_with_fresh_preview(*sink, sink_record("Ann", 5, 50));
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->kind, AdmissionOutcome::Kind::Added);
  // A nick that was not online before is told to the hotlist and the guild, in this order.
  EXPECT_EQ(f.events, (SinkEventLog{"rate online Ann", "sign-on Ann 3", "guild update Ann"}));
  f.events.clear();

  // The same nick from another link and server takes the place of the earlier entry.
  const auto replaced = admit_with_fresh_preview(*sink, sink_record("ann", 6, 60));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->kind, AdmissionOutcome::Kind::Replaced);
  ASSERT_TRUE(replaced->replaced.has_value());
  EXPECT_EQ(replaced->replaced->link_id, 5);
  // The nick was online all along, merely behind another link, so its watchers hear nothing.
  EXPECT_TRUE(f.events.empty());
  const auto now = f.directory->lookup_network_user_location("ANN");
  ASSERT_TRUE(now.has_value());
  // One entry is left, and it is the later one: link 6 and server 60 instead of link 5 and server
  // 50.
  EXPECT_EQ(std::pair(now->link_id, now->link_slot), std::pair(std::int64_t{6}, 60));
  EXPECT_EQ(f.directory->users_of_link(5), std::vector<std::string>{});
}

TEST(LinkInboundSink, ARemoteUserIsLoggedOnceAsItArrivesAndAsItLeavesByItsServer) {
  SinkFixture f;
  testing::OperationLogFixture log;
  f.operation_log = std::make_shared<OperationLog>(*log.log);
  const auto sink = f.make_sink();
  // Server 50 has a route and server 60 has none. That is why the log lines below name a server
  // for the one and leave the field out for the other.
  ASSERT_TRUE(sink->record_route(50, 5, "near.example", "near").has_value());
  // A report as the link's user-state step applies it: the upsert, then, for a user
  // already there, the admission that settles who owns the nick.
  const auto report = [&](RemoteUserRecord record, bool record_events = true) {
    const auto upserted = sink->report_remote_user(record, record_events);
    ASSERT_TRUE(upserted.has_value());
    if (upserted->replaced.has_value()) {
      ASSERT_TRUE(admit_with_fresh_preview(*sink, record, record_events).has_value());
    }
  };
  // The steps build on each other: each starts from the directory the earlier ones left, so they
  // cannot be reordered or run alone.
  const struct {
    const char* what;
    std::function<void()> step;
    std::vector<std::string> logged; // messageKey, then fields
  } cases[] = {
      {"the first report", [&] { report(sink_record("Ann", 5, 50)); },
       {"login.accepted",
        R"({"client":"remote client","ip":"0.0.0.0","server":"near.example","username":"Ann"})"}},
      {"the same server's next report", [&] { report(sink_record("ann", 5, 50)); }, {}},
      {"a first report from a server without a route", [&] { report(sink_record("ann", 6, 60)); },
       {"login.accepted", R"({"client":"remote client","ip":"0.0.0.0","username":"ann"})"}},
      // Its next report takes the nick from the first server's entry, which goes.
      {"the other server's next report", [&] { report(sink_record("ann", 6, 60)); },
       {"logout.completed",
        R"({"client":"remote client","ip":"0.0.0.0","server":"near.example","username":"ann"})"}},
      {"the departure", [&] { ASSERT_TRUE(sink->kick_remote_user("ann", 60).has_value()); },
       {"logout.completed", R"({"client":"remote client","ip":"0.0.0.0","username":"ann"})"}},
      {"an arrival not to be recorded", [&] { report(sink_record("Quiet", 5, 50), false); }, {}},
      {"another first report", [&] { report(sink_record("Bob", 5, 50)); },
       {"login.accepted",
        R"({"client":"remote client","ip":"0.0.0.0","server":"near.example","username":"Bob"})"}},
      // An operator's kill seen here, then the server's report of the user once more
      // (another terminal of his ended first) and of his departure.
      {"the departure after a kill",
       [&] {
         // The return value counts the entries that were marked; Bob has a terminal on server 50
         // and nowhere else.
         EXPECT_EQ(f.directory->mark_remote_user_killed("BOB", std::chrono::steady_clock::now()), 1U);
         report(sink_record("Bob", 5, 50));
         ASSERT_TRUE(sink->kick_remote_user("bob", 50).has_value());
       },
       {"logout.completed", R"({"client":"remote client","ip":"0.0.0.0","reason":"killed",)"
                            R"("server":"near.example","username":"Bob"})"}},
      // A kill its server refused leaves the user on; the logout he makes long after it
      // is his own.
      {"a logout long after a refused kill",
       [&] {
         report(sink_record("Cid", 5, 50));
         (void)log.events();
         // The mark is dated one second further back than the window reaches, so the departure
         // that follows no longer counts as the result of the kill and its log line has no reason
         // field.
         EXPECT_EQ(f.directory->mark_remote_user_killed(
                       "cid", std::chrono::steady_clock::now() - kKillDepartureWindow -
                                  std::chrono::seconds(1)),
                   1U);
         ASSERT_TRUE(sink->kick_remote_user("cid", 50).has_value());
       },
       {"logout.completed",
        R"({"client":"remote client","ip":"0.0.0.0","server":"near.example","username":"Cid"})"}},
  };
  for (const auto& c : cases) {
    c.step();
    std::vector<std::string> logged;
    // The log hands over what was written since it was last read, so each case sees its own lines.
    // An empty expected list therefore means the step logged nothing.
    for (const JsonValue& event : log.events()) {
      logged.push_back(*testing::member(event, "messageKey").if_string());
      logged.push_back(testing::member(event, "fields").to_json_text());
    }
    EXPECT_EQ(logged, c.logged) << c.what;
  }
}

// The users a link's sync brings log in by their servers, and those that go with a
// later sync or with the link log out by the server they were on, though its route goes
// with them.
TEST(LinkInboundSink, UsersASyncBringsAndALinkTakesAwayAreLoggedByTheirServers) {
  SinkFixture f;
  testing::OperationLogFixture log;
  f.operation_log = std::make_shared<OperationLog>(*log.log);
  const auto sink = f.make_sink();
  // Reading also empties the log, so each comparison below covers just the steps since the one
  // before it.
  const auto logged = [&] {
    std::vector<std::string> keys_and_fields;
    for (const JsonValue& event : log.events()) {
      keys_and_fields.push_back(*testing::member(event, "messageKey").if_string());
      keys_and_fields.push_back(testing::member(event, "fields").to_json_text());
    }
    return keys_and_fields;
  };
  const auto fields = [](std::string_view server, std::string_view nick) {
    return R"({"client":"remote client","ip":"0.0.0.0","server":")" + std::string(server) +
           R"(","username":")" + std::string(nick) + R"("})";
  };

  SyncSnapshot first;
  first.users = {sink_record("Ann", 0, 70), sink_record("Bob", 0, 71)};
  // The routes arrive in the same snapshot as the users. The login lines can name the servers only
  // if the routes are known by the time the lines are written.
  first.routes = {LinkRoute{.link_slot = 70, .first_text = "far.example"},
                  LinkRoute{.link_slot = 71, .first_text = "farther.example"}};
  ASSERT_TRUE(sync_with_fresh_preview(*sink, std::move(first), 5).has_value());
  EXPECT_EQ(logged(), (std::vector<std::string>{"login.accepted", fields("far.example", "Ann"),
                                                "login.accepted", fields("farther.example", "Bob")}));

  // Bob's server is no longer behind the link when it syncs again.
  SyncSnapshot second;
  // Ann is in both snapshots on the same server, so the second sync logs neither a logout nor a
  // new login for her.
  second.users = {sink_record("Ann", 0, 70)};
  second.routes = {LinkRoute{.link_slot = 70, .first_text = "far.example"}};
  ASSERT_TRUE(sync_with_fresh_preview(*sink, std::move(second), 5).has_value());
  EXPECT_EQ(logged(), (std::vector<std::string>{"logout.completed", fields("farther.example", "Bob")}));

  sink->drop_link_users(5);
  // The line still names far.example although the route is gone right after the call, so the name
  // has to be read before the route is dropped.
  EXPECT_EQ(logged(), (std::vector<std::string>{"logout.completed", fields("far.example", "Ann")}));
  EXPECT_FALSE(f.directory->route_for_link(70).has_value());

  // A server gone offline behind a link takes its users the same way.
  ASSERT_TRUE(sink->record_route(72, 6, "gone.example", "").has_value());
  // Put into the directory directly and not through the sink, so no login line comes before the
  // logout checked below.
  ASSERT_TRUE(f.directory->add_remote_terminal(sink_remote_user("Cid", 6, 72)));
  sink->drop_offline_server(72, 6);
  EXPECT_EQ(logged(), (std::vector<std::string>{"logout.completed", fields("gone.example", "Cid")}));
}

TEST(LinkInboundSink, AUserTwoServersAwayIsNamedByItsOwnServer) {
  SinkFixture f;
  const auto sink = f.make_sink();
  // Link 5 reaches the neighbour (handle 50) and, behind it, server 70.
  ASSERT_TRUE(sink->record_route(50, 5, "near.example", "near").has_value());
  ASSERT_TRUE(sink->record_route(70, 5, "far.example", "far").has_value());
  ASSERT_TRUE(admit_with_fresh_preview(*sink, sink_record("Ann", 5, 70)).has_value());
  const auto entry = f.directory->lookup_network_user("ann");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->link_id, 5);
  // The route is looked up by the server handle of the entry, 70, and not by its link, 5. Link 5
  // alone would not tell the neighbour from the server behind it.
  const auto route = f.directory->route_for_link(entry->link_slot);
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->first_text, "far.example");
  EXPECT_EQ(sink->user_on_link("ANN", 5), true);
  // Server 70 is reached over link 5, so asking about link 6 gives a definite no and not an error.
  EXPECT_EQ(sink->user_on_link("ann", 6), false);
}

TEST(LinkInboundSink, UpsertHandsBackTheEntryItReplaced) {
  SinkFixture f;
  const auto sink = f.make_sink();
  NetworkUserView first = sink_remote_user("Ann", 5, 50);
  // The shared file count tells the two reports apart: 1 marks the earlier entry and 2 the later
  // one.
  first.shared_files = 1;
  const auto inserted = sink->report_remote_user(RemoteUserRecord{.entry = first}, false);
  ASSERT_TRUE(inserted.has_value());
  EXPECT_FALSE(inserted->replaced.has_value());
  NetworkUserView second = sink_remote_user("ann", 5, 50);
  second.shared_files = 2;
  const auto replaced = sink->report_remote_user(RemoteUserRecord{.entry = second}, false);
  ASSERT_TRUE(replaced.has_value());
  ASSERT_TRUE(replaced->replaced.has_value());
  // What comes back is the entry as it was before the report, while the directory already holds
  // the new one.
  EXPECT_EQ(replaced->replaced->shared_files, 1u);
  EXPECT_EQ(f.directory->lookup_terminal_user("ann", 50)->shared_files, 2u);
  // The same nick on another server is one more terminal: nothing replaced.
  const auto further =
      sink->report_remote_user(RemoteUserRecord{.entry = sink_remote_user("ann", 6, 60)}, false);
  ASSERT_TRUE(further.has_value());
  EXPECT_FALSE(further->replaced.has_value());
  // Terminals are kept by nick and server together, so a report replaces an entry only if both
  // match. Settling which server keeps the nick is the work of the admission, which this test
  // leaves out.
  EXPECT_EQ(f.directory->remote_user_entries("ann").size(), 2u);
}

TEST(LinkInboundSink, DeparturesReachTheHotlistEvenWithoutTheGuild) {
  SinkFixture f;
  const auto sink = f.make_sink();
  // An empty list is allowed and announces nothing.
  sink->announce_remote_departures({});
  EXPECT_TRUE(f.events.empty());
  // Done after the sink was made, which works because the sink does not keep the guild alive. Its
  // part of the announcement is left out and the hotlist still gets both sign-offs.
  f.guild.reset();
  const RemoteDeparture departures[] = {{"Ann", false}, {"Bob", true}};
  sink->announce_remote_departures(departures);
  // Bob was cloaked: his sign-off keeps the flag, so watchers below Moderator are not told.
  EXPECT_EQ(f.events, (SinkEventLog{"sign-off Ann", "sign-off Bob cloaked"}));
}

TEST(LinkInboundSink, ChannelStepsWithoutTheRegistryFailWithTheirLabel) {
  SinkFixture f;
  // The cell does not own the registry, so the sink finds it gone and each step has to report
  // that.
  f.channels.reset();
  const auto sink = f.make_sink();
  EXPECT_EQ(sink->apply_channel_definition(5, {.name = "#room"}),
            std::unexpected(LinkSinkError::InboundChannelDefinition));
  // The question whether a link defined a channel also fails, and under the label of the
  // definition step. A plain false would look like a real answer.
  EXPECT_EQ(sink->channel_defined_by_link(5, "#room"),
            std::unexpected(LinkSinkError::InboundChannelDefinition));
  EXPECT_EQ(sink->apply_channel_presence(50, 5, "ann", "#room", true),
            std::unexpected(LinkSinkError::InboundChannelPresence));
}


TEST(LinkInboundSink, ALinkThatGoesTakesOnlyUsersNotOnlineElsewhere) {
  SinkFixture f;
  // The stored account lets the sink save Gone's transfer totals when the link goes; they are read
  // back at the end of the test.
  f.accounts.add_account(1, "Gone");
  const auto sink = f.make_sink();
  NetworkUserView gone = sink_remote_user("Gone", 5, 50);
  gone.transfers.total_downloads = 9; // above the stored 3
  gone.transfers.total_uploads = 1;   // below the stored 4
  ASSERT_TRUE(f.directory->add_remote_terminal(gone));
  ASSERT_TRUE(f.directory->add_remote_terminal(sink_remote_user("Twice", 5, 50)));
  ASSERT_TRUE(f.directory->add_remote_terminal(sink_remote_user("Twice", 6, 60)));
  // Held has a terminal behind the link and a local session as well, so the loss of the link must
  // not be announced as his departure.
  ASSERT_TRUE(f.directory->add_remote_terminal(sink_remote_user("Held", 5, 51)));
  (void)f.login({.name = "Held"});
  ASSERT_TRUE(sink->record_route(50, 5, "near", "").has_value());
  ASSERT_TRUE(sink->apply_server_stats(50, 5, {.users = 3}, true).has_value());

  // Run while the other links are full of users, to show that a link number without entries
  // touches none of theirs.
  sink->drop_link_users(7); // a link without users
  EXPECT_TRUE(f.events.empty());

  sink->drop_link_users(5);
  // Three users were on link 5 and one is announced. Twice is still there through link 6, and Held
  // through his local session.
  EXPECT_EQ(f.events, (SinkEventLog{"rate offline Gone", "sign-off Gone", "guild departure Gone"}));
  EXPECT_FALSE(f.directory->lookup_network_user("gone").has_value());
  const auto twice = f.directory->remote_user_entries("twice");
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice.front().link_id, 6);
  EXPECT_TRUE(f.directory->remote_user_entries("held").empty());
  EXPECT_TRUE(f.reg().snapshot_by_username("held").has_value());
  EXPECT_FALSE(f.directory->route_for_link(50).has_value());
  // Each total is merged by taking the larger value: downloads max(3, 9) = 9, uploads max(4, 1) =
  // 4. Plain overwriting would lower the uploads to 1.
  EXPECT_EQ(testing::number(f.accounts, "SELECT downloads FROM user_link_sync"), 9);
  EXPECT_EQ(testing::number(f.accounts, "SELECT uploads FROM user_link_sync"), 4);
}

TEST(LinkInboundSink, AServerGoneOfflineTakesOnlyItsOwnUsers) {
  SinkFixture f;
  const auto sink = f.make_sink();
  // Both users come over link 5, so the server handle is what separates them: 50 stays and 70
  // goes.
  ASSERT_TRUE(f.directory->add_remote_terminal(sink_remote_user("Near", 5, 50)));
  ASSERT_TRUE(f.directory->add_remote_terminal(sink_remote_user("Far", 5, 70)));
  ASSERT_TRUE(sink->record_route(70, 5, "far", "").has_value());
  sink->drop_offline_server(70, 5);
  EXPECT_EQ(f.events, (SinkEventLog{"rate offline Far", "sign-off Far", "guild departure Far"}));
  EXPECT_TRUE(f.directory->lookup_network_user("near").has_value());
  EXPECT_FALSE(f.directory->route_for_link(70).has_value());
}

TEST(LinkInboundSink, AKillOfARemoteUserDepartsItUnlessItIsOnAnotherServer) {
  SinkFixture f;
  const auto sink = f.make_sink();
  ASSERT_TRUE(f.directory->add_remote_terminal(sink_remote_user("Ann", 5, 50)));
  ASSERT_TRUE(f.directory->add_remote_terminal(sink_remote_user("Ann", 6, 60)));
  // Removes the terminal on server 50 alone. The departure is announced when the last terminal of
  // the nick is gone, which the second call brings about.
  ASSERT_TRUE(sink->kick_remote_user("ann", 50).has_value());
  EXPECT_TRUE(f.events.empty()) << "still on server 60";
  EXPECT_EQ(f.directory->remote_user_entries("ann").size(), 1u);
  ASSERT_TRUE(sink->kick_remote_user("ann", 60).has_value());
  EXPECT_EQ(f.events, (SinkEventLog{"rate offline Ann", "sign-off Ann", "guild departure Ann"}));

  f.events.clear();
  // A nick that is online nowhere is not an error: the user may have left before the report came
  // in.
  ASSERT_TRUE(sink->kick_remote_user("nobody", 50).has_value());
  EXPECT_TRUE(f.events.empty());
}

TEST(LinkInboundSink, AKillOfALocalUserTellsEachTerminalOrClosesIt) {
  SinkFixture f;
  // The frame limit, like the language of the notice, is read by make_sink and has to be set
  // before it.
  f.frame_limit = 4096;
  f.language = ProtocolLanguage::English;
  const auto sink = f.make_sink();
  // The notice names the route by its second text, "far", and not by the host name.
  ASSERT_TRUE(sink->record_route(9, 5, "far.example", "far").has_value());
  boost::asio::io_context io;
  std::optional<BudgetedReceiver> outbox;
  (void)f.login_with_outbox({.name = "Ann", .account = test_account(1)}, io.get_executor(), outbox);
  // A terminal whose outbox takes nothing.
  (void)f.login({.name = "Ann", .account = test_account(1)});

  testing::CapturedLines lines;
  ASSERT_TRUE(sink->kick_remote_user("ann", 9).has_value());
  std::optional<OutboxMessage> told = outbox->try_recv();
  ASSERT_TRUE(told.has_value());
  ASSERT_EQ(told->frames.size(), 1u);
  // The terminal that can be told gets the notice and is left open; its close signal is not
  // raised.
  EXPECT_EQ(testing::decode_frame(told->frames.front()).payload, "You were killed by server far.");
  EXPECT_FALSE(f.receivers.front().is_raised());
  // The terminal that cannot be told is closed instead, and the failed notice is logged once, for
  // that terminal alone.
  EXPECT_TRUE(f.receivers.back().is_raised());
  EXPECT_EQ(lines.lines, std::vector<std::string>{"KESTRUM_SERVER_LINK_DEGRADED remote-kick-notice\n"});

  // Without a route to the reporting server there is nothing to tell: closed.
  SinkFixture g;
  g.frame_limit = 4096;
  const auto unrouted = g.make_sink();
  std::optional<BudgetedReceiver> other;
  (void)g.login_with_outbox({.name = "Bob"}, io.get_executor(), other);
  ASSERT_TRUE(unrouted->kick_remote_user("bob", 9).has_value());
  EXPECT_FALSE(other->try_recv().has_value());
  EXPECT_TRUE(g.receivers.front().is_raised());

  // This server's console is never ended by a linked server's kill.
  SinkFixture c;
  c.frame_limit = 4096;
  const auto console_sink = c.make_sink();
  ASSERT_TRUE(console_sink->record_route(9, 5, "far.example", "far").has_value());
  std::optional<BudgetedReceiver> console_outbox;
  (void)c.login_with_outbox({.name = "Operator", .level = UserLevel::Console}, io.get_executor(),
                            console_outbox);
  // The call succeeds, so the reporting link sees no error, yet the console terminal is neither
  // told nor closed.
  ASSERT_TRUE(console_sink->kick_remote_user("operator", 9).has_value());
  EXPECT_FALSE(console_outbox->try_recv().has_value());
  EXPECT_FALSE(c.receivers.front().is_raised());
}

TEST(LinkInboundSink, BanLookupFromAListOrTheStore) {
  SinkFixture f;
  const auto sink = f.make_sink();
  LinkBanRow expired;
  expired.user_mask = "ann";
  expired.expires_at = 100;
  LinkBanRow bare;
  bare.user_mask = "ann";
  // The row matches the nick but ended at 100 and the lookup is made for 200, so it is passed
  // over. The outer value means the lookup worked, the inner one whether a ban was found.
  const auto none = sink->find_inbound_ban("ann", "192.0.2.1", 200, std::span(&expired, 1));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // A row without an expiry does not run out. Fields it leaves empty are filled for display: "n/a"
  // for the reason, "?" for the admin and "*" for the address mask.
  const auto found = sink->find_inbound_ban("ann", "192.0.2.1", 200, std::span(&bare, 1));
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->reason, "n/a");
  EXPECT_EQ((*found)->admin, "?");
  EXPECT_EQ((*found)->address_mask, "*");

  // Without a list the lookup goes to the ban table of the database, which is still empty here.
  const auto unstored = sink->find_inbound_ban("ann", "192.0.2.1", 200);
  ASSERT_TRUE(unstored.has_value());
  EXPECT_FALSE(unstored->has_value());
  ASSERT_TRUE(insert_ban(f.accounts.database(),
                         NewBan{.id = testing::test_id(1), .username = "ann",
                                .banned_at_utc = *format_utc_timestamp(0)})
                  .has_value());
  // The ban was stored for "ann" and is found for "ANN", so the letter case of the nick does not
  // matter.
  const auto stored = sink->find_inbound_ban("ANN", "192.0.2.1", 200);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->reason, "n/a");
}

// Logs its calls by name and value, so a test can tell a change that was applied from one that was
// dropped before it reached the store.
class SinkPointStore final : public LinkedPointBalanceStore {
public:
  std::vector<std::string> calls;
  std::expected<std::optional<AccountRef>, AccountStoreError>
  load_link_sync_credentials(std::string_view nick, std::string_view) override {
    calls.push_back(fmt::format("account {}", nick));
    return AccountRef{};
  }
  std::expected<void, PointError> apply_linked_point_balance(const AccountRef&, std::int64_t balance,
                                                             std::optional<std::int64_t>,
                                                             bool) override {
    calls.push_back(fmt::format("balance {}", balance));
    return {};
  }
  std::expected<void, PointError> apply_linked_point_delta(const AccountRef&, std::int64_t delta) override {
    calls.push_back(fmt::format("delta {}", delta));
    // The answer for an account without points. The case that meets it expects no log line, so the
    // sink takes this result as normal.
    return std::unexpected(PointError::of(PointError::Kind::AccountNotFound));
  }
};

TEST(LinkInboundSink, PointChangesApplyOnlyWhereTheUserIsOwned) {
  asio::io_context io;
  BlockingPool pool(1);
  SinkFixture f;
  auto store = std::make_shared<SinkPointStore>();
  f.points = store;
  f.pool = &pool;
  const auto sink = f.make_sink();
  (void)f.login({.name = "Reg", .account = test_account(1)});
  (void)f.login({.name = "Guest"});
  // Far is known through link 5 on server 50. The last two cases differ in the link a balance
  // comes from, 5 or 6.
  ASSERT_TRUE(f.directory->add_remote_terminal(sink_remote_user("Far", 5, 50)));

  // Deltas are applied for registered users logged in here and balances also for remote users, if
  // they come by the user's own link. A delta for a nick nobody holds is the one case that logs a
  // line.
  const struct {
    const char* what;
    LinkedPointChange change;
    std::vector<std::string> calls;
    std::vector<std::string> lines;
  } cases[] = {
      {"delta for a user on another server", {.origin_link = 5, .server = 50, .nick = "far", .kind = 1, .delta = 2}, {}, {}},
      {"delta for a nick online nowhere", {.nick = "nobody", .kind = 1, .delta = 2}, {},
       {"KESTRUM_POINTS_DEGRADED error_id=link-delta-no-owner\n"}},
      {"delta for an unregistered local user", {.nick = "guest", .kind = 1, .delta = 2}, {}, {}},
      {"delta for a registered local user without points", {.nick = "reg", .kind = 1, .delta = 2}, {"delta 2"}, {}},
      {"balance of a registered local user", {.nick = "reg", .balance = 40}, {"balance 40"}, {}},
      {"balance of a remote user from its own link",
       {.origin_link = 5, .server = 50, .nick = "far", .balance = 7}, {"account Far", "balance 7"}, {}},
      {"balance of a remote user from another link", {.origin_link = 6, .server = 50, .nick = "far", .balance = 8}, {}, {}},
  };
  for (const auto& c : cases) {
    store->calls.clear();
    // Made anew inside the loop, so a line logged by one case is not counted for the next.
    testing::CapturedLines lines;
    testing::run_coro(io, [&]() -> asio::awaitable<void> { co_await sink->apply_point_change(c.change); });
    EXPECT_EQ(store->calls, c.calls) << c.what;
    EXPECT_EQ(lines.lines, c.lines) << c.what;
  }
  // The balance of 7 from link 5 has reached the directory. The 8 from link 6, which came after
  // it, changed neither the store nor this entry.
  EXPECT_EQ(f.directory->lookup_terminal_user("far", 50)->points_balance, 7);
}

// A registered local user whom the linked server's registered user may stand beside
// (multi-login on) keeps his terminal here and the linked one joins it, no news for his
// watchers; the sync lands the rest whole. With multi-login off the login that came
// first keeps the nick: a sync whose nicks are all held by earlier logins here projects
// nobody.
TEST(LinkInboundSink, AnInitialSyncLandsWholeBesideOrBehindLocalLoginsOfItsUsers) {
  SinkFixture f;
  f.accounts.add_account(1, "Local");
  const auto sink = f.make_sink();
  (void)f.login({.name = "Local", .account = test_account(1)});
  SyncSnapshot snapshot;
  snapshot.users = {sink_record("Ann", 0, 70), sink_record("local", 0, 70, true)};
  snapshot.routes = {LinkRoute{.link_slot = 70, .first_text = "far.example"}};
  // The channel, its member and the member's server all arrive in one snapshot. The membership
  // names Ann by nick, and the member list below has her link and server filled in.
  snapshot.channels.definitions = {LinkedChannelDefinition{.name = "#room"}};
  snapshot.memberships = {LinkedChannelMembership{.nick = "Ann", .channels = {"#room"}}};
  const auto applied = sync_with_fresh_preview(*sink, std::move(snapshot), 5);
  ASSERT_TRUE(applied.has_value());
  // Skipped lists the nicks whose local holder kept them. Here the registered newcomer joins the
  // local user, so nobody is left out.
  EXPECT_TRUE(applied->skipped.empty());
  const auto ann = f.directory->lookup_network_user("ann");
  ASSERT_TRUE(ann.has_value());
  EXPECT_EQ(std::pair(ann->link_id, ann->link_slot), std::pair(std::int64_t{5}, 70));
  EXPECT_EQ(f.directory->route_for_link(70)->first_text, "far.example");
  EXPECT_EQ(f.channels->linked_member_list("#room"),
            (std::vector<LinkedChannelMember>{{"Ann", 5, 70}}));
  EXPECT_TRUE(f.directory->lookup_terminal_user("local", 70).has_value());
  EXPECT_TRUE(f.reg().snapshot_by_username("local").has_value());
  // Local gets no entry: he was already online, and one more terminal of his is no news.
  EXPECT_EQ(f.events, (SinkEventLog{"rate online Ann", "sign-on Ann 3", "guild update Ann"}));

  f.events.clear();
  const auto off = std::make_shared<std::atomic<bool>>(false);
  // The switch is read from the fixture by make_sink, so a second sink is needed. The first was
  // made without one.
  f.multi_login = off;
  const auto strict = f.make_sink();
  SyncSnapshot later;
  later.users = {sink_record("LOCAL", 0, 71, true)};
  later.users.front().entry.login_time = 1'700'000'100; // after the local login
  const auto none = sync_with_fresh_preview(*strict, std::move(later), 6);
  ASSERT_TRUE(none.has_value());
  // The skipped nick is given in the spelling of the snapshot. The sync as a whole still succeeds,
  // with no user on link 6.
  EXPECT_EQ(none->skipped, std::vector<std::string>{"LOCAL"});
  EXPECT_TRUE(f.events.empty());
  EXPECT_TRUE(f.directory->users_of_link(6).empty());
  EXPECT_TRUE(f.reg().snapshot_by_username("local").has_value());
}

// Who keeps a nick that logins of one registered account hold on two servers: with
// multi-login on both, side by side; off, the one that logged in first, at the same
// second the one on the server with the lower handle (this server's is the sink's
// identity's link number, 7).
TEST(LinkInboundSink, TheFirstLoginOfOneUserKeepsTheNickWithMultiLoginOff) {
  const struct {
    const char* what;
    bool multi_login;
    // For a local holder the time and server of the row are not used: the login time comes from
    // the harness and the server handle from the sink's identity.
    bool local; // the holder is a local terminal (logged in at 1700000000), else remote
    std::uint64_t holder_time;
    std::int32_t holder_server;
    std::uint64_t newcomer_time;
    NickClaim expected;
  } cases[] = {
      {"multi-login on", true, true, 0, 0, 1'700'000'100, NickClaim::Share},
      {"a local login first", false, true, 0, 0, 1'700'000'100, NickClaim::Yields},
      {"the newcomer first", false, true, 0, 0, 1'699'999'000, NickClaim::Takes},
      {"the same second, this server's handle lower", false, true, 0, 0, 1'700'000'000,
       NickClaim::Yields},
      {"a remote login first", false, false, 100, 60, 200, NickClaim::Yields},
      {"the same second, the holder's server lower", false, false, 200, 40, 200, NickClaim::Yields},
      {"the same second, the newcomer's server lower", false, false, 200, 60, 200, NickClaim::Takes},
  };
  // Each case uses a new fixture, as both the switch and the holder differ.
  for (const auto& c : cases) {
    SinkFixture f;
    f.accounts.add_account(1, "ann");
    f.multi_login = std::make_shared<std::atomic<bool>>(c.multi_login);
    const auto sink = f.make_sink();
    if (c.local) {
      (void)f.login({.name = "ann", .account = test_account(1)});
    } else {
      NetworkUserView holder = sink_remote_user("ann", 6, c.holder_server);
      holder.login_time = c.holder_time;
      ASSERT_TRUE(f.directory->add_remote_terminal(holder)) << c.what;
    }
    // The newcomer is on server 50. At equal times the lower handle wins, so he yields to a holder
    // on 40 or on this server's 7 and takes the nick from one on 60.
    RemoteUserRecord newcomer = sink_record("ANN", 5, 50, true);
    newcomer.entry.login_time = c.newcomer_time;
    const auto preview = sink->preview_user_collisions(std::span(&newcomer, 1));
    ASSERT_TRUE(preview.has_value()) << c.what;
    ASSERT_EQ(preview->entries.size(), 1u) << c.what;
    EXPECT_EQ(preview->entries.front().claim, c.expected) << c.what;
    // The flag says the same as a claim of Share; the two fields must agree for every outcome.
    EXPECT_EQ(preview->entries.front().may_share, c.expected == NickClaim::Share) << c.what;
  }
}

TEST(LinkInboundSink, AnInitialSyncTellsLocalMembersWhoJoinedAndTheTopic) {
  SinkFixture f;
  testing::ChannelRegistryHarness room;
  // A local member of #room whose received frames show what the sync tells people here. The frames
  // of his own join are read away first, so they do not mix with those of the sync.
  testing::ChannelTerminal& local = room.terminal("watcher");
  room.joined(local, "#room");
  (void)room.received(local);
  f.channels = room.registry;
  // The fixture's cell already points to its own registry and takes no second value, so the
  // harness's registry needs a new cell.
  f.channels_cell = std::make_shared<SetOnceWeak<ChannelRegistry>>();
  (void)f.channels_cell->set(room.registry);
  const auto sink = f.make_sink();

  SyncSnapshot snapshot;
  snapshot.users = {sink_record("Ann", 0, 70)};
  snapshot.routes = {LinkRoute{.link_slot = 70, .first_text = "far.example", .second_text = "far"}};
  // The peer was dialled: its topic wins over this server's (a dialling peer's would not).
  snapshot.channels.definitions = {
      LinkedChannelDefinition{.name = "#room", .topic = "hello", .apply_settings = true}};
  snapshot.memberships = {LinkedChannelMembership{.nick = "Ann", .channels = {"#room"}}};
  // The snapshot is passed as a copy, because the same one is applied twice more below.
  const auto applied = sync_with_fresh_preview(*sink, snapshot, 5);
  ASSERT_TRUE(applied.has_value());
  // One frame for Ann's join and one for the topic the sync brought, in that order.
  EXPECT_EQ(room.received(local),
            (std::vector<testing::DecodedFrame>{{406, "#room Ann 0 3"}, {410, "#room hello"}}));
  // The other links are to hear of the channel the sync changed.
  EXPECT_EQ(applied->resettled_channels, std::vector<std::string>{"#room"});

  // The same sync again changes nothing anyone is told of; one without Ann parts her.
  ASSERT_TRUE(sync_with_fresh_preview(*sink, snapshot, 5).has_value());
  EXPECT_TRUE(room.received(local).empty());
  // Users and memberships both go, while the channel definition stays in the snapshot. The watcher
  // should then see Ann part and nothing about the channel itself.
  snapshot.users.clear();
  snapshot.memberships.clear();
  ASSERT_TRUE(sync_with_fresh_preview(*sink, snapshot, 5).has_value());
  EXPECT_EQ(room.received(local), (std::vector<testing::DecodedFrame>{{407, "#room Ann 0 3"}}));
}

TEST(LinkInboundSink, AFailedSyncLeavesTheDirectoryAndChannelsAsTheyWere) {
  const struct {
    const char* what;
    bool with_database;
    std::vector<std::string> channels;
    LinkSinkError error;
  } cases[] = {
      {"no database for the dump", false, {"#room"}, LinkSinkError::InboundSyncPersistence},
      {"a channel name the link rules refuse", true, {std::string(33, 'c')},
       LinkSinkError::InboundChannelDefinitionPrepare},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SinkFixture f;
    f.with_database = c.with_database;
    const auto sink = f.make_sink();
    SyncSnapshot snapshot;
    snapshot.users = {sink_record("Ann", 0, 70)};
    // An empty ban list that is present still counts as a dump to be stored, so the sync needs the
    // database even though there is no row to write.
    snapshot.dump.bans = std::vector<LinkBanRow>{};
    snapshot.channels.definitions = {LinkedChannelDefinition{.name = "#room"}};
    snapshot.memberships = {LinkedChannelMembership{.nick = "Ann", .channels = c.channels}};
    EXPECT_EQ(sync_with_fresh_preview(*sink, std::move(snapshot), 5), std::unexpected(c.error));
    EXPECT_FALSE(f.directory->lookup_network_user("ann").has_value());
    // "#room" is a valid definition in both cases, the one with the bad membership name included.
    // It must not remain behind when another part of the same snapshot is refused.
    EXPECT_EQ(f.channels->is_defined_by_link(5, "#room"), false);
    EXPECT_TRUE(f.events.empty());
  }
}


TEST(LinkInboundSink, AnOwnershipHolderNeverSeesHalfASnapshot) {
  SinkFixture f;
  // The logging fakes are not meant for several threads at once.
  f.hotlist.reset();
  f.guild.reset();
  f.recorder.reset();
  const auto sink = f.make_sink();
  constexpr int kUsers = 40;
  constexpr int kRounds = 25;
  // Set by the syncing thread after its last round. It ends both the admitting thread and the
  // counting loop of this thread.
  std::atomic<bool> done{false};
  std::thread syncing([&] {
    for (int round = 0; round < kRounds; ++round) {
      SyncSnapshot snapshot;
      for (int i = 0; i < kUsers; ++i) {
        snapshot.users.push_back(sink_record(fmt::format("sync{}", i), 0, 70));
      }
      EXPECT_TRUE(sync_with_fresh_preview(*sink, std::move(snapshot), 5).has_value());
      // Takes all forty users away again, so each round goes from none to all and back, and every
      // round offers a chance to catch a half applied state.
      sink->drop_link_users(5);
    }
    done = true;
  });
  std::thread admitting([&] {
    for (int round = 0; !done; ++round) {
      // Admissions over link 6 keep changing the directory and so make previews of the syncing
      // thread stale. The nicks other0 to other6 never clash with the sync's own.
      EXPECT_TRUE(admit_with_fresh_preview(*sink, sink_record(fmt::format("other{}", round % 7), 6, 60)).has_value());
      if (round % 5 == 4) {
        sink->drop_link_users(6);
      }
    }
  });
  std::vector<int> partial;
  while (!done) {
    // Held for the whole count. Without it the forty lookups could see different moments, and a
    // whole snapshot would look like a partial one.
    const auto ownership = f.reg().lock_lifecycle();
    int present = 0;
    for (int i = 0; i < kUsers; ++i) {
      present += f.directory->lookup_network_user_location(fmt::format("sync{}", i)).has_value() ? 1 : 0;
    }
    // Under the lock the count may be 0 or 40. Anything between means that a sync or a drop let go
    // of the lock before it was finished.
    if (present != 0 && present != kUsers) {
      partial.push_back(present);
    }
  }
  // Both threads use the sink and the flag of this function, so they have to end before the
  // function does.
  syncing.join();
  admitting.join();
  EXPECT_TRUE(partial.empty()) << partial.size() << " partial views";
}


TEST(LinkInboundSink, ASyncWithAPreviewEndsTheLocalHolderOrComesBackWhenStale) {
  // The largest time point there is, so the deadline cannot be what stops the sync in this test.
  const auto forever = LinkSyncDeadline{.at = std::chrono::steady_clock::time_point::max()};
  SinkFixture f;
  const auto sink = f.make_sink();
  (void)f.login({.name = "Bob"});
  SyncSnapshot snapshot;
  snapshot.users = {sink_record("bob", 0, 70), sink_record("Ann", 0, 70)};
  const auto preview = sink->preview_user_collisions(snapshot.users);
  ASSERT_TRUE(preview.has_value());
  // Ann is not held by anybody at this point, so bob is the one collision named.
  EXPECT_EQ(preview->entries, (std::vector<CollisionEntry>{{"bob", false}}));

  // A login of one of the snapshot's nicks after the preview: the snapshot comes back.
  (void)f.login({.name = "ann"});
  const auto stale = sink->apply_sync_snapshot_with_preview(*preview, snapshot, 5, forever);
  ASSERT_TRUE(stale.has_value());
  ASSERT_TRUE(std::holds_alternative<SyncSnapshot>(*stale));
  EXPECT_EQ(std::get<SyncSnapshot>(*stale).users, snapshot.users);
  // Handing the snapshot back must not have ended Bob's session either: he is still local and has
  // no entry from the link.
  EXPECT_FALSE(f.directory->lookup_network_user("bob").has_value());
  EXPECT_TRUE(f.reg().snapshot_by_username("bob").has_value());

  const auto fresh = sink->preview_user_collisions(snapshot.users);
  ASSERT_TRUE(fresh.has_value());
  const auto applied = sink->apply_sync_snapshot_with_preview(*fresh, snapshot, 5, forever);
  ASSERT_TRUE(applied.has_value());
  ASSERT_TRUE(std::holds_alternative<SyncApplied>(*applied));
  // Neither local holder is registered: both give the nick to the linked server.
  EXPECT_TRUE(std::get<SyncApplied>(*applied).skipped.empty());
  EXPECT_FALSE(f.reg().snapshot_by_username("bob").has_value());
  EXPECT_FALSE(f.reg().snapshot_by_username("ann").has_value());
  EXPECT_EQ(f.directory->lookup_network_user("bob")->link_id, 5);
  // Both local holders are first taken out of the ratings and then signed off one after the other;
  // the arrivals come last, so a watcher does not see a nick arrive before its old holder has
  // left. Departures carry the local spelling ("Bob", "ann") and arrivals that of the snapshot
  // ("bob", "Ann").
  EXPECT_EQ(f.events, (SinkEventLog{"rate offline Bob", "rate offline ann", "sign-off Bob",
                                    "guild departure Bob", "sign-off ann",
                                    "guild departure ann", "rate online Ann", "rate online bob",
                                    "sign-on Ann 3", "guild update Ann", "sign-on bob 3",
                                    "guild update bob"}));
}

} // namespace
} // namespace kestrum::testing
