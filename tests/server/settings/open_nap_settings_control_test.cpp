/*
 * Exercises the control that owns the live cells, without going through a save. Each test starts
 * from default settings at revision 3 and hands later records to push with a rising revision, then
 * reads the cells, the published login policy or what a recording sink was told. Sinks and
 * services sit in replaceable slots and hear only of pushes made after they were attached. A
 * record that cannot be published is refused before it changes a cell.
 */
#include "settings/open_nap_settings_control.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"
#include "settings/runtime_settings_setters.hpp"

namespace kestrum {
namespace {

using SettingsErrorKind = OpenNapSettingsError::Kind;

// Keeps each record it is given, so a test can count the pushes that reached the slot.
struct RecordingBackupService : BackupStorageService {
  std::vector<VwbBackupSettings> received;
  void open_registry(const VwbBackupSettings& settings) override { received.push_back(settings); }
  bool is_enabled() const override { return false; }
};

struct RecordingConsoleSink : ConsoleRenameSink {
  std::vector<std::string> calls;
  void console_renamed(const std::string& name, std::uint8_t speed) override {
    // Name and speed go into one entry, which lets a test tell a rename with a new speed from two
    // separate calls.
    calls.push_back("rename " + name + " " + std::to_string(speed));
  }
  void console_speed_changed(std::uint8_t speed) override {
    calls.push_back("speed " + std::to_string(speed));
  }
};

// The revision is 3 and not 1, so a mark taken from the record can be told from one that starts at
// a fixed first number.
OpenNapSettings start_settings() {
  auto runtime = default_open_nap_settings("control.example");
  // A fatal assertion cannot be used in a function that returns a value, so a failure is recorded
  // here and an empty runtime record takes its place.
  EXPECT_TRUE(runtime.has_value());
  return OpenNapSettings{runtime.value_or(OpenNapRuntimeSettings{}), 3, ServerId{1}};
}

class OpenNapSettingsControlTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto cells = new_live_settings_cells(settings_);
    ASSERT_TRUE(cells.has_value());
    control_ = std::make_unique<OpenNapSettingsControl>(db_.database(), std::move(*cells), 3);
  }

  testing::AccountDatabase db_;
  // Set when the fixture is constructed, before SetUp runs and builds the cells from it.
  OpenNapSettings settings_ = start_settings();
  std::unique_ptr<OpenNapSettingsControl> control_;
};

TEST_F(OpenNapSettingsControlTest, CellsStartWithTheLoadedSettings) {
  EXPECT_EQ(control_->revision_mark(), 3U);
  EXPECT_EQ(control_->current(), derive_runtime_limits(settings_.runtime, 3));
  EXPECT_EQ(control_->cells().console_username.read(), settings_.runtime.console_username);
  EXPECT_EQ(control_->cells().runtime_limits.read(), runtime_limits_from_settings(settings_.runtime));
  // Slots are empty until something is attached, and reading one then gives null.
  EXPECT_EQ(control_->backup_storage(), nullptr);
  EXPECT_EQ(control_->tls_certificate(), nullptr);

  // An empty server name already stops the cells from being built, so a control cannot start on
  // one.
  OpenNapSettings unnamed = settings_;
  unnamed.runtime.server_fqdn.clear();
  EXPECT_EQ(new_live_settings_cells(unnamed).error().kind, SettingsErrorKind::InvalidSettings);
}

// The display name and the Leech history switch are read live: each push hands them on.
TEST_F(OpenNapSettingsControlTest, TheDisplayNameAndTheLeechSwitchFollowEachPush) {
  EXPECT_EQ(control_->cells().display_name.read(), settings_.runtime.display_name);
  EXPECT_EQ(
      control_->cells().keys.cell<&OpenNapRuntimeSettings::leech_history_persistence>()->load(),
      settings_.runtime.leech_history_persistence);
  OpenNapSettings next = settings_;
  next.runtime.display_name = "Hub_One";
  // Flipped from the loaded value, so the check holds whichever way the default stands.
  next.runtime.leech_history_persistence = !settings_.runtime.leech_history_persistence;
  ASSERT_TRUE(control_->push(next, 4).has_value());
  EXPECT_EQ(control_->cells().display_name.read(), "Hub_One");
  EXPECT_EQ(
      control_->cells().keys.cell<&OpenNapRuntimeSettings::leech_history_persistence>()->load(),
      next.runtime.leech_history_persistence);
  // An empty display name is a valid value and is handed on as it is; the previous name must not
  // stay.
  next.runtime.display_name.clear();
  ASSERT_TRUE(control_->push(next, 5).has_value());
  EXPECT_EQ(control_->cells().display_name.read(), "");
}

TEST_F(OpenNapSettingsControlTest, ASlotReceivesValuesOnlyOnceAttached) {
  OpenNapSettings next = settings_;
  next.runtime.side.vwb_backup.enabled = true;
  // Goes through with no service attached; the value is not kept for one that comes later.
  ASSERT_TRUE(control_->push(next, 4).has_value());

  auto first = std::make_shared<RecordingBackupService>();
  control_->attach_backup_storage(first);
  EXPECT_EQ(control_->backup_storage(), first);
  ASSERT_TRUE(control_->push(next, 5).has_value());
  // One record, from push 5. The push at revision 4 is not replayed on attach.
  ASSERT_EQ(first->received.size(), 1U);
  EXPECT_TRUE(first->received[0].enabled);

  // Replacing a slot's handle drops the previous one.
  std::weak_ptr<RecordingBackupService> dropped = first;
  // Leaves the slot as the only owner, so the weak pointer expires as soon as the slot is given
  // another service.
  first.reset();
  control_->attach_backup_storage(std::make_shared<RecordingBackupService>());
  EXPECT_TRUE(dropped.expired());
}

// A rename carries the new speed with it; a speed change alone is told as such; an apply
// that changes neither tells the console nothing.
TEST_F(OpenNapSettingsControlTest, TheConsoleSessionHearsOfARenameOrASpeedChange) {
  auto sink = std::make_shared<RecordingConsoleSink>();
  control_->attach_console_rename(sink);
  OpenNapSettings next = settings_;
  // Has to differ from the default speed, or the first push would tell the sink nothing.
  next.runtime.console_speed = 7;
  ASSERT_TRUE(control_->push(next, 4).has_value());
  next.runtime.console_username = next.runtime.console_username + "2";
  next.runtime.console_speed = 8;
  ASSERT_TRUE(control_->push(next, 5).has_value());
  // Same name and speed under a higher revision: the comparison is with the values and not with
  // the revision, so no third call is made.
  ASSERT_TRUE(control_->push(next, 6).has_value());
  EXPECT_EQ(sink->calls, (std::vector<std::string>{
                             "speed 7", "rename " + next.runtime.console_username + " 8"}));
}

// The consent cell holds the consent settings with the login notice's sender from the
// start, and every push replaces both together.
TEST_F(OpenNapSettingsControlTest, TheConsentCellFollowsConsentAndTheNoticeSender) {
  // A copy taken before the push. It must show the new values afterwards, so copies of the cell
  // share one state and holders need not fetch it again.
  const LiveConsentCell cell = control_->cells().consent;
  EXPECT_EQ(*cell.read(), (LiveConsent{settings_.runtime.consent, settings_.runtime.login_message_sender}));
  OpenNapSettings next = settings_;
  next.runtime.consent.enabled = true;
  next.runtime.consent.accept_phrase = "yes";
  next.runtime.login_message_sender = "TermsBot";
  ASSERT_TRUE(control_->push(next, 4).has_value());
  EXPECT_EQ(*cell.read(), (LiveConsent{next.runtime.consent, "TermsBot"}));
}

TEST_F(OpenNapSettingsControlTest, AnUnusableServerNameIsNeverPublished) {
  const LoginPolicy before = control_->current();
  OpenNapSettings next = settings_;
  next.runtime.server_fqdn = "bad\rname";
  // A valid change beside the bad name. If cells were written before the name is checked, this one
  // would show it.
  next.runtime.show_operators = !settings_.runtime.show_operators;
  EXPECT_EQ(control_->push(next, 4).error().kind, SettingsErrorKind::InvalidSettings);
  EXPECT_EQ(control_->current(), before);
  EXPECT_EQ(*control_->cells().show_operators, settings_.runtime.show_operators);
  // The mark stays at 3, so a corrected record can still be pushed as revision 4.
  EXPECT_EQ(control_->revision_mark(), 3U);
}

// Raising to 9 and then to 4 leaves 9: a lower number is ignored, so a late caller cannot make
// outdated settings look current.
TEST_F(OpenNapSettingsControlTest, TheRevisionMarkOnlyRises) {
  control_->raise_revision_mark(9);
  control_->raise_revision_mark(4);
  EXPECT_EQ(control_->revision_mark(), 9U);
}

} // namespace
} // namespace kestrum
