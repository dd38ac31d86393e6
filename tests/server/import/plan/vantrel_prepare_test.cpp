/*
 * Runs import preparation from files on disk to the prepared result. The fixture writes an
 * installation folder, and prepare() adds the config, loads the source, opens a database in a
 * separate root folder and hands both to prepare_vantrel_import. The users and servers files stay
 * the same between the fixture tests, so differences in the selected user lines come from the
 * config. A last test calls the user selection directly with a record built in memory.
 */
#include "import/plan/vantrel_prepare.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/persistence/scratch_dir.hpp"
#include "../vantrel_ini_fixture.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// Builds one users-file record with its CRLF ending. Name and level vary; the remaining columns
// are fixed filler that has to parse.
std::string user_line(std::string_view name, int level) {
  return std::string(name) + " abcdefghijklmnop " + std::to_string(level) +
         " 10 20 192.0.2.1 1700000000 7 -50 x y z\r\n";
}

class VantrelPrepareTest : public ::testing::Test {
protected:
  // Members are initialised in declaration order, so scratch must stay above the two paths derived
  // from it.
  testing::ScratchDir scratch;
  fs::path install = scratch.path() / "install";
  fs::path root = scratch.path() / "root";

  void SetUp() override {
    fs::create_directories(install);
    fs::create_directories(root);
    put("users", "# version 3\r\n" + user_line("alice", 1) + user_line("KEEPER", 2) +
                     user_line("OperServ", 1) + user_line("spammer", 1) + user_line("leechy", 0));
    put("servers", "# Version 2\r\n");
  }
  void put(const std::string& name, std::string_view bytes) {
    std::ofstream out(install / name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  [[nodiscard]] std::expected<PreparedImport, VantrelImportError>
  prepare(const std::vector<vantrel_fixture::IniLine>& config) {
    put("config", vantrel_fixture::ini_text(config));
    const auto source = load_vantrel_source(install.string(), 1'750'000'000);
    EXPECT_TRUE(source.has_value());
    const auto database = Database::open(root / "main.sqlite").value();
    return prepare_vantrel_import(*source, database);
  }
};

TEST_F(VantrelPrepareTest, SelectsUsersAgainstThePlannedSettings) {
  const auto prepared = prepare({{"Server", "ReportHost", "nap.example"},
                                 {"Server", "NoSaveLeech", "1"},
                                 {"Console", "User", "Keeper"},
                                 {"Other2", "BlockIdNameEnabled", "1"},
                                 {"Other5", "BlockIdNameEnabled", "1"},
                                 {"Other5", "BlockIdName", "spam"}});
  ASSERT_TRUE(prepared.has_value()) << error_debug(prepared.error());
  // Lines: alice 2, KEEPER 3, OperServ 4, spammer 5, leechy 6.
  EXPECT_EQ(prepared->users.reserved_name_lines, (std::vector<std::uint64_t>{3, 4, 5}));
  // leechy is the one record with level 0, and NoSaveLeech is 1 here.
  EXPECT_EQ(prepared->users.cleared_leech_lines, (std::vector<std::uint64_t>{6}));
  EXPECT_EQ(prepared->user_id_blacklist, (std::vector<std::string>{"spam"}));
  // The database was opened in a fresh folder, so there are no stored settings to report as
  // current.
  EXPECT_EQ(prepared->plan.current.settings, std::nullopt);
}

TEST_F(VantrelPrepareTest, KeptLeechHistoryClearsNothing) {
  const auto prepared =
      prepare({{"Server", "ReportHost", "nap.example"}, {"Server", "NoSaveLeech", "0"}});
  ASSERT_TRUE(prepared.has_value()) << error_debug(prepared.error());
  EXPECT_TRUE(prepared->users.cleared_leech_lines.empty());
  EXPECT_EQ(prepared->users.reserved_name_lines, (std::vector<std::uint64_t>{4})); // OperServ
}

TEST(VantrelPrepareUsers, LevelAboveConsoleStops) {
  VantrelUserRecord user;
  user.name = "alice";
  // Level 6 makes the whole selection fail; the record is not put on a list of skipped lines.
  user.level = 6;
  user.line = 2;
  std::vector<VantrelUserRecord> users;
  users.push_back(std::move(user));
  const auto selected =
      select_vantrel_users(users, OpenNapRuntimeSettings{}, ReservedNameCheck::with_defaults());
  ASSERT_FALSE(selected.has_value());
  EXPECT_EQ(error_text(selected.error()), "import target database failed");
}

} // namespace
} // namespace kestrum
