// The backup service: when it opens the registry, what wakes the registry, its status,
// its sources and the owner pass's lines.

#include "vwb/service/vwb_backup_service.hpp"

#include <array>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extension/xkp_session_flags.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/support/captured_lines.hpp"
#include "server/support/operation_event_capture.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum::vwb_backup_service_test {
namespace {

VwbBackupSettings enabled_settings() {
  VwbBackupSettings settings;
  settings.enabled = true;
  return settings;
}

// Each test gets its own scratch directory, event capture and draw counter. The random hook keeps
// a pointer to the fixture, so a service must not draw after its test has ended.
class VwbBackupServiceTest : public ::testing::Test {
protected:
  // Builds a service on the scratch directory with a clock fixed at 5000. With random_works false
  // the hook still fills the bytes but reports failure, so a refused open rests on the returned
  // flag and not on the bytes.
  std::shared_ptr<VwbBackupService> make(const VwbBackupSettings& settings,
                                         bool random_works = true) {
    VwbBackupServiceHooks hooks;
    hooks.clock = [] { return std::int64_t{5000}; };
    hooks.random = [this, random_works](std::span<std::uint8_t> bytes) {
      ++random_calls_;
      std::fill(bytes.begin(), bytes.end(), std::uint8_t{7});
      return random_works;
    };
    return VwbBackupService::create(dir_.path(), settings, events_.recorder(), std::move(hooks));
  }
  // Looks at the disk instead of asking the service, so that a test can tell a registry that was
  // never opened from one that is switched off.
  [[nodiscard]] bool file_exists() const {
    return std::filesystem::exists(dir_.path() / "vwb-backup.sqlite");
  }

  testing::ScratchDir dir_;
  testing::OperationEventCapture events_;
  std::atomic<int> random_calls_{0};
};

TEST_F(VwbBackupServiceTest, OpensTheRegistryOnceTheFirstTimeTheFeatureIsOn) {
  // Creating the service with the feature off must leave no trace on disk: the state is Unopened,
  // not a failed open, and the status is Disabled without an error id.
  const auto service = make(VwbBackupSettings{});
  EXPECT_FALSE(file_exists());
  EXPECT_FALSE(service->is_enabled());
  EXPECT_EQ(service->status(), (VwbBackupStatus{VwbBackupState::Disabled, {}, {}, {}, {}, {}}));
  EXPECT_TRUE(std::holds_alternative<VwbRegistryUnopened>(service->registry_state()));

  service->open_registry(enabled_settings());
  EXPECT_TRUE(file_exists());
  EXPECT_TRUE(service->is_enabled());
  EXPECT_EQ(service->registry_path(), dir_.path() / "vwb-backup.sqlite");
  EXPECT_EQ(service->status().state, VwbBackupState::Ready);
  // Off closes nothing; on again opens nothing.
  service->open_registry(VwbBackupSettings{});
  // is_enabled follows the latest settings, while the registry path stays known because the
  // registry is still open.
  EXPECT_FALSE(service->is_enabled());
  EXPECT_EQ(service->registry_path(), dir_.path() / "vwb-backup.sqlite");
  service->open_registry(enabled_settings());
  // The count covers the whole test, so it also shows that creating the service while off and the
  // second switch-on drew nothing.
  EXPECT_EQ(random_calls_, 2) << "one ledger key and one mark key, drawn by one open";
}

TEST_F(VwbBackupServiceTest, AFailedOpenStaysUnavailableWithItsId) {
  testing::CapturedLines captured;
  // The open happens inside create, so the capture has to be in place before this call or the
  // degraded line would be missed.
  const auto service = make(enabled_settings(), false);
  // The settings ask for the feature, but it counts as enabled only when the registry has opened
  // as well.
  EXPECT_FALSE(service->is_enabled());
  EXPECT_EQ(service->status(),
            (VwbBackupStatus{VwbBackupState::Unavailable, std::string("random"), {}, {}, {}, {}}));
  EXPECT_EQ(captured.lines.back(),
            "KESTRUM_VWB_BACKUP_DEGRADED stage=open error_id=random error=random source failed\n");
  EXPECT_EQ(events_.events, (std::vector<testing::CapturedOperationEvent>{
                                {"system.vwb_backup_unavailable", R"({"errorId":"random"})"}}));
  // Going off and on again is the change that opens a registry for the first time, so it is the
  // one that could start a second attempt. The count stays at 1 because the open stopped at its
  // first failed draw.
  service->open_registry(VwbBackupSettings{});
  service->open_registry(enabled_settings());
  EXPECT_EQ(random_calls_, 1) << "never retried";
  EXPECT_EQ(service->status().error_id, "random");
  // Gated entry points answer their closed values.
  EXPECT_FALSE(service->handle_link_message(1, protocol::Frame{}));
  EXPECT_TRUE(service->announce_to_link().empty());
  // The call succeeds and holds an empty optional: for the caller an unavailable registry means no
  // totals, not an error.
  EXPECT_EQ(service->usage_totals(SessionHandle{}).value(), std::nullopt);
}

TEST_F(VwbBackupServiceTest, OnlyTheSwitchAndServerStorageWakeTheRegistry) {
  const auto service = make(enabled_settings());
  VwbWakeSignal& wake = service->registry().wake_signal();
  // take consumes the signal as well as reading it, so this also clears the wake-up left by the
  // first open.
  EXPECT_TRUE(wake.take()) << "the first settings switched the feature on";
  struct Case {
    const char* name;
    void (*change)(VwbBackupSettings&);
    bool wakes;
  };
  // Each row changes one setting of an otherwise equal set. The snapshot settings wake nothing,
  // while the three server storage settings and the feature switch do. Switching the feature off
  // counts as a change too, not just switching it on.
  const Case cases[] = {
      {"the same settings", [](VwbBackupSettings&) {}, false},
      {"the snapshot generations", [](VwbBackupSettings& s) { s.snapshot_generations = 3; }, false},
      {"the snapshot directory", [](VwbBackupSettings& s) { s.snapshot_directory = "/srv/b"; },
       false},
      {"the server storage bytes", [](VwbBackupSettings& s) { s.server_storage_bytes = 10; }, true},
      {"the server storage switch", [](VwbBackupSettings& s) { s.server_storage_enabled = true; },
       true},
      {"the server storage directory",
       [](VwbBackupSettings& s) { s.server_storage_directory = "/x"; }, true},
      {"the feature switch", [](VwbBackupSettings& s) { s.enabled = false; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VwbBackupSettings settings = enabled_settings();
    // Goes back to the base settings first, because the row before may have left others in place.
    // That step can itself raise the signal, which is then thrown away, so the check below sees
    // this row's change alone.
    service->open_registry(settings);
    (void)wake.take();
    c.change(settings);
    service->open_registry(settings);
    EXPECT_EQ(wake.take(), c.wakes);
  }
}

TEST_F(VwbBackupServiceTest, TheStatusShowsTheServerStorageOnlyWhenReadyAndConfigured) {
  const auto service = make(enabled_settings());
  VwbBackupSettings settings = enabled_settings();
  settings.server_storage_enabled = true;
  settings.server_storage_bytes = 100;
  // The directory is configured but not created. The state stays Ready, since a server storage
  // problem is reported in its own member and does not make the registry unavailable.
  settings.server_storage_directory = (dir_.path() / "missing").string();
  service->open_registry(settings);
  EXPECT_EQ(
      service->status(),
      (VwbBackupStatus{VwbBackupState::Ready, {}, std::string("directory-missing"), {}, {}, {}}));

  std::filesystem::create_directory(dir_.path() / "area");
  settings.server_storage_directory = (dir_.path() / "area").string();
  // Once the directory exists, applying the settings again clears the error. The figures stay
  // empty because no status cell has been published yet.
  service->open_registry(settings);
  EXPECT_EQ(service->status(), (VwbBackupStatus{VwbBackupState::Ready, {}, {}, {}, {}, {}}));
  // The published 40 and the largest 64-bit value are added for the status. The sum would wrap to
  // 39, so it has to stop at the maximum.
  service->registry().publish_status_cell(
      {true, 40, std::numeric_limits<std::uint64_t>::max(), 900, std::string("area-full")});
  EXPECT_EQ(service->status(), (VwbBackupStatus{VwbBackupState::Ready,
                                                {},
                                                std::string("area-full"),
                                                std::numeric_limits<std::uint64_t>::max(),
                                                40,
                                                900}));
  // With small numbers the sum is plain: 40 + 10 = 50. It is not replaced by the configured 100
  // bytes.
  service->registry().publish_status_cell({true, 40, 10, std::nullopt, std::nullopt});
  EXPECT_EQ(service->status(), (VwbBackupStatus{VwbBackupState::Ready, {}, {}, 50, 40, {}}));
  // Server storage switched off: no server-storage members.
  settings.server_storage_bytes = 0;
  // The storage switch is still on here; a size of 0 is enough to count as off, and the figures
  // published just before disappear from the status.
  service->open_registry(settings);
  EXPECT_EQ(service->status(), (VwbBackupStatus{VwbBackupState::Ready, {}, {}, {}, {}, {}}));

  // With no snapshot directory set, the service falls back to "backups" in its data directory. A
  // configured path replaces this as it stands.
  EXPECT_EQ(service->snapshot_directory(), dir_.path() / "backups");
  settings.snapshot_directory = "/srv/snapshots";
  service->open_registry(settings);
  EXPECT_EQ(service->snapshot_directory(), std::filesystem::path("/srv/snapshots"));
}

TEST_F(VwbBackupServiceTest, SourcesAreInstalledOnce) {
  const auto service = make(enabled_settings());
  testing::CapturedLines captured;
  const SessionHandle nobody{};
  // Before the sources are installed an address is simply absent, while the other two calls return
  // an error. All three write the same line, hence the count of 3 below.
  EXPECT_EQ(service->address("alice", nobody), std::nullopt);
  EXPECT_EQ(service->share_roots({}, {}).error(), "not-installed");
  EXPECT_EQ(service->user_online_rates({}, 0).error(), "not-installed");
  EXPECT_EQ(captured.lines,
            std::vector<std::string>(
                3, "KESTRUM_VWB_BACKUP_DEGRADED stage=sources error_id=not-installed\n"));

  testing::AccountDatabase store;
  const auto sessions = std::make_shared<SessionRegistry>(store.database());
  service->install_sources(sessions, std::nullopt);
  // A different registry object is passed on purpose: the second install is reported, not silently
  // taken as a replacement.
  service->install_sources(std::make_shared<SessionRegistry>(store.database()), std::nullopt);
  EXPECT_EQ(captured.lines.back(),
            "KESTRUM_VWB_BACKUP_DEGRADED stage=sources error_id=installed-twice\n");
  // With sources installed, an unknown user is an ordinary empty answer. Share roots likewise turn
  // from an error into an empty set, although no catalogue was given.
  EXPECT_EQ(service->address("Alice", nobody), std::nullopt) << "nobody is online";
  EXPECT_EQ(service->share_roots({}, {}).value(), ShareRootSet{}) << "no share catalogue";

  service->install_link_outbox(std::make_shared<NoLinkOutbox>());
  service->install_link_outbox(std::make_shared<NoLinkOutbox>());
  EXPECT_EQ(captured.lines.back(),
            "KESTRUM_VWB_BACKUP_DEGRADED stage=links error_id=installed-twice\n");
}

TEST_F(VwbBackupServiceTest, TheAddressSourceReadsTheUsersTerminal) {
  const auto service = make(enabled_settings());
  RegistryHarness harness;
  const SessionHandle alice = harness.login(
      {.name = "Alice", .data_port = 6699, .advertised = Ipv4Octets{198, 51, 100, 7}});
  const SessionHandle bob = harness.login({.name = "bob"});
  service->install_sources(harness.registry, std::nullopt);
  // The user logged in as "Alice", so the lookup must ignore case. The handle then has to belong
  // to that same user, as the last check shows with bob's.
  const auto address = service->address("ALICE", alice);
  ASSERT_TRUE(address.has_value());
  // The first octet goes into the highest byte: 198, 51, 100, 7 are C6, 33, 64, 07 in hex. The 0
  // after the port means that no value was declared.
  EXPECT_EQ(*address, (UserAddress{0xC6336407U, 6699, 0, {}, {}}));
  EXPECT_EQ(service->address("bob", bob)->ipv4, 0U) << "no IPv4 address announced";
  EXPECT_EQ(service->address("alice", bob), std::nullopt) << "another user's terminal";
}

// A client that declared its 32-byte value (9205) is offered to its backup peers with it:
// the address carries it as two halves, and follows a later withdrawal.
TEST_F(VwbBackupServiceTest, TheAddressSourceCarriesTheValueTheClientDeclared) {
  const auto service = make(enabled_settings());
  RegistryHarness harness;
  // The test and the registry share this cell through its pointer, so a later change to it reaches
  // the service without a new login.
  auto cell = std::make_shared<XkpFingerprintCell>();
  std::array<std::uint8_t, 32> value{};
  for (std::size_t i = 0; i < value.size(); ++i) {
    // The bytes run from 1 to 32, so each one tells its position: the first half must be 1 to 16
    // and the second 17 to 32. Swapped or overlapping halves would show.
    value[i] = static_cast<std::uint8_t>(i + 1);
  }
  cell->fingerprint = value;
  auto handle = harness.reg().reserve(nick_key("carol"), test_session_id(harness.next_id++), 0);
  ASSERT_TRUE(handle.has_value());
  // The session is reserved and committed by hand because the cell has to be put into the commit
  // request before the registry takes it.
  CommitRequest request = harness.commit_request(*handle, {.name = "carol"});
  request.xkp_hash_state = XkpHashState{cell, 0};
  ASSERT_TRUE(harness.reg().commit(std::move(request)).has_value());
  service->install_sources(harness.registry, std::nullopt);

  const auto declared = service->address("carol", *handle);
  ASSERT_TRUE(declared.has_value());
  EXPECT_EQ(declared->shared_state, 1);
  EXPECT_EQ(declared->shared_first[0], 1);
  EXPECT_EQ(declared->shared_first[15], 16);
  EXPECT_EQ(declared->shared_second[0], 17);
  EXPECT_EQ(declared->shared_second[15], 32);

  {
    // The fingerprint is shared state under the cell's mutex. The block ends before the next
    // address call, so the lock is free again when the service reads the cell.
    const std::lock_guard lock(cell->mutex);
    cell->fingerprint.reset();
  }
  const auto withdrawn = service->address("carol", *handle);
  ASSERT_TRUE(withdrawn.has_value());
  EXPECT_EQ(withdrawn->shared_state, 0);
  EXPECT_EQ(withdrawn->shared_first, (std::array<std::uint8_t, 16>{}));
}

TEST_F(VwbBackupServiceTest, PendingServerStorageEventsAreRecordedOnce) {
  // A proof round also passes the queued events to the operation log, in the order they were
  // queued, and leaves the queue empty.
  const auto service = make(enabled_settings());
  service->registry().queue_server_storage_event("directory-missing");
  service->registry().queue_server_storage_event("disk-full");
  (void)service->run_proof_round();
  EXPECT_TRUE(service->registry().take_server_storage_events().empty());
  EXPECT_EQ(
      events_.events,
      (std::vector<testing::CapturedOperationEvent>{
          {"system.vwb_backup_server_storage_unavailable", R"({"errorId":"directory-missing"})"},
          {"system.vwb_backup_server_storage_unavailable", R"({"errorId":"disk-full"})"}}));
  // A log that refuses the event: the line, and the event is not kept for later.
  events_.accept = false;
  // The event is taken from the queue before the log refuses it. The second flush therefore finds
  // nothing, and the line appears once.
  service->registry().queue_server_storage_event("read-only");
  testing::CapturedLines captured;
  service->flush_pending_events();
  service->flush_pending_events();
  EXPECT_EQ(captured.lines,
            (std::vector<std::string>{"KESTRUM_OPERATION_LOG_DEGRADED "
                                      "event=system.vwb_backup_server_storage_unavailable\n"}));
}

TEST(VwbOwnerPassReport, WritesCountsOnlyWhenThereWasWork) {
  struct Case {
    // The outcome has three cases: an error, no counts at all, and counts that may all be zero.
    // The last two write nothing unless a count is set.
    std::expected<std::optional<VwbSweepCounts>, std::string> outcome;
    std::vector<std::string> lines;
  };
  // The braces do not follow the order of the line: the 7 is the last of the inner group but is
  // printed as tombstones after uploads, which is the 6 outside it. Distinct numbers make a mix-up
  // visible.
  const Case cases[] = {
      {std::nullopt, {}},
      {VwbSweepCounts{}, {}},
      {VwbSweepCounts{{1, 2, 3, 4, 5, 7}, 6, 8},
       {"KESTRUM_VWB_BACKUP_SWEPT settled=1 holders=2 devices=3 fragments=4 owners=5 uploads=6 "
        "tombstones=7 cleared=8\n"}},
      {std::unexpected(std::string("database is locked")),
       {"KESTRUM_VWB_BACKUP_DEGRADED stage=sweep error_id=sqlite error=database is locked\n"}},
  };
  for (const Case& c : cases) {
    testing::CapturedLines captured;
    report_owner_pass(c.outcome);
    EXPECT_EQ(captured.lines, c.lines);
  }
}

} // namespace
} // namespace kestrum::vwb_backup_service_test
