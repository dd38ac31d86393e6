#include "core/user_mode_bits.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "protocol/user_mode.hpp"

namespace kestrum {
namespace {

// Each named bit is the category of that name in the table a user switches with the
// user-mode command: a bit that drifted would silence (or never silence) the wrong
// notices.
TEST(UserModeBitsTest, EachNamedBitIsTheCategoryOfItsName) {
  struct Case {
    std::uint64_t bit;
    std::string_view category;
  };
  const Case cases[] = {
      {kNoticeCategoryMban, "MBAN"},
      {kNoticeCategorySban, "SBAN"},
      {kNoticeCategoryChange, "CHANGE"},
      {kNoticeCategoryKill, "KILL"},
      {kNoticeCategoryLevel, "LEVEL"},
      {kNoticeCategoryServer, "SERVER"},
      {kNoticeCategoryMuzzle, "MUZZLE"},
      {kNoticeCategoryPort, "PORT"},
      {kNoticeCategoryWallop, "WALLOP"},
      {kNoticeCategoryCloak, "CLOAK"},
      {kNoticeCategoryFlood, "FLOOD"},
      {kNoticeCategoryChannel, "CHANNEL"},
      {kNoticeCategoryRegister, "REGISTER"},
      {kNoticeCategoryVar, "VAR"},
      {kNoticeCategoryPing, "PING"},
      {kNoticeCategoryLeech, "LEECH"},
      {kNoticeCategoryFriend, "MFRIEND"},
      {kNoticeCategoryServerFriend, "SFRIEND"},
      {kModeErrorBit, "ERROR"},
      {kModeAnnounceBit, "ANNOUNCE"},
      {kModeMsgBit, "MSG"},
      {kModeWhoisBit, "WHOIS"},
      {kModeBrowseBit, "BROWSE"},
      {kUserModeMotdBit, "MOTD"},
      {kModeSameNickBit, "SAMENIC"},
  };
  for (const Case& c : cases) {
    const std::optional<protocol::UserModeEntry> entry = protocol::user_mode_entry_for_bit(c.bit);
    ASSERT_TRUE(entry.has_value()) << c.category;
    EXPECT_EQ(entry->name, c.category);
  }
}

} // namespace
} // namespace kestrum
