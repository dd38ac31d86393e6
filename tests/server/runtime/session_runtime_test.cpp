/*
 * Checks SessionRuntime as a value that is moved through its setters and, at the same time, as a
 * holder of cells that its copies share. Setters consume the runtime and hand it back changed,
 * while a store into a cell is seen by whoever holds that cell. The snapshot tests read a runtime
 * without usable settings, which must give fixed defaults, and one whose live sources were all set
 * beforehand, which must give exactly those values.
 */
#include "runtime/session_runtime.hpp"

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "observability/counters.hpp"
#include "observability/operation_log.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/support/operation_log_fixture.hpp"
#include "server/support/stub_point_store.hpp"

namespace kestrum {
namespace {

// The share limits of a server whose sharing and searching are paused.
ShareLimits paused_shares() {
  // Only search_paused is set and the other limits keep their defaults; shares_paused has to
  // answer true for this flag alone.
  ShareLimits limits;
  limits.search_paused = true;
  return limits;
}


TEST(SessionRuntimeDisplayName, RefusedNameKeepsThePreviousOne) {
  SessionRuntime runtime;
  runtime.server_name = "kestrum.example";
  // 64 bytes hold the server line with "Kestrum", while the 80-letter name below is over the limit
  // by itself, whatever else the line contains.
  runtime.max_payload = 64;
  // The call consumes the runtime and returns it next to an optional refusal, so the caller has to
  // take the runtime back from the result even when the name was refused.
  auto first = std::move(runtime).set_server_display_name("Kestrum");
  ASSERT_FALSE(first.refused.has_value());
  EXPECT_EQ(first.runtime.server_display_name, "Kestrum");

  struct Case {
    std::string name;
    std::string why;
  };
  const Case refused[] = {
      {std::string(80, 'n'), "the server line exceeds the payload"},
      {"bad\rname", "CR in the name"},
      {"", "empty name"},
  };
  SessionRuntime current = std::move(first.runtime);
  for (const auto& c : refused) {
    auto result = std::move(current).set_server_display_name(c.name);
    EXPECT_TRUE(result.refused.has_value()) << c.why;
    EXPECT_EQ(result.runtime.server_display_name, "Kestrum") << c.why;
    // Without this the next round would work on a moved-from runtime. It also makes the refusals
    // follow one another on the same object, so a name damaged by one case would show in the next.
    current = std::move(result.runtime);
  }
}

// Every statistics path raises the one store of peaks, the activity counters.
TEST(SessionRuntimePeaks, OnlyEverGrowInTheActivityCounters) {
  struct Step {
    StatisticsFigures figures;
    std::array<std::uint64_t, 5> peaks; // local files, local bytes, network users, files, bytes
  };
  // The peaks in a row are what is left after all rows so far, each figure rising on its own. In
  // the third row 500 files replace 200, but 1000 bytes leave the peak at 3000. The last row sits
  // one below or one above each peak: 499 changes nothing, 3001 becomes the new peak.
  const Step steps[] = {
      {{{0, 0}, {0, 0, 0}}, {0, 0, 0, 0, 0}},
      {{{200, 3000}, {10, 250, 5000}}, {200, 3000, 10, 250, 5000}},
      {{{500, 1000}, {4, 600, 1000}}, {500, 3000, 10, 600, 5000}},
      {{{499, 3001}, {11, 599, 5001}}, {500, 3001, 11, 600, 5001}},
  };
  SessionRuntime runtime;
  runtime.activity = std::make_shared<ActivityHistory>();
  const ActivityHistory& a = *runtime.activity;
  for (const Step& step : steps) {
    record_stats_peaks(runtime, step.figures);
    EXPECT_EQ((std::array<std::uint64_t, 5>{a.local_files_peak.load(), a.local_shared_bytes_peak.load(),
                                            a.network_users_peak.load(), a.network_files_peak.load(),
                                            a.network_shared_bytes_peak.load()}),
              step.peaks);
  }
  // No counters are attached here: the call has to pass over the null pointer and must not create
  // a history of its own.
  SessionRuntime without;
  record_stats_peaks(without, StatisticsFigures{{5, 5}, {5, 5, 5}}); // nothing to raise
  EXPECT_EQ(without.activity, nullptr);
}

TEST(SessionRuntimeReaders, PeakUserCounterAndPauseFlag) {
  SessionRuntime runtime;
  // With no counters there is no peak to report, and -1 cannot be mistaken for a real one.
  EXPECT_EQ(read_shared_counter(runtime), -1);
  runtime.activity = std::make_shared<ActivityHistory>();
  runtime.activity->raise_local_users_peak(42);
  runtime.activity->raise_local_users_peak(7);
  EXPECT_EQ(read_shared_counter(runtime), 42);

  EXPECT_FALSE(shares_paused(runtime));
  // Taken before the store on purpose: a copy made afterwards would read the new value even if the
  // cell were not shared.
  const SessionRuntime copy = runtime;
  runtime.share_limits.store(paused_shares());
  EXPECT_TRUE(shares_paused(copy)); // copies share the cell
}

TEST(SessionRuntimeBuilders, RefreshTheDeliveryContext) {
  testing::OperationLogFixture fixture;
  auto log = std::make_shared<const OperationLog>(*fixture.log);
  ConsentSettings consent;
  consent.enabled = true;
  const LiveConsentCell cell = make_live_consent_cell(consent, "ConsentBot");
  SessionRuntime runtime = SessionRuntime{}
                               .with_operation_log(log)
                               .with_login_consent({cell, nullptr})
                               .with_point_store(std::make_shared<testing::StubPointStore>(std::nullopt));
  EXPECT_EQ(runtime.operation_log, log);
  // The delivery context keeps its own pointer to the log, so the builder has to set both places;
  // setting null further down must clear this one too.
  EXPECT_EQ(runtime.delivery.operation_log, log);
  EXPECT_EQ(runtime.consent.read()->user_name, "ConsentBot");
  // The runtime shares the cell it was given.
  cell.store(std::make_shared<const LiveConsent>(LiveConsent{{}, "Other"}));
  EXPECT_EQ(runtime.consent.read()->user_name, "Other");
  runtime = std::move(runtime).with_operation_log(nullptr);
  EXPECT_EQ(runtime.delivery.operation_log, nullptr);
}

TEST(SessionRuntimeSnapshot, UnreadableSettingsAnswerDefaults) {
  testing::ScratchDir dir;
  SessionRuntime unreadable;
  // Nothing creates the directory "missing" and SQLite does not make parent directories, so the
  // settings cannot be read. A source that fails must answer just as a runtime with no source
  // does.
  unreadable.settings_database = Database::without_migration(dir.file("missing/main.sqlite"));
  const SessionRuntime no_source;

  const std::vector<const SessionRuntime*> runtimes = {&unreadable, &no_source};
  for (const SessionRuntime* runtime : runtimes) {
    const ExtensionSettingsSnapshot snapshot = extension_settings_snapshot(*runtime, {});
    EXPECT_EQ(snapshot.min_share_grace_seconds, 180U);
    EXPECT_EQ(snapshot.share_max_files, std::nullopt);
    EXPECT_EQ(snapshot.min_share_disconnect_files, std::nullopt);
    EXPECT_EQ(snapshot.min_share_disconnect_bytes, std::nullopt);
    EXPECT_EQ(snapshot.min_share_leech_files, std::nullopt);
    EXPECT_EQ(snapshot.min_share_leech_bytes, std::nullopt);
    // The live cells still answer.
    EXPECT_EQ(snapshot.chat_flood, ChatFloodSettings{});
    EXPECT_EQ(snapshot.transfer_request_limit, TransferRequestLimit{});
    EXPECT_EQ(snapshot.max_connections_per_ip, 3U);
    EXPECT_TRUE(snapshot.reconnect_cooldown_enabled);
    EXPECT_EQ(snapshot.points, std::nullopt);
  }
}

TEST(SessionRuntimeSnapshot, CopiesTheLiveSources) {
  SessionRuntime runtime;
  ChatFloodSettings flood;
  flood.enabled = false;
  flood.window_seconds = 30;
  runtime.chat_flood.store(flood);
  RuntimeLimits limits;
  limits.browse_unlimited = false;
  limits.browse_limit = 250;
  limits.combined_query_rate_limit = 4;
  runtime.runtime_limits.store(limits);
  // 7 and false differ from the 3 and true that the test above finds on an untouched runtime, so a
  // default read by mistake would show.
  runtime.connection_limits.store(ConnectionLimits{7, 0, false});
  // The member pointer picks the cell, and the snapshot reports the two stored here under other
  // names, im_max_bytes and msgserv_enabled.
  runtime.key_cells.cell<&OpenNapRuntimeSettings::private_message_byte_limit>()->store(1024);
  runtime.key_cells.cell<&OpenNapRuntimeSettings::enable_msgserv>()->store(false);
  runtime.multi_login_enabled->store(true);
  ConsentSettings consent;
  consent.enabled = true;
  consent.transfer_block = true;
  // The two block flags are given opposite values so that a mix-up between transfer and chat is
  // noticed.
  consent.chat_block = false;
  runtime.consent = make_live_consent_cell(consent, "LoginIMBot");
  PointSettings points;
  points.enabled = true;
  points.initial_grant = 25;
  runtime.point_store = std::make_shared<testing::StubPointStore>(points);
  // The backup view is not part of the runtime: the caller passes it in and the snapshot carries
  // it along unchanged.
  BackupStorageView backup;
  backup.enabled = true;
  backup.total_used = 99;

  const ExtensionSettingsSnapshot snapshot = extension_settings_snapshot(runtime, backup);
  EXPECT_EQ(snapshot.chat_flood, flood);
  EXPECT_EQ(snapshot.browse_max_results, 250U);
  EXPECT_FALSE(snapshot.browse_unlimited);
  EXPECT_EQ(snapshot.search_rate_per_minute, 4U);
  EXPECT_EQ(snapshot.max_connections_per_ip, 7U);
  EXPECT_FALSE(snapshot.reconnect_cooldown_enabled);
  EXPECT_EQ(snapshot.im_max_bytes, 1024U);
  EXPECT_FALSE(snapshot.msgserv_enabled);
  EXPECT_TRUE(snapshot.multi_login_enabled);
  EXPECT_TRUE(snapshot.consent_required);
  EXPECT_TRUE(snapshot.consent_block_transfer);
  EXPECT_FALSE(snapshot.consent_block_chat);
  EXPECT_EQ(snapshot.points, points);
  EXPECT_EQ(snapshot.backup, backup);
}

} // namespace
} // namespace kestrum
