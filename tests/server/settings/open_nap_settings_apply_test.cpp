/*
 * Runs the apply path for the server's settings end to end: a record is checked against an
 * expected revision, saved, and pushed into the live cells and attached services. The fixture
 * stores the initial settings at revision 1 and builds a control over cells made from them; the
 * tests then apply changed copies and compare three things, the stored rows, the cells and the
 * revision mark. Refused applies must leave all three as they were. Recording sinks stand in for
 * the attached services, and some of them read the cells in the middle of a push to fix its order.
 * An apply that goes through raises the revision by one, so a later apply has to name the raised
 * number.
 */
#include "settings/open_nap_settings_apply.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "server/settings/open_nap_settings_test_support.hpp"
#include "settings/operator_notice.hpp"
#include "json/json_value.hpp"

namespace kestrum::testing {
namespace {

using SettingsErrorKind = OpenNapSettingsError::Kind;

// A record that differs from the initial one in every value the cells receive.
OpenNapSettings changed(OpenNapSettings s) {
  // The parameter is a copy, so the caller's record keeps its values. The revision is left alone
  // as well: the returned record still carries the one it was copied with.
  OpenNapRuntimeSettings& r = s.runtime;
  r.server_fqdn = "changed.example";
  r.max_sessions = 500;
  // Given in milliseconds; the login timeout cell receives the same unit and ends at 45500.
  r.login_timeout = SettingsDuration::from_millis(45'500);
  r.show_operators = true;
  r.console_username = "Operator1";
  r.console_speed = 4;
  r.force_invite_command = "summon";
  r.private_message_byte_limit = 1000;
  r.transfer_request_limit_enabled = true;
  r.transfer_request_window_minutes = 5;
  r.transfer_request_count = 7;
  r.transfer_request_block_duration = 2;
  r.transfer_request_ban_minutes = 30;
  r.transfer_request_block_unit = TransferRequestBlockUnit::Days;
  r.share_per_user_cap = 100;
  r.share_server_total_cap = 1000;
  r.share_search_paused = true;
  r.channel_rtf_enabled = true;
  r.prepend_channel_hash = false;
  r.keyword_file_autojoin_enabled = false;
  r.keyword_file_autojoin_prefix = "kw";
  r.force_enter.enabled = true;
  r.force_enter.rules = {ForceEnterRule{"#lobby", {ForceEnterLevel::Leech}}};
  r.announcement_enabled = true;
  r.announcement_interval_days = 3;
  r.announcement_max_deliveries = 2;
  r.announcement_sender = "News";
  r.announcement_body = "hello";
  r.role_display_names.labels[4] = "Gold";
  r.login_message_sender = "Greeter";
  r.chat_flood_enabled = false;
  r.chat_flood_window_seconds = 30;
  r.max_connections_per_ip = 7;
  r.new_logins_per_minute = 20;
  r.reconnect_cooldown_enabled = false;
  r.browse_max_results = 500;
  // An empty optional stands for no limit of its own here, and the runtime limits cell must then
  // read 0.
  r.combined_query_rate_limit.reset();
  r.enable_msgserv = false;
  r.password_minimum_length = 8;
  r.channel_log_enabled = false;
  r.channel_log_retention_days = 30;
  r.local2global_moderator_only = true;
  // Together with the line above, this becomes a single 64-bit cell value, checked below as
  // 0x1CB007109.
  r.local2global_external_address = Ipv4Octets{203, 0, 113, 9};
  r.side.multi_login = true;
  r.side.open_nap_tls = false;
  r.side.vwb_backup.enabled = true;
  r.side.vwb_backup.snapshot_generations = 3;
  return s;
}

struct TlsHolder : TlsCertificateHolder {
  // Empty until the first call, so a test can tell a holder that was handed false from one that
  // was never reached.
  std::optional<bool> enabled;
  void set_enabled(bool value) override { enabled = value; }
};

struct BackupService : BackupStorageService {
  std::vector<VwbBackupSettings> received;
  // Runs inside the push, after the value is recorded, which lets a test look at the cells while
  // the push is only partly done.
  std::function<void()> on_receive;
  void open_registry(const VwbBackupSettings& settings) override {
    received.push_back(settings);
    if (on_receive) {
      on_receive();
    }
  }
  bool is_enabled() const override { return false; }
};

struct Limiter : SessionLimiter {
  // Starts empty for the same reason as the TLS flag: a comparison with 500 fails if the limiter
  // was never called.
  std::optional<std::uint64_t> limit;
  void set_limit(std::uint64_t value) override { limit = value; }
};

struct ShareSink : ShareRuntimeSettingsSink {
  std::vector<OpenNapSettings> received;
  // The hook runs after the record is stored, at the point where the push has reached the share
  // runtime. Cells written later in the push still hold their old values then.
  std::function<void()> on_receive;
  void settings_changed(OpenNapSettings settings) override {
    received.push_back(std::move(settings));
    if (on_receive) {
      on_receive();
    }
  }
};

// Every test gets its own database holding the initial settings, and a control whose cells and
// revision mark start from that same record. Most applies therefore name revision 1 as the
// expected one.
class OpenNapSettingsApplyTest : public ::testing::Test {
protected:
  void SetUp() override {
    initial_ = initialize_settings(db_);
    auto cells = new_live_settings_cells(initial_);
    // A fatal failure in SetUp keeps the test body from running, so no test reaches a control_
    // that was never built.
    ASSERT_TRUE(cells.has_value());
    control_ = std::make_shared<OpenNapSettingsControl>(db_.database(), std::move(*cells),
                                                        initial_.revision);
  }

  [[nodiscard]] const LiveSettingsCells& cells() const { return control_->cells(); }

  // Reads the first column of a one-row query. A null or failed read gives -1, which no expected
  // count matches, so the comparison at the caller fails instead of passing by chance.
  std::int64_t count(const std::string& sql) {
    Statement statement = db_.prepare(sql);
    EXPECT_TRUE(statement.step().value_or(false));
    return statement.read_int64(0).value_or(-1);
  }

  // control_ is built on this database, so it is declared after it: members are destroyed in
  // reverse order, and the control goes first.
  AccountDatabase db_;
  OpenNapSettings initial_;
  std::shared_ptr<OpenNapSettingsControl> control_;
};

TEST_F(OpenNapSettingsApplyTest, EveryCellHoldsTheNewValuesPushedInOrder) {
  auto tls = std::make_shared<TlsHolder>();
  auto backup = std::make_shared<BackupService>();
  auto limiter = std::make_shared<Limiter>();
  auto share = std::make_shared<ShareSink>();
  // Each of these cells starts on a value that the changed record replaces, such as 90 days of
  // retention against 30. A cell that the push skipped would show up in the checks.
  const auto channel_log = make_flag_cell(true);
  const auto multi_login = make_flag_cell(false);
  const auto tls_switch = make_flag_cell(true);
  const auto local_to_global = make_flag_cell<std::uint64_t>(0);
  const auto retention = make_flag_cell<std::uint32_t>(90);
  const auto login_timeout = make_flag_cell<std::uint64_t>(60'000);
  // A slot gets values only from pushes that come after its attach call, so all the slots are
  // filled before the apply.
  control_->attach_channel_log(channel_log);
  control_->attach_multi_login(multi_login);
  control_->attach_tls_certificate(tls);
  control_->attach_tls_switch(tls_switch);
  control_->attach_backup_storage(backup);
  control_->attach_local_to_global(local_to_global);
  control_->attach_channel_log_retention(retention);
  control_->attach_listener_limits(ListenerLimitHandles{limiter, login_timeout});
  control_->attach_share_runtime(share);

  // What the slots in the middle of the push see of the cells written before and after.
  std::vector<bool> seen_by_backup;
  // Each entry is phrased to be true. Five cover what must be written before the backup service is
  // called, from the login policy to the multi-login flag; the last two cover what must still be
  // old, the local2global value and the settings keys' cells. Moving the backup call within the
  // push turns at least one entry false if it crosses one of these writes.
  backup->on_receive = [&] {
    seen_by_backup = {cells().login_policy->get().revision == 2, *cells().show_operators,
                      !cells().keyword_autojoin.read().enabled, !*tls_switch, *multi_login,
                      *local_to_global == 0,
                      // The settings keys' own cells go with the private-message limit.
                      !*cells().keys.cell<&OpenNapRuntimeSettings::enable_msgserv>()};
  };
  std::vector<bool> seen_by_share;
  // The first five entries must already be new when the share runtime is called. The last three
  // must still be old: force-enter, the connection limits (3 per address, not yet 7) and the
  // revision mark, which stays at 1 until the later steps are done.
  share->on_receive = [&] {
    seen_by_share = {*local_to_global != 0,
                     !*channel_log,
                     *retention == 30,
                     !*cells().keys.cell<&OpenNapRuntimeSettings::enable_msgserv>(),
                     limiter->limit == 500U,
                     !cells().force_enter.read().enabled,
                     cells().connection_limits.load().max_connections_per_ip == 3,
                     control_->revision_mark() == 1};
  };

  const OpenNapSettings next = changed(initial_);
  const auto applied = apply_open_nap_settings(*control_, 1, next, "admin");
  ASSERT_TRUE(applied.has_value()) << error_debug(applied.error());
  EXPECT_EQ(applied->revision, 2U);
  EXPECT_EQ(applied->server_id, initial_.server_id);
  // Comparing with a full vector of seven also fails when the hook never ran, since the vector
  // would then be empty.
  EXPECT_EQ(seen_by_backup, std::vector<bool>(7, true));
  EXPECT_EQ(seen_by_share, std::vector<bool>(8, true));

  const OpenNapRuntimeSettings& r = next.runtime;
  const LoginPolicy policy = control_->current();
  EXPECT_EQ(policy.revision, 2U);
  EXPECT_EQ(policy.server_fqdn, "changed.example");
  EXPECT_EQ(policy.login_message_sender, "Greeter");
  EXPECT_TRUE(*cells().show_operators);
  EXPECT_EQ(cells().console_username.read(), "Operator1");
  EXPECT_EQ(*cells().console_speed, 4);
  EXPECT_EQ(cells().force_invite_command.read(), "summon");
  EXPECT_EQ(*cells().keys.cell<&OpenNapRuntimeSettings::private_message_byte_limit>(), 1000U);
  EXPECT_EQ(cells().transfer_request_limit.read(), transfer_request_limit_from_settings(r));
  EXPECT_EQ(cells().share_limits.read(), (ShareLimits{100, 1000, true}));
  EXPECT_TRUE(*cells().channel_rtf_enabled);
  EXPECT_FALSE(*cells().prepend_channel_hash);
  EXPECT_EQ(cells().keyword_autojoin.read(), (KeywordAutojoin{false, "kw"}));
  EXPECT_TRUE(*multi_login);
  // The optional must hold false; an empty one compares unequal to false, so a missing call fails
  // here.
  EXPECT_EQ(tls->enabled, false);
  EXPECT_FALSE(*tls_switch);
  ASSERT_EQ(backup->received.size(), 1U);
  EXPECT_EQ(backup->received[0], r.side.vwb_backup);
  // In hex the octets 203, 0, 113 and 9 are CB, 00, 71 and 09, with the first in the highest byte
  // of the low 32 bits. Bit 32 is set above them, which gives 0x1CB007109.
  EXPECT_EQ(*local_to_global, 0x1'CB00'7109U);
  EXPECT_FALSE(*channel_log);
  EXPECT_EQ(*retention, 30U);
  EXPECT_FALSE(*cells().keys.cell<&OpenNapRuntimeSettings::enable_msgserv>());
  EXPECT_EQ(*cells().password_minimum_length, 8);
  EXPECT_EQ(limiter->limit, 500U);
  EXPECT_EQ(*login_timeout, 45'500U);
  ASSERT_EQ(share->received.size(), 1U);
  // The sink is given the applied record and not the one passed in: its revision is 2 and its
  // announcement revision is already raised.
  EXPECT_EQ(share->received[0], *applied);
  EXPECT_EQ(cells().force_enter.read(), r.force_enter);
  const AnnouncementSettings announcement = cells().announcement.read();
  EXPECT_EQ(announcement.body, "hello");
  // The body changed, so the announcement's own revision goes up by one. It counts separately from
  // the settings revision.
  EXPECT_EQ(announcement.revision, initial_.runtime.announcement_revision + 1);
  EXPECT_EQ(user_level_display_name(*cells().role_display_names, 4), "Gold");
  EXPECT_EQ(cells().login_message_sender->get(), "Greeter");
  EXPECT_EQ(cells().chat_flood.read(), chat_flood_from_settings(r));
  EXPECT_EQ(cells().connection_limits.load(), (ConnectionLimits{7, 20, false}));
  EXPECT_EQ(control_->cells().runtime_limits.read().browse_limit, 500U);
  EXPECT_EQ(control_->cells().runtime_limits.read().combined_query_rate_limit, 0U);
  // The share hook saw 1 here, so the mark rises only after that call.
  EXPECT_EQ(control_->revision_mark(), 2U);

  // Stored: both revisioned sections at 2 by the actor, the identity untouched, and the
  // next load gives the applied record.
  const OpenNapRows rows = open_nap_rows(db_);
  // The first two rows are the revisioned sections and the third is the server's identity, which
  // an apply neither rewrites nor signs with the new actor.
  EXPECT_EQ(rows[0]->revision, 2);
  EXPECT_EQ(rows[1]->revision, 2);
  EXPECT_EQ(rows[0]->updated_by, "admin");
  EXPECT_EQ(rows[1]->updated_by, "admin");
  EXPECT_EQ(rows[2]->revision, 1);
  EXPECT_EQ(rows[2]->updated_by, "system-bootstrap");
  EXPECT_EQ(load_open_nap_settings(db_.database()), *applied);
}

// Two records are built on revision 1. The first apply moves the store to 2, so the second, which
// still names 1, has to be refused by both the apply and the plain save.
TEST_F(OpenNapSettingsApplyTest, AStaleRevisionConflictsAndSavesNothing) {
  OpenNapSettings first = initial_;
  first.runtime.motd = "first";
  ASSERT_TRUE(apply_open_nap_settings(*control_, 1, first, "admin").has_value());
  const OpenNapRows after_first = open_nap_rows(db_);
  const LoginPolicy policy = control_->current();

  OpenNapSettings second = initial_;
  second.runtime.motd = "second";
  // A second change, stored in a row of its own, shows that a conflict stops the side settings too
  // and not just the main sections.
  second.runtime.side.multi_login = true;
  const auto applied = apply_open_nap_settings(*control_, 1, second, "admin");
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().kind, SettingsErrorKind::RevisionConflict);
  const auto saved = save_open_nap_settings(db_.database(), 1, second, "admin");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind, SettingsErrorKind::RevisionConflict);
  EXPECT_EQ(open_nap_rows(db_), after_first);
  // The first apply did not change multi_login and the second was refused, so nothing has written
  // a row for it.
  EXPECT_FALSE(testing::stored_row(db_, "multi_login").has_value());
  EXPECT_EQ(control_->current(), policy);
  EXPECT_EQ(control_->revision_mark(), 2U);

  // Built on the current revision, the same change goes through.
  const auto rebased = save_open_nap_settings(db_.database(), 2, second, "admin");
  ASSERT_TRUE(rebased.has_value()) << error_debug(rebased.error());
  EXPECT_EQ(rebased->revision, 3U);
  EXPECT_TRUE(rebased->runtime.side.multi_login);
  // save_open_nap_settings pushes nothing.
  EXPECT_EQ(control_->current().motd, "first");
  // The store is at 3 while the cells and the mark stay on the first apply; a caller that saves
  // this way has to push for itself.
  EXPECT_EQ(control_->revision_mark(), 2U);
}

TEST_F(OpenNapSettingsApplyTest, RefusedChangesLeaveDatabaseAndCellsAlone) {
  // One present and one departed account: a name in use by the first is refused for the console
  // and for role labels, while the second's name is free again.
  db_.add_account(1, "taken");
  db_.add_account(2, "gone", /*present=*/false);
  using Change = std::function<void(OpenNapSettings&)>;
  struct Case {
    const char* name;
    Change change;
    std::string actor;
    std::uint64_t expected_revision;
    // Also decides which half of the loop body runs: with no expected error the case must be
    // accepted and the checks for a refusal are skipped.
    std::optional<SettingsErrorKind> expected; // none: accepted
  };
  const Change none = [](OpenNapSettings&) {};
  // The actor cases cover the control characters below space, DEL, and U+009F written as its two
  // UTF-8 bytes. The largest revision has no successor and must give an overflow, although it
  // would also fail to match the stored 1. TAKEN and Taken are refused against the account taken,
  // so the name check ignores case. The accepted case has to stay last: it raises the stored
  // revision and writes multi_login, and the cases before it rely on revision 1 and on that row
  // being absent.
  const Case cases[] = {
      {"empty actor", none, "", 1, SettingsErrorKind::InvalidUpdater},
      {"actor with a tab", none, "ad\tmin", 1, SettingsErrorKind::InvalidUpdater},
      {"actor with DEL", none, "admin\x7f", 1, SettingsErrorKind::InvalidUpdater},
      {"actor with a C1 control", none, "admin\xc2\x9f", 1, SettingsErrorKind::InvalidUpdater},
      {"expected revision 2^64 - 1", none, "admin", UINT64_MAX,
       SettingsErrorKind::RevisionOverflow},
      {"expected revision ahead", none, "admin", 2, SettingsErrorKind::RevisionConflict},
      {"server name with a line feed", [](OpenNapSettings& s) { s.runtime.server_fqdn = "a\nb"; },
       "admin", 1, SettingsErrorKind::InvalidSettings},
      {"console name of a present user",
       [](OpenNapSettings& s) { s.runtime.console_username = "TAKEN"; }, "admin", 1,
       SettingsErrorKind::InvalidSettings},
      {"role label of a present user",
       [](OpenNapSettings& s) { s.runtime.role_display_names.labels[1] = "Taken"; }, "admin", 1,
       SettingsErrorKind::InvalidSettings},
      {"unregistered level above User",
       [](OpenNapSettings& s) { s.runtime.unregistered_level = UserLevel::Moderator; }, "admin", 1,
       SettingsErrorKind::InvalidSettings},
      {"console name of a departed user",
       [](OpenNapSettings& s) { s.runtime.console_username = "gone"; }, "loopback-admin", 1,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenNapSettings next = initial_;
    // These two changes ride along with each case, so a refusal that saved part of the record
    // would be visible in the rows, the deliveries or the side setting.
    next.runtime.announcement_body = "changed";
    next.runtime.side.multi_login = true;
    // Runs after the shared changes so that a case has the last word on the fields it sets.
    c.change(next);
    // A saved new body deletes the deliveries. The row surviving a refused case shows that the
    // deletion was not kept either.
    db_.exec("INSERT OR REPLACE INTO announcement_delivery VALUES (X'01', 1, 1)");
    const OpenNapRows before = open_nap_rows(db_);
    const LoginPolicy policy = control_->current();
    const auto applied = apply_open_nap_settings(*control_, c.expected_revision, next, c.actor);
    if (!c.expected) {
      ASSERT_TRUE(applied.has_value()) << error_debug(applied.error());
      // The actor is stored as given, here loopback-admin.
      EXPECT_EQ(open_nap_rows(db_)[1]->updated_by, c.actor);
      continue;
    }
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().kind, *c.expected);
    EXPECT_EQ(open_nap_rows(db_), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM announcement_delivery"), 1);
    EXPECT_FALSE(testing::stored_row(db_, "multi_login").has_value());
    EXPECT_EQ(control_->current(), policy);
    // A refused apply must not raise the mark, otherwise a later valid push of revision 1 would
    // count as outdated.
    EXPECT_EQ(control_->revision_mark(), 1U);
    EXPECT_EQ(cells().console_username.read(), initial_.runtime.console_username);
  }
}

TEST_F(OpenNapSettingsApplyTest, ApplyOnADatabaseWithoutSettings) {
  // This database never had its settings initialized. The control can still be built, because its
  // cells come from the fixture's record and not from the store.
  AccountDatabase empty;
  auto cells = new_live_settings_cells(initial_);
  ASSERT_TRUE(cells.has_value());
  OpenNapSettingsControl control(empty.database(), std::move(*cells), 1);
  EXPECT_EQ(apply_open_nap_settings(control, 1, initial_, "admin").error().kind,
            SettingsErrorKind::SettingsNotInitialized);
  EXPECT_EQ(save_open_nap_settings(empty.database(), 1, initial_, "admin").error().kind,
            SettingsErrorKind::SettingsNotInitialized);
  // All rows are still empty, so neither call created the settings as a side effect of failing.
  EXPECT_EQ(open_nap_rows(empty), OpenNapRows{});
}

// The announcement revision goes up, and the recorded deliveries are dropped, only if the body
// differs from the stored one. A new sender keeps both.
TEST_F(OpenNapSettingsApplyTest, OnlyANewAnnouncementBodyRestartsTheDeliveries) {
  struct Case {
    const char* name;
    std::function<void(OpenNapRuntimeSettings&)> change;
    bool restarts;
  };
  const Case cases[] = {
      {"new body", [](OpenNapRuntimeSettings& r) { r.announcement_body = "news"; }, true},
      {"new sender only", [](OpenNapRuntimeSettings& r) { r.announcement_sender = "Herald"; },
       false},
      {"revision given by the caller is ignored",
       [](OpenNapRuntimeSettings& r) { r.announcement_revision = 40; }, false},
  };
  // Carried from case to case, since each successful apply raises the settings revision that the
  // next one must name.
  OpenNapSettings current = initial_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Put back for each case because the first one deletes it.
    db_.exec("INSERT OR REPLACE INTO announcement_delivery VALUES (X'01', 1, 1)");
    OpenNapSettings next = current;
    c.change(next.runtime);
    const auto applied = apply_open_nap_settings(*control_, current.revision, next, "admin");
    ASSERT_TRUE(applied.has_value()) << error_debug(applied.error());
    // If the announcement revision starts at N, the cases end at N+1, N+1 and N+1. The 40 set by
    // the caller in the last case is replaced by the stored number and does not count as a change.
    EXPECT_EQ(applied->runtime.announcement_revision,
              current.runtime.announcement_revision + (c.restarts ? 1 : 0));
    EXPECT_EQ(count("SELECT COUNT(*) FROM announcement_delivery"), c.restarts ? 0 : 1);
    EXPECT_EQ(cells().announcement.read().revision, applied->runtime.announcement_revision);
    current = *applied;
  }
}

// Pushes can arrive out of order when two applies finish close together. An outdated push reports
// success but must leave the policy, the cells and the mark on the newer revision.
TEST_F(OpenNapSettingsApplyTest, AnOlderRevisionNeverReplacesANewerOne) {
  OpenNapSettings newer = initial_;
  newer.runtime.motd = "newer";
  newer.runtime.console_username = "Newer";
  newer.runtime.enable_msgserv = false;
  OpenNapSettings older = initial_;
  older.runtime.motd = "older";
  older.runtime.console_username = "Older";
  ASSERT_TRUE(control_->push(newer, 5).has_value());
  // Succeeds on purpose: being overtaken is no error for the caller, whose settings were replaced
  // by a later revision.
  ASSERT_TRUE(control_->push(older, 4).has_value());
  EXPECT_EQ(control_->revision_mark(), 5U);
  EXPECT_EQ(control_->current().revision, 5U);
  EXPECT_EQ(control_->current().motd, "newer");
  EXPECT_EQ(cells().console_username.read(), "Newer");
  EXPECT_FALSE(*cells().keys.cell<&OpenNapRuntimeSettings::enable_msgserv>());

  // The same revision again refreshes the cells, but not the published policy.
  newer.runtime.enable_msgserv = true;
  newer.runtime.motd = "refreshed";
  // An equal revision is not outdated, so the cells are written again, but the policy is replaced
  // only by a higher one: its message stays at newer.
  ASSERT_TRUE(control_->push(newer, 5).has_value());
  EXPECT_TRUE(*cells().keys.cell<&OpenNapRuntimeSettings::enable_msgserv>());
  EXPECT_EQ(control_->current().motd, "newer");
}

TEST_F(OpenNapSettingsApplyTest, ConcurrentAppliesLeaveTheCellsOnTheStoredSettings) {
  // Each writer rebases on the stored settings after a conflict, as the configuration
  // variables do; whatever the interleaving, the cells end on what was stored last.
  constexpr int kWriters = 4;
  constexpr int kChanges = 5;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is captured by value, since the loop variable changes while the threads
    // run.
    writers.emplace_back([this, w] {
      for (int i = 0; i < kChanges; ++i) {
        // A lost race is retried with the same change on a freshly loaded record. Reusing the old
        // record would name the same stale revision and conflict again.
        for (;;) {
          auto current = load_open_nap_settings(db_.database());
          // A fatal assertion in here returns from this lambda only, so the thread ends while the
          // other writers go on.
          ASSERT_TRUE(current.has_value());
          OpenNapSettings next = *current;
          next.runtime.motd = fmt::format("{}-{}", w, i);
          // Differs for each writer and change, from 1 for writer 0's first to 305 for writer 3's
          // last. A policy and a cell left over from different applies can thus be noticed below.
          next.runtime.chat_flood_window_seconds = static_cast<std::uint32_t>(w * 100 + i + 1);
          auto applied = apply_open_nap_settings(*control_, current->revision, next, "admin");
          if (applied) {
            break;
          }
          // Only a conflict may be retried; any other error would make this loop run forever.
          ASSERT_EQ(applied.error().kind, SettingsErrorKind::RevisionConflict);
        }
      }
    });
  }
  for (auto& writer : writers) {
    writer.join();
  }
  const auto stored = load_open_nap_settings(db_.database());
  ASSERT_TRUE(stored.has_value());
  // Four writers with five changes each give 20 applies on top of revision 1, so 21. A lost or
  // doubled save would give another number.
  EXPECT_EQ(stored->revision, 1U + kWriters * kChanges);
  EXPECT_EQ(control_->revision_mark(), stored->revision);
  EXPECT_EQ(control_->current().revision, stored->revision);
  // The message comes from the policy and the window from a cell of its own; both must match the
  // store, so the last push won in both places.
  EXPECT_EQ(control_->current().motd, stored->runtime.motd);
  EXPECT_EQ(cells().chat_flood.read().window_seconds, stored->runtime.chat_flood_window_seconds);
}

// Only a real change of the console's name or speed reaches the console session; a
// rename carries the new speed with it.
TEST_F(OpenNapSettingsApplyTest, OnlyRealConsoleChangesReachTheConsole) {
  struct Sink : ConsoleRenameSink {
    std::vector<std::string> calls;
    void console_renamed(const std::string& name, std::uint8_t speed) override {
      // to_string takes the speed as a number. Appending the uint8_t itself would add a character
      // with that code.
      calls.push_back("rename " + name + " " + std::to_string(speed));
    }
    void console_speed_changed(std::uint8_t speed) override {
      calls.push_back("speed " + std::to_string(speed));
    }
  };
  auto sink = std::make_shared<Sink>();
  control_->attach_console_rename(sink);
  struct Step {
    std::string name;
    std::uint8_t speed;
    std::vector<std::string> calls; // of this step
  };
  // The steps build on each other. The first repeats the starting name and speed and the fourth
  // repeats the third, so both expect silence. The last changes name and speed at once and expects
  // one rename with speed 2, with no separate speed call.
  const Step steps[] = {
      {initial_.runtime.console_username, 0, {}},
      {"Operator1", 0, {"rename Operator1 0"}},
      {"Operator1", 3, {"speed 3"}},
      {"Operator1", 3, {}},
      {"Operator2", 2, {"rename Operator2 2"}},
  };
  OpenNapSettings current = initial_;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    OpenNapSettings next = current;
    next.runtime.console_username = step.name;
    next.runtime.console_speed = step.speed;
    // Leaves only the calls of this step to compare.
    sink->calls.clear();
    auto applied = apply_open_nap_settings(*control_, current.revision, next, "admin");
    ASSERT_TRUE(applied.has_value()) << error_debug(applied.error());
    EXPECT_EQ(sink->calls, step.calls);
    // The applied record is the base of the next step, both for its revision and for what counts
    // as a change.
    current = std::move(*applied);
  }
}

// The notice flag is an optional last argument of the apply. When given, it is stored along with
// the settings and signed by the same actor; when left out, the stored flag stays.
TEST_F(OpenNapSettingsApplyTest, TheOperatorNoticeSettingIsSavedWithTheApply) {
  auto stored = [this] {
    auto connection = db_.database().open_connection();
    EXPECT_TRUE(connection.has_value());
    // A failed read counts as true, so the checks for false below cannot pass on an error.
    return read_operator_notice_settings(*connection).value_or(true);
  };
  ASSERT_TRUE(apply_open_nap_settings(*control_, 1, initial_, "admin", false).has_value());
  EXPECT_FALSE(stored());
  EXPECT_EQ(testing::stored_row(db_, "operator_notices")->updated_by, "admin");
  // Names 2 because the first apply raised the revision although the record itself was unchanged.
  // No flag is passed, and the stored false must survive.
  ASSERT_TRUE(apply_open_nap_settings(*control_, 2, initial_, "admin").has_value());
  EXPECT_FALSE(stored());

  // A stored document that cannot take the flag fails the whole apply.
  testing::set_stored_text(db_, "operator_notices", "[]");
  const OpenNapRows before = open_nap_rows(db_);
  OpenNapSettings next = initial_;
  // A change in the settings themselves, so that equal rows afterwards show they were not saved
  // without the flag.
  next.runtime.motd = "not saved";
  const auto applied = apply_open_nap_settings(*control_, 3, next, "admin", true);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().kind, SettingsErrorKind::InvalidStoredSettings);
  EXPECT_EQ(open_nap_rows(db_), before);
}

// This apply saves the settings and the channel policy together. Each has its own revision, and a
// refusal for either must leave both stored parts and the policy holder alone.
TEST_F(OpenNapSettingsApplyTest, ChannelSettingsApplyChecksAndStoresThePolicy) {
  db_.exec("INSERT INTO registered_channels (name, topic, is_private, min_level, sort_order) "
           "VALUES ('#lobby', '', 0, 0, 0)");
  const auto stored_policy_revision = [this] {
    return count("SELECT revision FROM channel_runtime_policy WHERE singleton = 1");
  };
  const std::uint64_t policy_revision = static_cast<std::uint64_t>(stored_policy_revision());
  // Sits on the limits: 15 channels per user and 1023 in total are the largest accepted values, 1
  // public byte and an anonymous cap of 2 the smallest. The first four cases step just past one of
  // them each.
  const ChannelRuntimePolicy valid{policy_revision, true, 15, 1023, 1, false, 2};
  struct Case {
    const char* name;
    std::function<void(ChannelRuntimePolicy&, OpenNapSettings&)> change;
    std::optional<SettingsErrorKind> expected;
  };
  // The revision case raises the policy's number by one, and a number ahead of the store conflicts
  // just as an old one does. A case without a change function stands for the empty actor.
  const Case cases[] = {
      {"16 channels per user", [](auto& p, auto&) { p.max_channels_per_user = 16; },
       SettingsErrorKind::InvalidSettings},
      {"1024 channels", [](auto& p, auto&) { p.max_channels_total = 1024; },
       SettingsErrorKind::InvalidSettings},
      {"0 public bytes", [](auto& p, auto&) { p.max_channel_public_bytes = 0; },
       SettingsErrorKind::InvalidSettings},
      {"anonymous cap 1", [](auto& p, auto&) { p.anonymous_user_cap = 1; },
       SettingsErrorKind::InvalidSettings},
      {"stale policy revision", [](auto& p, auto&) { ++p.revision; },
       SettingsErrorKind::RevisionConflict},
      {"unregistered force-enter channel",
       [](auto&, OpenNapSettings& s) {
         s.runtime.force_enter.rules = {ForceEnterRule{"#nowhere", {ForceEnterLevel::User}}};
       },
       SettingsErrorKind::InvalidSettings},
      {"empty actor", nullptr, SettingsErrorKind::InvalidUpdater},
  };
  // Starts with only the stored revision set, so the values checked at the end must have come from
  // the successful apply.
  ChannelRuntimePolicyControl holder(ChannelRuntimePolicy{policy_revision},
                                     make_anonymous_leech_identity_cell());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelRuntimePolicy policy = valid;
    OpenNapSettings next = initial_;
    // An empty function must not be called; the same test picks the empty actor in the apply
    // below.
    if (c.change) {
      c.change(policy, next);
    }
    const OpenNapRows before = open_nap_rows(db_);
    const auto applied = apply_open_nap_settings_with_channel_policy(
        *control_, 1, next, c.change ? "admin" : "", policy, holder);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().kind, *c.expected);
    EXPECT_EQ(open_nap_rows(db_), before);
    EXPECT_EQ(static_cast<std::uint64_t>(stored_policy_revision()), policy_revision);
    EXPECT_EQ(holder.revision(), policy_revision);
  }

  // The plain apply does not check force-enter channels.
  OpenNapSettings unchecked = initial_;
  unchecked.runtime.force_enter.rules = {ForceEnterRule{"#nowhere", {ForceEnterLevel::User}}};
  // Still names revision 1, which works only because none of the refused cases saved anything.
  auto plain = apply_open_nap_settings(*control_, 1, unchecked, "admin");
  ASSERT_TRUE(plain.has_value()) << error_debug(plain.error());

  OpenNapSettings next = *plain;
  // The channel has to be replaced by the registered one, because the combined apply would refuse
  // the rules that the plain apply just stored.
  next.runtime.force_enter.rules = {ForceEnterRule{"#lobby", {ForceEnterLevel::User}}};
  const auto applied =
      apply_open_nap_settings_with_channel_policy(*control_, 2, next, "admin", valid, holder);
  ASSERT_TRUE(applied.has_value()) << error_debug(applied.error());
  EXPECT_EQ(applied->settings.revision, 3U);
  ChannelRuntimePolicy saved = valid;
  // The saved policy is the submitted one with its revision raised by one; the settings go from 2
  // to 3 on their own count.
  saved.revision = policy_revision + 1;
  EXPECT_EQ(applied->policy, saved);
  EXPECT_EQ(holder.revision(), saved.revision);
  EXPECT_EQ(holder.max_channel_public_bytes(), 1U);
  EXPECT_EQ(holder.anonymous_user_cap(), 2U);
  EXPECT_FALSE(holder.anonymous_leech_identity());
  EXPECT_EQ(static_cast<std::uint64_t>(stored_policy_revision()), policy_revision + 1);
  // Packs two columns into one number: 15 * 10000 + 1023 = 151023. The total stays below 10000, so
  // the two cannot run into each other.
  EXPECT_EQ(count("SELECT max_channels_per_user * 10000 + max_channels_total FROM "
                  "channel_runtime_policy"),
            151023);
  EXPECT_EQ(control_->revision_mark(), 3U);
  EXPECT_EQ(cells().force_enter.read().rules, next.runtime.force_enter.rules);
}

} // namespace
} // namespace kestrum::testing
