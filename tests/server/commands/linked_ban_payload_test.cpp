// The linked ban reader on its own: what each payload asks for, with the times and
// texts it gives the store (the stored outcome is linked_ban_commands_test's).

#include "commands/linked_ban_payload.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "persistence/access/ban_times.hpp"

namespace kestrum {
namespace {

TEST(LinkedBanPayloadTest, EachPayloadReadsAsWhatItAsksFor) {
  using Kind = LinkedBanRead::Kind;
  constexpr std::int64_t kNow = 1'700'000'000;
  struct Case {
    std::uint16_t type;
    std::string payload;
    Kind kind;
    std::string reason;                 // Store
    std::optional<std::int64_t> expiry; // Store
  };
  const Case cases[] = {
      {8021, "eve!* op 1600000000 0 spam and more", Kind::Store, "spam and more", std::nullopt},
      {8021, "eve!* op 1600000000 0 \"quoted reason\"", Kind::Store, "quoted reason", std::nullopt},
      {8021, "eve!* op 1600000000 1800000000 r", Kind::Store, "r", 1'800'000'000},
      {8021, "eve!* op 1600000000 1600000001 r", Kind::Nothing, "", std::nullopt}, // run out
      {8021, "eve!* op 0 0 r", Kind::Nothing, "", std::nullopt},
      {8021, "eve!* op 99999999999999 0 r", Kind::Invalid, "", std::nullopt},
      {8021, "eve!* op x 0 r", Kind::Invalid, "", std::nullopt},
      {8021, "eve!* op 1", Kind::Invalid, "", std::nullopt},
      {8022, "eve!* hub 30 spam", Kind::Store, "spam", kNow + 30},
      {8022, "eve!* hub +30 spam", Kind::Store, "spam", kNow + 30},
      {8022, "eve!* hub 9223372036854775807 spam", Kind::Store, "spam", kMaxUtcTimestamp},
      {8022, "eve!* hub 0 spam", Kind::Nothing, "", std::nullopt},
      {8022, "eve!* hub -5 spam", Kind::Nothing, "", std::nullopt},
      {8022, "eve!* hub 30", Kind::Invalid, "", std::nullopt},
      {8030, "eve 10.0.0.1", Kind::Attempt, "", std::nullopt},
      {8030, "eve", Kind::Invalid, "", std::nullopt},
      {8023, "eve!* op 1600000000 0 r", Kind::Invalid, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.payload);
    const LinkedBanRead read = read_linked_ban(c.type, c.payload, kNow);
    EXPECT_EQ(read.kind, c.kind);
    if (c.kind != Kind::Store) {
      EXPECT_FALSE(read.ban.has_value());
      continue;
    }
    ASSERT_TRUE(read.ban.has_value());
    EXPECT_EQ(read.ban->username, "eve");
    EXPECT_EQ(read.ban->reason, c.reason);
    EXPECT_EQ(read.ban->expires_at, c.expiry);
    EXPECT_EQ(read.timed, c.type == 8022);
    if (read.timed) {
      EXPECT_EQ(read.ban->admin, "server: hub");
      EXPECT_EQ(read.ban->banned_at, kNow);
      EXPECT_EQ(read.target, "eve!*");
    } else {
      EXPECT_EQ(read.ban->admin, "op");
    }
  }
  const LinkedBanRead attempt = read_linked_ban(8030, "eve 10.0.0.1", kNow);
  EXPECT_EQ(attempt.user, "eve");
  EXPECT_EQ(attempt.address, "10.0.0.1");
}

} // namespace
} // namespace kestrum
