/*
 * Checks how the first word of a link command is matched to a remote user, and what outcome each
 * kind of failure leads to. A small directory holds users behind link generation 7 and one behind
 * generation 8. Most cases go through check(), which takes the required level from the command
 * table and reports the error, or nothing on success. The author lookup runs on the same users
 * without a level, and the last test maps errors to outcomes while capturing what is logged.
 */
#include "linked_commands/linked_command_sender.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "links/link_command_table.hpp"
#include "server/delivery/delivery_fixture.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum::linked_command_sender_test {

constexpr std::uint64_t kLink = 7;
const LinkCommandOrigin kUtf8Origin{kLinkRouteBroadcast, kLinkTextUtf8, 22, kLink};

class LinkedCommandSenderTest : public ::testing::Test {
protected:
  FakeRemoteDirectory directory;

  // The three users on generation 7 differ in level, and "plain" also in server id, so level and
  // route failures can be caused separately.
  void SetUp() override {
    directory.add(remote_entry("Mod", 7, 22, UserLevel::Moderator));
    directory.add(remote_entry("plain", 7, 30, UserLevel::User));
    directory.add(remote_entry("leech", 7, 22, UserLevel::Leech));
    // Known through another link only.
    directory.add(remote_entry("elsewhere", 8, 40, UserLevel::Elite));
  }

  // The check at the level the type's row names, as the executor's gate runs it.
  std::optional<SenderCheckError> check(std::uint16_t type, std::string payload,
                                        LinkCommandOrigin origin = kUtf8Origin) {
    const LinkFrame frame{type, protocol::SharedBytes::freeze(std::move(payload))};
    const auto sender = resolve_link_command_sender(&directory, origin, frame, level_of(type));
    return sender ? std::nullopt : std::optional(sender.error());
  }

  // The expectation does not stop the test, as a fatal one cannot be used in a function that
  // returns a value. A type without a sender level falls back to Elite, so the check can still
  // run.
  static UserLevel level_of(std::uint16_t type) {
    const LinkCommandRow* row = link_command_row(type);
    EXPECT_TRUE(row != nullptr && row->sender_level.has_value()) << type;
    return row != nullptr && row->sender_level ? *row->sender_level : UserLevel::Elite;
  }
};

TEST_F(LinkedCommandSenderTest, EachRuleHasItsKind) {
  using enum SenderCheckError;
  // 0x81 opens a two-byte character in this encoding, so a text that ends there is cut short and
  // cannot be decoded.
  const LinkCommandOrigin cp932{kLinkRouteBroadcast, kLinkTextCp932, 22, kLink};
  struct Case {
    std::uint16_t type;
    std::string payload;
    LinkCommandOrigin origin;
    std::optional<SenderCheckError> error;
  };
  // A payload needs a sender, a space and some text, so "Mod" and "Mod " both fail. "mod" is found
  // but spelled differently, which is another error than an unknown nick. Mod's level passes 606
  // but not 613, and 701 accepts even a Leech.
  const Case cases[] = {
      {610, "Mod", kUtf8Origin, InvalidPayload},
      {610, " Mod target", kUtf8Origin, InvalidPayload},
      {610, "Mod ", kUtf8Origin, InvalidPayload},
      {610, "\xff\xfe target", kUtf8Origin, InvalidSenderEncoding},
      {610, "Mod \xff", kUtf8Origin, InvalidTextEncoding},
      {610, "Mod \x81", cp932, InvalidTextEncoding},
      {610, "nobody target", kUtf8Origin, UnknownSender},
      {610, "mod target", kUtf8Origin, SpellingMismatch},
      {610, "elsewhere target", kUtf8Origin, RouteMismatch},
      {610, "plain target", kUtf8Origin, InsufficientLevel},
      {613, "Mod target 0", kUtf8Origin, InsufficientLevel},
      {606, "Mod target 1", kUtf8Origin, std::nullopt},
      {701, "leech secret", kUtf8Origin, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(c.type, c.payload, c.origin), c.error) << c.type << " " << c.payload;
  }
}

TEST_F(LinkedCommandSenderTest, ASenderOfAServerBehindTheLinkPassesThroughTheLink) {
  // "plain" lives on server 30, which lies behind the link of generation 7.
  const LinkFrame frame{627, protocol::SharedBytes::copy_of("Mod hello")};
  const auto sender = resolve_link_command_sender(&directory, kUtf8Origin, frame, level_of(627));
  ASSERT_TRUE(sender.has_value());
  EXPECT_EQ(sender->name, "Mod");
  EXPECT_EQ(sender->rest, "hello");
  EXPECT_EQ(sender->level, UserLevel::Moderator);
  // The origin names server 22 while plain is on 30; the shared generation is enough.
  EXPECT_FALSE(check(10203, "plain +MSG").has_value());
}

TEST_F(LinkedCommandSenderTest, NoDirectoryIsUnavailable) {
  const LinkFrame frame{610, protocol::SharedBytes::copy_of("Mod target")};
  const auto sender = resolve_link_command_sender(nullptr, kUtf8Origin, frame, level_of(610));
  ASSERT_FALSE(sender.has_value());
  EXPECT_EQ(sender.error(), SenderCheckError::DirectoryUnavailable);
}

TEST_F(LinkedCommandSenderTest, TheAuthorNeedsOnlyTheLinksUser) {
  // The invalid byte does not refuse the line here, as it does in check(): it becomes the
  // replacement character, bytes EF BF BD. A name with no text is also accepted, with an empty
  // rest.
  const auto author = resolve_link_command_author(&directory, kUtf8Origin, "plain note \xff");
  ASSERT_TRUE(author.has_value());
  EXPECT_EQ(author->name, "plain");
  EXPECT_EQ(author->rest, "note \xEF\xBF\xBD");
  const auto alone = resolve_link_command_author(&directory, kUtf8Origin, "plain");
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->rest, "");
  // An empty first word, a user of another link and a different spelling are still refused.
  EXPECT_FALSE(resolve_link_command_author(&directory, kUtf8Origin, " plain").has_value());
  EXPECT_FALSE(resolve_link_command_author(&directory, kUtf8Origin, "elsewhere x").has_value());
  EXPECT_FALSE(resolve_link_command_author(&directory, kUtf8Origin, "Plain x").has_value());
}

TEST(LinkedCommandSenderOutcome, KindsMapToOutcomesAndOnlyAnUnknownSenderIsLogged) {
  using enum SenderCheckError;
  struct Case {
    SenderCheckError error;
    LinkCommandOutcome outcome;
  };
  // A sender whose level is too low counts as Executed, so it is ignored rather than reported as a
  // failed command.
  const Case cases[] = {
      {InvalidPayload, LinkCommandOutcome::NotExecuted},
      {InvalidSenderEncoding, LinkCommandOutcome::Dropped},
      {InvalidTextEncoding, LinkCommandOutcome::Dropped},
      {DirectoryUnavailable, LinkCommandOutcome::Dropped},
      {UnknownSender, LinkCommandOutcome::Dropped},
      {SpellingMismatch, LinkCommandOutcome::NotExecuted},
      {RouteMismatch, LinkCommandOutcome::NotExecuted},
      {InsufficientLevel, LinkCommandOutcome::Executed},
  };
  // Capturing starts before the loop because the mapping itself writes the log line; eight errors
  // must leave exactly one.
  testing::CapturedLines captured;
  for (const Case& c : cases) {
    EXPECT_EQ(sender_check_outcome(c.error), c.outcome) << sender_check_word(c.error);
  }
  ASSERT_EQ(captured.lines.size(), 1u);
  EXPECT_EQ(captured.lines[0], "KESTRUM_SERVER_LINK_COMMAND_DISCARDED error_id=unknown-sender\n");
}

} // namespace kestrum::linked_command_sender_test
