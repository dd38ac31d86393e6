/*
 * Checks the stored point settings and the point accounts that are opened from them. The first
 * test works on JSON text alone and edits the default document to imitate older or damaged ones.
 * The second uses a migrated scratch database and follows the data from the app_settings row
 * through load_point_settings to the balance that insert_point_account writes. Its steps share one
 * connection and build on each other, so their order matters.
 */
#include "persistence/points/point_store.hpp"

#include <string>

#include <gtest/gtest.h>

#include "persistence/database/database.hpp"
#include "server/persistence/migration_fixture.hpp"
#include "server/persistence/scratch_dir.hpp"

namespace kestrum {
namespace {

// Replaces the first occurrence of a fragment. A fragment that is missing makes replace throw
// std::out_of_range, so a change in the default document breaks the test visibly instead of
// leaving the text unedited.
std::string with(std::string document, std::string_view from, std::string_view to) {
  document.replace(document.find(from), from.size(), to);
  return document;
}

// The upgrade returns the document as text, or nothing when it cannot read it. Comparing whole
// strings also fixes the order of the keys and the spacing of what is written.
TEST(PointStore, UpgradeNegativeLimit) {
  const std::string d(kDefaultPointSettingsDocument);
  // A stored value is kept; a document written before the key existed gets 0.
  const std::string five = with(d, "\"negativeLimit\":0", "\"negativeLimit\":5");
  EXPECT_EQ(upgrade_point_settings_negative_limit(five), five);
  // The fragment includes the comma after it, so that the document is still valid JSON once the
  // key is gone.
  EXPECT_EQ(upgrade_point_settings_negative_limit(with(d, "\"negativeLimit\":0,", "")), d);
  // Key order does not matter to the reader; the writer restores it.
  EXPECT_EQ(
      upgrade_point_settings_negative_limit(with(with(d, "\"enabled\":true,", ""), "\"browseQueueBlock\"",
                                      "\"enabled\":true,\"browseQueueBlock\"")),
      d);
  // Every other value stays.
  const std::string custom = with(with(d, "\"initialGrant\":10", "\"initialGrant\":3"),
                                  "\"combination\":\"or\"", "\"combination\":\"and\"");
  // Both edited values differ from the defaults, so an upgrade that wrote a fresh default document
  // would fail here.
  EXPECT_EQ(upgrade_point_settings_negative_limit(custom), custom);
  // Three ways to be unreadable: valid JSON that is not an object, text that is not JSON, and an
  // object with the unknown key "x".
  EXPECT_EQ(upgrade_point_settings_negative_limit("[]"), std::nullopt);
  EXPECT_EQ(upgrade_point_settings_negative_limit("not json"), std::nullopt);
  EXPECT_EQ(upgrade_point_settings_negative_limit(with(d, "{\"enabled\"", "{\"x\":1,\"enabled\"")),
            std::nullopt);
}

TEST(PointStore, LoadAndInsertOnTheCallersConnection) {
  testing::ScratchDir dir;
  // Opening creates and migrates the file, and the returned object is dropped at once. The work
  // below goes through a plain connection of its own.
  ASSERT_TRUE(Database::open(dir.file("main.sqlite")).has_value());
  Connection connection = testing::connect_to(dir.file("main.sqlite"));
  const auto loaded = load_point_settings(connection);
  // There are two layers: the outer one is empty after a storage error, the inner one when no
  // usable settings are stored.
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->revision, 1);
  EXPECT_EQ((*loaded)->settings, default_point_settings());

  // The users come first because point_accounts refers to them. The grant is changed from 10 to 25
  // so that a balance of 25 can only come from the stored row and not from the default.
  testing::exec_or_throw(
      connection,
      "INSERT INTO users (id, username, username_key, username_key_version, password_hash, "
      "password_kind, level, enabled, created_at, updated_at, created_by) VALUES (x'01', 'a', "
      "'a', 1, 'h', 'normal', 1, 1, 0, 0, 'x'), (x'02', 'b', 'b', 1, 'h', 'normal', 1, 1, 0, 0, "
      "'x'); UPDATE app_settings SET json_value = replace(json_value, '\"initialGrant\":10', "
      "'\"initialGrant\":25') WHERE section = 'points'");
  // The last argument decides the timestamp: with true the row gets kPointEpochTimestamp, with
  // false it must get something else. The balance is the same either way.
  ASSERT_TRUE(insert_point_account(connection, std::string("\x01", 1), false).has_value());
  ASSERT_TRUE(insert_point_account(connection, std::string("\x02", 1), true).has_value());
  // Sorting by user_id puts x'01', inserted with false, before x'02', inserted with true.
  auto rows = connection.prepare("SELECT balance, updated_at FROM point_accounts ORDER BY user_id");
  ASSERT_TRUE(rows->step().value());
  EXPECT_EQ(rows->read_int64(0).value(), 25);
  EXPECT_NE(rows->read_text(1).value(), kPointEpochTimestamp);
  ASSERT_TRUE(rows->step().value());
  EXPECT_EQ(rows->read_int64(0).value(), 25);
  EXPECT_EQ(rows->read_text(1).value(), kPointEpochTimestamp);

  const auto again = insert_point_account(connection, std::string("\x01", 1), false);
  ASSERT_FALSE(again.has_value());
  // user_id is the primary key, so a second account for the same user is refused by the database
  // and arrives as a storage error. The existing row is not taken as success.
  EXPECT_EQ(again.error().kind, PointError::Kind::Storage);

  // Unusable settings read like missing ones.
  for (const char* change :
       {"UPDATE app_settings SET json_value = replace(json_value, '\"negativeLimit\":0', "
        "'\"negativeLimit\":-1') WHERE section = 'points'",
        "DELETE FROM app_settings WHERE section = 'points'"}) {
    // The changes add up: the first spoils the document, the second removes the row.
    testing::exec_or_throw(connection, change);
    const auto reloaded = load_point_settings(connection);
    ASSERT_TRUE(reloaded.has_value());
    EXPECT_FALSE(reloaded->has_value());
    // User x'03' has no row in users, yet the error must name the settings, so a problem with the
    // settings is what gets reported even for an unknown user.
    const auto unset = insert_point_account(connection, std::string("\x03", 1), false);
    ASSERT_FALSE(unset.has_value());
    EXPECT_EQ(unset.error(), PointError::of(PointError::Kind::InvalidSettings));
    EXPECT_EQ(error_text(unset.error()), "point settings are invalid");
  }
}

} // namespace
} // namespace kestrum
