/*
 * Loads both deny lists from a database in which only the password list is unreadable, and checks
 * that this failure is reported once and leaves the other list working.
 */
#include "service/deny_lists_at_start.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "server/persistence/scratch_dir.hpp"

namespace kestrum {
namespace {

TEST(DenyListsAtStart, UnreadableListStartsEmptyWithOneLineAndCanStillBeReplaced) {
  testing::ScratchDir dir;
  auto db = Database::open(dir.file("main.sqlite"));
  ASSERT_TRUE(db.has_value());
  {
    auto connection = db->open_connection();
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE(connection
                    ->exec("INSERT INTO password_deny_entries VALUES (0, X'00');"
                           "INSERT INTO user_id_deny_entries VALUES (0, 'adm')")
                    .has_value());
  }
  std::vector<std::string> lines;
  // Optional so that the load can run inside the sink's scope while the lists outlive it.
  std::optional<StartDenyLists> loaded;
  {
    const ScopedDiagnosticSink sink([&lines](std::string_view line) { lines.emplace_back(line); });
    loaded.emplace(load_deny_lists_at_start(*db));
  }
  StartDenyLists& lists = *loaded;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("KESTRUM_PASSWORD_DENYLIST_DEGRADED load error=")) << lines[0];
  EXPECT_TRUE(lists.passwords.entries_snapshot().empty());
  EXPECT_FALSE(lists.passwords.contains("anything"));
  // The stored entry is "adm": matching ignores case and accepts an entry that is just part of the
  // name.
  EXPECT_TRUE(lists.user_ids.matches("Admin"));

  // The failed load must leave the list able to store a new set, not only to answer lookups.
  ASSERT_TRUE(lists.passwords.replace_all({"secret"}).has_value());
  EXPECT_TRUE(lists.passwords.contains("secret"));
}

} // namespace
} // namespace kestrum
