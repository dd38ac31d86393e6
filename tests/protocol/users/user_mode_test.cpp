#include "protocol/users/user_mode.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum::protocol {
namespace {

constexpr std::uint64_t kError = 0x2;
constexpr std::uint64_t kAnnounce = 0x4;
constexpr std::uint64_t kKill = 0x200;
constexpr std::uint64_t kWallop = 0x4000;

TEST(UserModeTable, RowsInTableOrderWithSingleBits) {
  const auto table = user_mode_table();
  ASSERT_EQ(table.size(), 27u);
  EXPECT_EQ(table.front(), (UserModeEntry{"ERROR", 0x2, false}));
  EXPECT_EQ(table[17], (UserModeEntry{"BROWSE", 0x800000, true}));
  EXPECT_EQ(table[21], (UserModeEntry{"CHANNEL", 0x100000, true}));
  EXPECT_EQ(table.back(), (UserModeEntry{"SAMENIC", 0x8000000, true}));
  std::uint64_t all = 0;
  for (const auto& entry : table) {
    EXPECT_EQ(entry.bit & (entry.bit - 1), 0u) << entry.name;
    EXPECT_EQ(all & entry.bit, 0u) << entry.name << " shares a bit";
    all |= entry.bit;
  }
  EXPECT_EQ(all, ALL_USER_MODE_BITS);
}

// Each named bit is the row of that name in the table a user switches with the
// user-mode command: a row wired to another name's bit would silence (or never
// silence) the wrong notices.
TEST(UserModeTable, EachNamedBitIsTheRowOfItsName) {
  struct Case {
    std::uint64_t bit;
    std::string_view category;
  };
  const Case cases[] = {
      {kUserModeError, "ERROR"},       {kUserModeAnnounce, "ANNOUNCE"},
      {kUserModeMban, "MBAN"},         {kUserModeMbanConn, "MBANCONN"},
      {kUserModeSban, "SBAN"},         {kUserModeSbanConn, "SBANCONN"},
      {kUserModeChange, "CHANGE"},     {kUserModeKill, "KILL"},
      {kUserModeLevel, "LEVEL"},       {kUserModeServer, "SERVER"},
      {kUserModeMuzzle, "MUZZLE"},     {kUserModePort, "PORT"},
      {kUserModeWallop, "WALLOP"},     {kUserModeCloak, "CLOAK"},
      {kUserModeFlood, "FLOOD"},       {kUserModeMsg, "MSG"},
      {kUserModeWhois, "WHOIS"},       {kUserModeBrowse, "BROWSE"},
      {kUserModeMotd, "MOTD"},         {kUserModeMfriend, "MFRIEND"},
      {kUserModeSfriend, "SFRIEND"},   {kUserModeChannel, "CHANNEL"},
      {kUserModeRegister, "REGISTER"}, {kUserModeVar, "VAR"},
      {kUserModePing, "PING"},         {kUserModeLeech, "LEECH"},
      {kUserModeSamenic, "SAMENIC"},
  };
  for (const Case& c : cases) {
    const std::optional<UserModeEntry> entry = user_mode_entry_for_bit(c.bit);
    ASSERT_TRUE(entry.has_value()) << c.category;
    EXPECT_EQ(entry->name, c.category);
  }
}

TEST(ApplyUserMode, Table) {
  struct Case {
    const char* name;
    std::uint64_t mask;
    std::string command;
    bool privileged;
    std::uint64_t result;
  };
  const std::uint64_t outside = 0x1 | 0x8 | 0x80000 | (std::uint64_t{1} << 40);
  const std::vector<Case> cases = {
      {"ordinary user cannot touch a privileged row", 0, "-ERROR +WALLOP", false, kError},
      {"ordinary user's -WALLOP is skipped", 0, "-WALLOP", false, 0},
      {"privileged user turns WALLOP off", 0, "-WALLOP", true, kWallop},
      {"case is ignored", 0, "-WaLLoP -error", true, kWallop | kError},
      {"plus turns a category back on", kWallop | kError, "+wallop", true, kError},
      {"none sets every bit, privileged ones too", 0, "none", false, ALL_USER_MODE_BITS},
      {"NONE in any case", 0, "NoNe", true, ALL_USER_MODE_BITS},
      {"all clears every category bit", ALL_USER_MODE_BITS, "ALL", false, 0},
      {"all -KILL leaves only KILL off", ALL_USER_MODE_BITS, "all -KILL", true, kKill},
      {"-KILL all leaves everything on", 0, "-KILL all", true, 0},
      {"bits outside the categories survive all and none", outside, "none all", true, outside},
      {"a word without a sign is skipped", 0, "MSG", true, 0},
      {"a sign alone is skipped", 0, "- +", true, 0},
      {"an unknown name is skipped", 0, "-UNKNOWNWORD", true, 0},
      {"a twenty-letter word is skipped", 0, "-ABCDEFGHIJKLMNOPQRST", true, 0},
      {"a prefix of a name is not the name", 0, "-ERR -ERRORS", true, 0},
      {"quotes only group", 0, "\"-ERROR\" \"-ANNOUNCE\"", false, kError | kAnnounce},
      // The second of two spaces starts the next token, which then has no sign.
      {"double space", 0, "-ERROR  -ANNOUNCE", false, kError},
      {"trailing space", 0, "-ERROR ", false, kError},
      {"empty command", kKill, "", true, kKill},
      {"later words win", 0, "-ERROR +ERROR -ERROR +ERROR", false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_user_mode(c.mask, c.command, c.privileged), c.result) << c.name;
  }
}

TEST(UserModeNames, ListsTheCategoriesThatAreOn) {
  EXPECT_EQ(user_mode_names(0, false), "ERROR ANNOUNCE");
  EXPECT_EQ(user_mode_names(kError, false), "ANNOUNCE");
  EXPECT_EQ(user_mode_names(ALL_USER_MODE_BITS, true), "");

  // Table order, not bit order: BROWSE .. SFRIEND come before CHANNEL.
  EXPECT_EQ(user_mode_names(kError, true),
            "ANNOUNCE MBAN MBANCONN SBAN SBANCONN CHANGE KILL LEVEL SERVER MUZZLE PORT WALLOP "
            "CLOAK FLOOD MSG WHOIS BROWSE MOTD MFRIEND SFRIEND CHANNEL REGISTER VAR PING LEECH "
            "SAMENIC");
  EXPECT_EQ(user_mode_names(ALL_USER_MODE_BITS & ~(kKill | 0x100000 | 0x800000), true),
            "KILL BROWSE CHANNEL");
}

TEST(UserModeEntryForBit, Table) {
  const std::vector<std::pair<std::uint64_t, std::optional<std::string>>> cases = {
      {0x2, "ERROR"},
      {0x10000000, "MFRIEND"},
      {0x20000000, "SFRIEND"},
      {0x100000, "CHANNEL"},
      {0x0, std::nullopt},
      {0x1, std::nullopt},        // bit 0
      {0x8, std::nullopt},        // bit 3
      {0x80000, std::nullopt},    // bit 19
      {0x40000000, std::nullopt}, // bit 30
      {std::uint64_t{1} << 63, std::nullopt},
      {0x6, std::nullopt}, // two bits
  };
  for (const auto& [bit, name] : cases) {
    const auto entry = user_mode_entry_for_bit(bit);
    ASSERT_EQ(entry.has_value(), name.has_value()) << std::hex << bit;
    if (entry) {
      EXPECT_EQ(entry->name, *name);
      EXPECT_EQ(entry->bit, bit);
    }
  }
}

} // namespace
} // namespace kestrum::protocol
