/*
 * Decodes friends requests from a table of payloads. Blanks around the text are trimmed, the first
 * word is matched whole and without regard to case, and the remainder is the name, inner spaces
 * included.
 */
#include "protocol/users/friends.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

TEST(Friends, Table) {
  using Kind = FriendsRequest::Kind;
  struct Case {
    std::string payload;
    DecodeOutcome<FriendsRequest> outcome;
  };
  // An unknown word is still a parsed request, but add or remove without a name is malformed, as
  // is a blank payload. List ignores what follows it.
  const std::vector<Case> cases = {
      {"ADD  Bob ", FriendsRequest{Kind::Add, "Bob"}},
      {"\t add\tBig Bob\r\n", FriendsRequest{Kind::Add, "Big Bob"}},
      {"Remove bob", FriendsRequest{Kind::Remove, "bob"}},
      {"list everyone", FriendsRequest{Kind::List, ""}},
      {"LIST", FriendsRequest{Kind::List, ""}},
      {"poke Bob", FriendsRequest{Kind::UnknownCommand, ""}},
      {"adder Bob", FriendsRequest{Kind::UnknownCommand, ""}},
      {"add", Malformed{}},
      {"remove   ", Malformed{}},
      {"   ", Malformed{}},
      {"", Malformed{}},
      {"\v", FriendsRequest{Kind::UnknownCommand, ""}}, // vertical tab is not whitespace here
  };
  for (const auto& c : cases) {
    // Brackets make leading and trailing blanks visible in a failure.
    SCOPED_TRACE("[" + c.payload + "]");
    EXPECT_EQ(decode_friends_request(frame_of(MessageType::Friends, c.payload)), c.outcome);
  }
  EXPECT_TRUE(
      decode_friends_request(frame_of(MessageType::Ghost, "list")).is_not_this_type());
}

} // namespace
} // namespace kestrum::protocol
