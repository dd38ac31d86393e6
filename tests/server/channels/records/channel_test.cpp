/*
 * Checks the decisions a Channel makes from its own data: who has operator rights, who is banned,
 * who counts as a member and what name others see. Channels are built in memory and their public
 * fields filled directly, so no server or database takes part. Nicks are compared without regard
 * to letter case, while sessions are told apart by handle. The glob matcher is also tested here,
 * because ban entries use the same wildcards.
 */
#include "channels/records/channel.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/records/nick_address_mask.hpp"
#include "encoding/unicode_case.hpp"
#include "server/channels/channel_test_support.hpp"

namespace kestrum {
namespace {

TEST(Channel, OperatorRights) {
  // From level 2 up, rights mean level >= min_level, so "elite" at 4 fails against 5 despite being
  // listed. Below 2 only the list counts: level 0 passes in a channel of minimum 1 when listed,
  // and level 1 fails in a channel of minimum 0 when not.
  const struct {
    std::uint64_t min_level;
    std::vector<std::string> operators;
    std::string nick;
    std::uint64_t level;
    bool rights;
  } cases[] = {
      // Moderators and above: the level alone decides, the list is not consulted.
      {3, {"mod"}, "mod", 2, false},
      {2, {}, "mod", 2, true},
      {1, {}, "admin", 3, true},
      {5, {}, "console", 5, true},
      {5, {"elite"}, "elite", 4, false},
      // Leeches and Users: the operator list, compared after Unicode lower-casing.
      {1, {"Bob"}, "bob", 1, true},
      {1, {"bob"}, "BOB", 0, true},
      {1, {"alice", "bob"}, "carol", 1, false},
      {0, {}, "bob", 1, false},
      {1, {"\xC3\x84rger"}, "\xC3\xA4RGER", 1, true},          // A / a with diaeresis
      {1, {"\xCE\x9F\xCE\xA3"}, "\xCE\xBF\xCF\x83", 1, true},  // sigma folds per code point
      {1, {"\xCE\x9F\xCF\x82"}, "\xCE\xBF\xCF\x83", 1, false}, // final sigma is its own letter
      {1, {"\xEF\xBC\xA2ob"}, "\xEF\xBD\x82OB", 1, true},      // full-width B / b
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nick);
    const Channel channel = testing::channel_with_operators("#c", c.operators, c.min_level);
    EXPECT_EQ(channel.has_operator_rights(c.nick, c.level), c.rights);
  }
}

// A member is found only by its whole handle: another entry of the same connection (the
// same id, another generation) or another connection with the same generation is not it.
TEST(Channel, MemberByHandleMatchesIdAndGeneration) {
  // Fills the id with one value except byte 15, which gets the next one, so handles built from
  // different ids differ throughout while equal ids differ by generation alone.
  const auto handle = [](std::uint8_t id, std::uint64_t generation) {
    SessionHandle made;
    made.id.bytes.fill(id);
    made.id.bytes[15] = static_cast<std::uint8_t>(id + 1);
    made.generation = generation;
    return made;
  };
  Channel channel;
  for (const SessionHandle& member : {handle(1, 10), handle(2, 11), handle(3, 12), handle(2, 13)}) {
    ChannelMember added;
    // The nick carries the generation, so the name found tells which of the two entries with id 2
    // was returned.
    added.nick = "m" + std::to_string(member.generation);
    added.handle = member;
    channel.members.push_back(std::move(added));
  }
  const struct {
    SessionHandle looked_up;
    const char* found; // nullptr: no member
  } cases[] = {
      {handle(1, 10), "m10"}, {handle(2, 11), "m11"}, {handle(2, 13), "m13"},
      {handle(2, 10), nullptr}, {handle(1, 11), nullptr}, {handle(3, 14), nullptr},
      {handle(4, 12), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.looked_up.generation);
    const ChannelMember* member = channel.member_by_handle(c.looked_up);
    // Misses include (2, 10), where both halves exist but belong to different members, so matching
    // each half separately would wrongly find someone.
    if (c.found == nullptr) {
      EXPECT_EQ(member, nullptr);
    } else {
      ASSERT_NE(member, nullptr);
      EXPECT_EQ(member->nick, c.found);
    }
  }
}

TEST(Channel, BanEntries) {
  // The two addresses differ only in the last octet, 7 against 17, so a mask ending in "?" covers
  // the first and not the second: one "?" takes one character.
  const std::optional<std::array<std::uint8_t, 4>> home = std::array<std::uint8_t, 4>{192, 168, 1, 7};
  const std::optional<std::array<std::uint8_t, 4>> other = std::array<std::uint8_t, 4>{192, 168, 1, 17};
  const struct {
    std::string entry;
    std::string nick;
    std::optional<std::array<std::uint8_t, 4>> address;
    bool banned;
  } cases[] = {
      {"bob", "BOB", home, true},            // a nick alone bans from every address
      {"bob", "bobby", home, false},         // the whole nick must match
      {"b?b", "bib", std::nullopt, true},
      {"*", "anyone", home, false},          // a lone star bans nobody
      {"*!*", "anyone", home, false},
      {"*!192.168.1.?", "anyone", home, true}, // by address only
      {"*!192.168.1.?", "anyone", other, false},
      {"*!192.168.1.?", "anyone", std::nullopt, false},
      {"*!192.168.*", "anyone", other, true},
      {"eve!10.0.0.1", "eve", other, true},  // the nick matches on its own
      {"eve!10.0.0.1", "bob", other, false},
      {"B*", "bob", std::nullopt, true},
      {"*b", "BOB", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry + " " + c.nick);
    Channel channel = Channel::new_bare("#c", 0);
    // The entry under test comes second, so a match must be found past an entry that does not
    // apply.
    channel.bans = {"unrelated", c.entry};
    EXPECT_EQ(channel.is_banned(c.nick, c.address), c.banned);
  }
  EXPECT_FALSE(Channel::new_bare("#c", 0).is_banned("bob", home));
}

TEST(Channel, GlobMatching) {
  // In the row with byte C3 the literal is split in two, because "c" is a hex digit and would
  // otherwise be read as part of the escape. That lone byte is not valid UTF-8 and still satisfies
  // "?".
  const struct {
    std::string_view pattern;
    std::string_view text;
    bool matches;
  } cases[] = {
      {"*", "", true},           {"*", "abc", true},     {"?", "", false},
      {"a*c", "abbbc", true},    {"a*c", "abbbd", false}, {"a*b*c", "axbyc", true},
      {"*a", "bab", false},      {"**", "x", true},       {"ABC", "abc", true},
      {"a?c", "a\xC3" "c", true},  {"abc", "ab", false},    {"ab", "abc", false},
      {"*.1.?", "10.1.7", true}, {"*.1.?", "10.1.17", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_glob_matches(c.pattern, c.text), c.matches) << c.pattern << " " << c.text;
  }
}

TEST(Channel, MemberCountAndDistinctMembers) {
  Channel channel = Channel::new_bare("#c", 0);
  // Sets the folded nick by hand, since assigning one field does not fill the other.
  const auto member = [](std::string nick, std::uint8_t id) {
    ChannelMember m;
    m.nick = nick;
    m.folded_nick = encoding::unicode_lowercase(nick);
    m.handle.id.bytes[0] = id;
    return m;
  };
  // The three lists overlap on purpose. "Bob" and "BOB" are two sessions under one nick, "bob" is
  // also linked, and "Carol" and "carol" are linked under different numbers; each nick counts
  // once. Guild members are added on top without that merging, so the guild's "bob" counts again:
  // 3 + 2 = 5.
  channel.members = {member("Bob", 1), member("alice", 2), member("BOB", 3)};
  channel.linked_members = {{"bob", 7, 1}, {"Carol", 7, 2}, {"carol", 8, 1}};
  channel.guild_members = {{"dave", "peer"}, {"bob", "peer"}};
  // bob, alice and carol, plus two guild members.
  EXPECT_EQ(channel.member_count(), 5U);

  // For a repeated nick the first entry in list order is kept, hence "Bob" and not "BOB".
  std::vector<std::string> nicks;
  for (const ChannelMember* m : distinct_members(channel.members)) {
    nicks.push_back(m->nick);
  }
  EXPECT_EQ(nicks, (std::vector<std::string>{"Bob", "alice"}));
  nicks.clear();
  // The second argument leaves out one nick, so only "Bob" remains.
  for (const ChannelMember* m : distinct_members(channel.members, "alice")) {
    nicks.push_back(m->nick);
  }
  EXPECT_EQ(nicks, (std::vector<std::string>{"Bob"}));

  const SessionHandle first = channel.members[0].handle;
  // Bob's own handle sets both flags. Carol, present only as a linked member, gets the second
  // alone, and dave, present only in the guild list, gets neither.
  EXPECT_EQ(channel.find_member("bob", &first), (MemberPresence{true, true}));
  EXPECT_EQ(channel.find_member("carol"), (MemberPresence{false, true}));
  EXPECT_EQ(channel.find_member("dave"), (MemberPresence{false, false}));
}

TEST(Channel, ShownNamesInAnonymousChannels) {
  Channel channel = Channel::new_bare("#anon", 0);
  ChannelMember leech;
  leech.level = 0;
  leech.nick = "lee";
  leech.handle.id.bytes[0] = 1;
  ChannelMember user;
  user.nick = "usa";
  user.handle.id.bytes[0] = 2;
  // Label and numbers are in place before the channel turns anonymous, so the first check shows
  // that the flag alone switches the names.
  channel.anonymous_label = "Anonymous";
  channel.anonymous_number_by_session = {{leech.handle, 3}, {user.handle, 12}};
  // Not anonymous: nicks.
  EXPECT_EQ(channel.shown_name(user, true), "usa");
  channel.anonymous = true;
  EXPECT_EQ(channel.shown_name(user, true), "[12]Anonymous");
  // The second argument matters for the level 0 member: true shows the real nick, false the
  // numbered label. The other member stays numbered even with true.
  EXPECT_EQ(channel.shown_name(leech, true), "lee");
  EXPECT_EQ(channel.shown_name(leech, false), "[3]Anonymous");

  // In an anonymous channel the level picks the form: 1 hides the nick behind "Operator", 2 keeps
  // it after a prefix. Otherwise the nick is shown as it is.
  EXPECT_EQ(notice_actor_name(true, "op", 1), "Operator");
  EXPECT_EQ(notice_actor_name(true, "op", 2), "Cloaked/op");
  EXPECT_EQ(notice_actor_name(false, "op", 0), "op");
}

} // namespace
} // namespace kestrum
