/*
 * Checks which directories open_import_target accepts as the place to import into and which it
 * refuses. Restore files left under "state" must be refused with the matching error kind, and a
 * main.sqlite that already holds settings is refused too. The last test calls
 * filter_restore_leftovers directly, without opening a target. The tests share no state, since
 * each builds its paths in a ScratchDir of its own.
 */
#include "import/writing/vantrel_import_target.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backup/main_restore.hpp"
#include "persistence/sqlite/sqlite.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "settings/open_nap_settings_load.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// The parent directory must already exist: the stream creates only the file, and a failed open
// goes unnoticed here.
void touch_import_slot(const fs::path& path) {
  std::ofstream(path, std::ios::binary) << "x";
}

TEST(VantrelImportTarget, RestoreSlotsRefuseTheTarget) {
  using Error = VantrelImportError;
  struct Case {
    std::vector<std::string> pending;  // names in "state" that exist
    std::vector<std::string> rollback; // likewise
    std::vector<std::string> directories;
    std::function<bool(const Error&)> expected;
  };
  const auto state_path = [](const fs::path& root, std::string_view name) {
    return (root / "state" / name).string();
  };
  testing::ScratchDir scratch;
  const std::string p = "pending-restore.sqlite";
  const std::string r = "main-before-restore.sqlite";
  // The numbers "1" to "4" in the expected paths are positions in this array, because the loop
  // names each root after its index. Inserting or moving a case means renumbering them.
  const Case cases[] = {
      {{p},
       {},
       {},
       [](const Error& e) { return std::holds_alternative<Error::RestorePending>(e.detail); }},
      {{p, p + "-wal"},
       {},
       {},
       [&](const Error& e) {
         // The pending file itself exists here, so its -wal blocks the restore; the next case has
         // a -shm alone and expects leftovers instead.
         return e == Error{Error::RestoreBlocked{{state_path(scratch.path() / "1", p + "-wal")}}};
       }},
      {{p + "-shm"},
       {},
       {},
       [&](const Error& e) {
         return e == Error{Error::PendingRestoreLeftovers{
                         {state_path(scratch.path() / "2", p + "-shm")}}};
       }},
      {{},
       {},
       {p},
       [&](const Error& e) {
         return e == Error{Error::RestoreBlocked{{state_path(scratch.path() / "3", p)}}};
       }},
      {{},
       {r + "-journal"},
       {},
       [&](const Error& e) {
         return e == Error{Error::RollbackCopyPresent{
                         {state_path(scratch.path() / "4", r + "-journal")}}};
       }},
      {{},
       {r, r + "-wal"},
       {},
       [](const Error& e) {
         // std::get throws when the error is of another kind, so a wrong refusal fails the test by
         // exception rather than through the message in the loop.
         return std::get<Error::RollbackCopyPresent>(e.detail).paths.size() == 2;
       }},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto root = scratch.path() / std::to_string(i);
    fs::create_directories(root / "state");
    for (const auto& names : {cases[i].pending, cases[i].rollback}) {
      for (const auto& name : names) {
        touch_import_slot(root / "state" / name);
      }
    }
    for (const auto& name : cases[i].directories) {
      fs::create_directory(root / "state" / name);
    }
    const auto opened = open_import_target(root);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(cases[i].expected(opened.error())) << error_debug(opened.error());
    EXPECT_FALSE(fs::exists(root / "main.sqlite")); // refused before the database is opened
  }
}

TEST(VantrelImportTarget, OnlyAFreshDatabaseIsAccepted) {
  testing::ScratchDir scratch;
  const auto root = scratch.path() / "fresh";
  fs::create_directories(root / "state");
  // The target is a temporary that ends with this statement, before main.sqlite is opened directly
  // below.
  ASSERT_TRUE(open_import_target(root).has_value());
  // A target that was served has its settings stored.
  const auto database = Database::open(root / "main.sqlite").value();
  ASSERT_TRUE(load_or_initialize_open_nap_settings(database, "served.example").has_value());
  const auto served = open_import_target(root);
  ASSERT_FALSE(served.has_value());
  EXPECT_TRUE(std::holds_alternative<VantrelImportError::TargetHasSettings>(served.error().detail));
}

TEST(VantrelImportTarget, FilterKeepsADirectoryInTheFilesPlace) {
  testing::ScratchDir scratch;
  const auto file = scratch.path() / "pending";
  const std::vector<fs::path> paths{file, scratch.path() / "pending-wal"};
  touch_import_slot(file);
  EXPECT_EQ(filter_restore_leftovers(paths, file),
            (std::vector<fs::path>{scratch.path() / "pending-wal"}));
  // The directory can't be created while the file still holds the name. Once it is there, the list
  // must come back whole and in order.
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(filter_restore_leftovers(paths, file), paths);
}

} // namespace
} // namespace kestrum
