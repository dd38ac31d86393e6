/*
 * Runs the decoders for commands aimed at one user, first in the form a client sends and then in
 * the link form with an origin in front. Each decoder checks the message type, then reads its
 * target and any further words from the payload. Address checks prove that the records refer to
 * the frame's own bytes, so the frame has to stay alive while their text is read.
 */
#include "protocol/targeted_command.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

// True when part starts no earlier and ends no later than whole. This tests position, not content:
// equal text stored elsewhere does not count.
bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

using Decoder = std::function<DecodeOutcome<TargetedCommand>(const Frame&)>;

// Names the three outcomes so that a row can state which one it expects without building a record.
enum class Result { NotThisType, Malformed, Parsed };

// 8124 and the muzzle types pick out only the target; the words after it stay in the payload.
// 10200 also fills second to fourth, and a fifth word such as y is found in the payload alone. The
// muzzle decoder serves three types and tells them apart by kind: 0 for 622, 1 for 623 and 2 for
// 8108.
TEST(TargetedCommand, DecodesTheClientForms) {
  struct Case {
    const char* name;
    Decoder decode;
    std::uint16_t type;
    std::string payload;
    Result result;
    std::string target = {};
    // A row that leaves out the optional fields still checks them: they must then be absent. The
    // 8124 row thus proves that "too" is not taken as a second word.
    std::optional<std::string> second = {};
    std::optional<std::string> third = {};
    std::optional<std::string> fourth = {};
    std::uint8_t kind = 0;
  };
  const Decoder d8124 = decode_message_8124;
  const Decoder d10200 = decode_message_10200;
  const Decoder muzzle = decode_muzzle;
  const std::vector<Case> cases = {
      {"8124 keeps the whole payload", d8124, 8124, "alice too many", Result::Parsed, "alice"},
      {"8124 empty", d8124, 8124, "", Result::Malformed},
      {"8124 other type", d8124, 10200, "alice", Result::NotThisType},
      {"10200 five tokens", d10200, 10200, "alice pw mail x y", Result::Parsed, "alice", "pw",
       "mail", "x"},
      {"10200 one token", d10200, 10200, "alice", Result::Parsed, "alice"},
      {"10200 two tokens", d10200, 10200, "alice \"p w\"", Result::Parsed, "alice", "p w"},
      {"10200 empty", d10200, 10200, "", Result::Malformed},
      {"10200 other type", d10200, 8124, "alice", Result::NotThisType},
      {"622 muzzle", muzzle, 622, "bob spamming", Result::Parsed, "bob"},
      {"623 unmuzzle", muzzle, 623, "bob", Result::Parsed, "bob", {}, {}, {}, 1},
      {"8108", muzzle, 8108, "bob", Result::Parsed, "bob", {}, {}, {}, 2},
      {"muzzle empty", muzzle, 622, "", Result::Malformed},
      {"muzzle other type", muzzle, 624, "bob", Result::NotThisType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame frame = frame_of(c.type, c.payload);
    const auto outcome = c.decode(frame);
    // Both flags are compared before failed rows are skipped, so a parsed row also proves that
    // neither is set.
    EXPECT_EQ(outcome.is_not_this_type(), c.result == Result::NotThisType);
    EXPECT_EQ(outcome.is_malformed(), c.result == Result::Malformed);
    if (c.result != Result::Parsed) {
      continue;
    }
    ASSERT_TRUE(outcome.is_parsed());
    const TargetedCommand& command = outcome.value();
    EXPECT_EQ(command.target, c.target);
    EXPECT_EQ(command.second, c.second);
    EXPECT_EQ(command.third, c.third);
    EXPECT_EQ(command.fourth, c.fourth);
    EXPECT_EQ(command.kind, c.kind);
    // The payload shares the frame's bytes rather than copying them.
    EXPECT_EQ(command.payload.data(), frame.payload.data());
    // The address above fixes only the start; this catches a payload cut short at its end.
    EXPECT_EQ(command.payload, c.payload);
  }
}

using LinkedDecoder = std::function<std::optional<Linked<TargetedCommand>>(const Frame&)>;

// The origin is split off in two ways. 8124 and the muzzle types cut at the first space, so a
// quoted "b b" breaks into "b and a message beginning b". 10200 reads the origin as a token and
// gets b b whole. In either case something must follow the origin, and the inner payload starts
// right there.
TEST(TargetedCommand, DecodesTheLinkForms) {
  struct Case {
    const char* name;
    LinkedDecoder decode;
    std::uint16_t type;
    std::string payload;
    std::optional<std::string> origin; // none: the link form is absent
    std::string target = {};
    std::string inner = {};
    std::optional<std::string> second = {};
  };
  const LinkedDecoder l8124 = decode_linked_message_8124;
  const LinkedDecoder l10200 = decode_linked_message_10200;
  const LinkedDecoder muzzle = decode_linked_muzzle;
  const std::vector<Case> cases = {
      // Split at the first space.
      {"622", muzzle, 622, "bob alice", "bob", "alice", "alice"},
      {"623 with reason", muzzle, 623, "bob alice be nice", "bob", "alice", "alice be nice"},
      {"leading space", muzzle, 622, " bob alice", std::nullopt},
      {"no space", muzzle, 622, "bob", std::nullopt},
      {"nothing after the name", muzzle, 622, "bob ", std::nullopt},
      {"empty", muzzle, 622, "", std::nullopt},
      {"8108 has no link form", muzzle, 8108, "bob alice", std::nullopt},
      {"a quoted origin is not a token here", muzzle, 622, "\"b b\" alice", "\"b", "b\"",
       "b\" alice"},
      {"8124", l8124, 8124, "srv alice reason", "srv", "alice", "alice reason"},
      {"8124 other type", l8124, 622, "srv alice", std::nullopt},
      // Split after token 0.
      {"10200", l10200, 10200, "bob alice pw", "bob", "alice", "alice pw", "pw"},
      {"10200 quoted origin", l10200, 10200, "\"b b\" alice", "b b", "alice", "alice"},
      {"10200 origin only", l10200, 10200, "bob", std::nullopt},
      {"10200 trailing space", l10200, 10200, "bob ", std::nullopt},
      {"10200 empty", l10200, 10200, "", std::nullopt},
      {"10200 other type", l10200, 8124, "bob alice", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame frame = frame_of(c.type, c.payload);
    const auto linked = c.decode(frame);
    // An absent value on either side must match before both are dereferenced below.
    ASSERT_EQ(linked.has_value(), c.origin.has_value());
    if (!linked) {
      continue;
    }
    EXPECT_EQ(linked->origin, *c.origin);
    EXPECT_EQ(linked->message.target, c.target);
    EXPECT_EQ(linked->message.payload, c.inner);
    EXPECT_EQ(linked->message.second, c.second);
    // The inner record is a slice of the relayed frame, not a copy.
    EXPECT_TRUE(inside(linked->message.payload.view(), frame.payload.view()));
    EXPECT_TRUE(inside(linked->message.target, frame.payload.view()));
  }
}

TEST(TargetedCommand, LinkedMuzzleKeepsTheKind) {
  // The frame is a temporary that ends with this statement, so only kind, a number held in the
  // record itself, is read afterwards.
  const auto linked = decode_linked_muzzle(frame_of(623, "bob alice"));
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->message.kind, 1);
}

} // namespace
} // namespace kestrum::protocol
