/*
 * Checks that ensure_import_target_empty accepts a database without user rows and otherwise tells
 * a populated target from one that cannot be read. Each table case gets its own scratch database,
 * filled through add_users, and compares the whole expected value, so the reported count is
 * checked too.
 */
#include "import/writing/import_target.hpp"

#include <gtest/gtest.h>

#include "server/persistence/scratch_dir.hpp"

namespace kestrum {
namespace {

// The assertions return from this helper only, so the calling test still runs on after a failure
// here. The index keeps the names distinct: a count of 3 gives user0, user1 and user2, with ?1
// bound once for both username and username_key.
void add_users(const Database& db, int count) {
  auto connection = db.open_connection();
  ASSERT_TRUE(connection.has_value());
  for (int i = 0; i < count; ++i) {
    const std::string name = "user" + std::to_string(i);
    const auto ran = execute(*connection,
                             "INSERT INTO users (id, username, username_key, "
                             "username_key_version, password_hash, password_kind, level, "
                             "enabled, created_at, updated_at, created_by) VALUES (randomblob(16), "
                             "?1, ?1, 1, 'x', 'normal', 1, 1, 0, 0, 'test')",
                             name);
    ASSERT_TRUE(ran.has_value()) << error_text(ran.error());
  }
}

TEST(EnsureImportTargetEmpty, AcceptsOnlyATargetWithoutUserRows) {
  struct Case {
    int users;
    std::expected<void, VantrelImportError> expected;
  };
  const Case cases[] = {
      {0, {}},
      {3, std::unexpected(VantrelImportError{VantrelImportError::TargetHasUsers{3}})},
  };
  for (const auto& c : cases) {
    testing::ScratchDir dir;
    const auto db = Database::open(dir.file("main.sqlite"));
    ASSERT_TRUE(db.has_value()) << error_debug(db.error());
    add_users(*db, c.users);
    EXPECT_EQ(ensure_import_target_empty(*db), c.expected) << c.users << " users";
  }
}

TEST(EnsureImportTargetEmpty, AStoreFailureIsTheTargetDatabaseError) {
  testing::ScratchDir dir;
  // A database without the schema: the count cannot run.
  const auto result = ensure_import_target_empty(Database::without_migration(dir.file("x.sqlite")));
  ASSERT_FALSE(result.has_value());
  const auto* failure = std::get_if<VantrelImportError::TargetDatabase>(&result.error().detail);
  // This has to stop the test, because the next check reads through the pointer.
  ASSERT_NE(failure, nullptr) << error_debug(result.error());
  EXPECT_EQ(failure->source.kind, AccountStoreError::Kind::Storage);
}

} // namespace
} // namespace kestrum
