/*
 * Walks the table of settings keys and checks two things for each key: a changed value that is
 * saved arrives in the database and at the place its row names, and a bad stored value is handled
 * on load as its row says. The fixture links a real database, the control, a watched value and a
 * recording sink, so a save runs through all of them. Each key is handled by a generic lambda,
 * whose type carries the row; the branches on the row are therefore decided at compile time.
 */
#include "settings/settings_key_cells.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/watch_value.hpp"
#include "server/settings/open_nap_settings_test_support.hpp"
#include "settings/open_nap_settings_apply.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "support/settings_key_samples.hpp"

// Every row of the settings keys through the one writer and the start: a saved value
// reaches where the row says the running server reads it, and a stored value outside
// the range loads as the row says. A new row is tested here as it is written.

namespace kestrum::testing {
namespace {

using key_samples::another_key_value;
using key_samples::key_value_json;
using key_samples::refused_key_value;

// Keeps each pushed record in order of arrival, so a test can look at the last one with back().
struct RecordingShareRuntime : ShareRuntimeSettingsSink {
  std::vector<OpenNapSettings> received;
  void settings_changed(OpenNapSettings settings) override {
    received.push_back(std::move(settings));
  }
};

class SettingsKeyCellsTest : public ::testing::Test {
protected:
  // The order matters: the database is filled first, the cells and the starting revision are taken
  // from that same load, and the watch and the sink are attached before a test saves anything.
  void SetUp() override {
    const OpenNapSettings initial = initialize_settings(db_);
    auto cells = new_live_settings_cells(initial);
    ASSERT_TRUE(cells.has_value());
    control_ = std::make_shared<OpenNapSettingsControl>(db_.database(), std::move(*cells),
                                                        initial.revision);
    control_->attach_settings_watch(watch_);
    control_->attach_share_runtime(share_runtime_);
  }

  // Reads the database and not the control, as a restart would. A failed load marks the test as
  // failed but returns defaults, so the caller can go on without a crash.
  [[nodiscard]] OpenNapSettings loaded() {
    auto settings = load_open_nap_settings(db_.database());
    EXPECT_TRUE(settings.has_value());
    return settings.value_or(OpenNapSettings{});
  }

  // Declared before control_ and so destroyed after it, as the control is built on this database.
  AccountDatabase db_;
  std::shared_ptr<OpenNapSettingsControl> control_;
  std::shared_ptr<WatchValue<OpenNapSettings>> watch_ =
      std::make_shared<WatchValue<OpenNapSettings>>(OpenNapSettings{});
  std::shared_ptr<RecordingShareRuntime> share_runtime_ = std::make_shared<RecordingShareRuntime>();
};

TEST_F(SettingsKeyCellsTest, ACellStartsWithTheValueLoadedAndTheDefaultsWithoutOne) {
  EXPECT_EQ(SettingsKeyCells().cell<&SettingsKeyValues::private_message_byte_limit>()->load(),
            SettingsKeyValues{}.private_message_byte_limit);
  SettingsKeyValues values;
  values.private_message_byte_limit = 77;
  values.enable_msgserv = false;
  const SettingsKeyCells cells(values);
  EXPECT_EQ(cells.cell<&SettingsKeyValues::private_message_byte_limit>()->load(), 77U);
  EXPECT_FALSE(cells.cell<&SettingsKeyValues::enable_msgserv>()->load());
  // A copy is a handle of the same cells.
  const SettingsKeyCells copy = cells;
  values.private_message_byte_limit = 78;
  // Stores through the copy and reads through the original: 78 shows up there only because both
  // share the same cells.
  copy.store(values);
  EXPECT_EQ(cells.cell<&SettingsKeyValues::private_message_byte_limit>()->load(), 78U);
}

TEST_F(SettingsKeyCellsTest, EachSavedKeyReachesWhereItsRowSaysItApplies) {
  for_each_settings_key([&](auto key) {
    SCOPED_TRACE(key().stored);
    using T = typename MemberOf<decltype(key().value)>::Member;
    // Loaded again for each key, because the save for the previous key has changed the stored
    // revision and the next save must name the current one.
    OpenNapSettings next = loaded();
    const std::optional<T> value = another_key_value<T>(key().range, next.runtime.*key().value);
    if (!value) {
      // Leaves the lambda for this key only; the loop goes on with the next one. A failed ASSERT
      // in here ends just the one key as well.
      return; // the range holds one value alone: nothing to change
    }
    next.runtime.*key().value = *value;
    const auto applied = apply_open_nap_settings(*control_, next.revision, next, "tester");
    ASSERT_TRUE(applied.has_value()) << error_debug(applied.error());

    // Stored: the next start and a use that loads the settings read it.
    EXPECT_EQ(loaded().runtime.*key().value, *value);
    // OwnCell keys are read from their cell, Pushed keys from both the watch and the sink. Keys
    // with any other mark have been checked in the database above and need no more.
    if constexpr (key().applies == KeyApplies::OwnCell) {
      EXPECT_EQ(control_->cells().keys.cell<key().value>()->load(), *value);
    } else if constexpr (key().applies == KeyApplies::Pushed) {
      EXPECT_EQ(watch_->get().runtime.*key().value, *value);
      ASSERT_FALSE(share_runtime_->received.empty());
      EXPECT_EQ(share_runtime_->received.back().runtime.*key().value, *value);
    }
  });
}

TEST_F(SettingsKeyCellsTest, AStoredValueOutsideItsRangeLoadsAsItsRowSays) {
  for_each_settings_key([&](auto key) {
    SCOPED_TRACE(key().stored);
    using T = typename MemberOf<decltype(key().value)>::Member;
    const std::optional<T> refused = refused_key_value<T>(key().range);
    if (!refused) {
      return;
    }
    // Kept so that the runtime text can be put back at the end; without that, the bad value would
    // still be there when the next key is tried.
    const OpenNapRows rows = open_nap_rows(db_);
    edit_stored_runtime(db_, [&](JsonValue::Object& document) {
      document[std::string(key().stored)] =
          JsonValue::from_json_text(key_value_json(*refused)).value();
    });
    const auto settings = load_open_nap_settings(db_.database());
    if constexpr (key().load == KeyLoad::Refused) {
      ASSERT_FALSE(settings.has_value());
      // The refusal names the key as JSON text, a colon and the number: a key k with the value 0
      // gives "k":0, quotes included.
      EXPECT_EQ(settings.error().refused, JsonValue(key().stored).to_json_text() + ":" +
                                              std::to_string(key_number(*refused).value_or(0)));
    } else if constexpr (key().load == KeyLoad::AsStored) {
      ASSERT_TRUE(settings.has_value()) << error_debug(settings.error());
      // AsStored means that the range is not applied on load: the value outside it comes back
      // unchanged.
      EXPECT_EQ(settings->runtime.*key().value, *refused);
    } else {
      // Repaired by the normaliser's own code: loaded, inside the range.
      ASSERT_TRUE(settings.has_value()) << error_debug(settings.error());
      EXPECT_TRUE(in_key_range(key().range, settings->runtime.*key().value));
    }
    set_stored_text(db_, kRuntimeSection, rows[1]->json_value);
  });
}

} // namespace
} // namespace kestrum::testing
