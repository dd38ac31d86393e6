// The guild codec: every message written and read back, the rules that tell a valid
// line from a malformed one, and the encoder's refusals with the field they name.

#include "protocol/guild/guild_codec.hpp"

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/guild/guild_names.hpp"

namespace kestrum::protocol {
namespace {

// A nonce needs 32 lower-case hex digits: TellsFramesApart refuses a hello whose nonce is 32 times
// 'A', and the encoder refuses the one-character nonce "x".
const std::string kNonce32(32, 'a');
// 63 zeros and a final f make 64 lower-case hex digits, the form the proof frames read; 64
// upper-case digits or a trailing space are refused below.
const std::string kProof64 = std::string(63, '0') + "f";

// The samples stand in the order of the alternatives of GuildMessage, because the round-trip test
// uses a position here both as variant index and as index into kGuildMessageTypes. A new message
// kind needs its sample at the matching position. Several values sit at a limit or hold awkward
// text: alice's login time is the largest signed 64-bit number, 4294967295 the largest unsigned
// 32-bit one, and some filenames carry spaces or backslashes.
std::vector<GuildMessage> one_of_each() {
  return {
      GuildHello{1, 3, "north.example", kNonce32, "chat,im,search,browse,xfer", "N"},
      GuildHelloReply{1, "South.Example", kNonce32, "-", "-"},
      GuildProof{kProof64},
      GuildProofReply{kProof64},
      GuildPing{"1700000000"},
      GuildPong{""},
      GuildClose{GuildCloseReason::named(GuildCloseKind::AuthenticationFailed), "bad key here"},
      GuildPeerError{9100, 8, ""},
      GuildClusterServers{"north.example", {"a.example", "b.example"}},
      GuildUserAnnounce{"north.example", "alice", 9223372036854775807LL, GuildUserLevel::Elite,
                        4294967295U, 10, "Kestrum client 1.0", 1},
      GuildUserDeparture{"north.example", "alice"},
      GuildUserSyncComplete{"north.example", 12},
      GuildChannelJoin{"north.example", "#chat", "alice", 3, 4},
      GuildChannelPart{"north.example", "#chat", "alice", 0, 0},
      GuildChannelText{"north.example", "#chat", "alice", "hello \"world\"  twice"},
      GuildChannelEmote{"north.example", "#chat", "alice", "waves"},
      GuildChannelTopic{"north.example", "#chat", ""},
      GuildPrivateMessage{"north.example", "alice", "bob", "hi there"},
      GuildPrivateMessageFailure{"north.example", "alice", "bob", 2},
      GuildBrowseRequest{"north.example", 7, "alice", 100, "bob"},
      GuildBrowseResult{"north.example", 7, {"bob", "C:\\music\\a b.mp3", "0123 4096 128 44100 300"}},
      GuildBrowseEnd{"north.example", 7, 0, "bob", 1},
      GuildQueryCancel{"north.example", 7},
      GuildSearchRequest{"north.example", 8, "alice", 1000, "FILENAME CONTAINS \"a b\""},
      GuildSearchResult{"north.example", 8, {"a b.mp3", "md5 1 2 3 4", "bob", 0, "tail with spaces"}},
      GuildSearchEnd{"north.example", 8, 3, 0},
      GuildDownloadRequest{"north.example", "alice", "bob", "a b.mp3"},
      GuildDownloadAck{"north.example", "alice", {"bob", 16777343, 6699, "a b.mp3", "abc", 3}},
      GuildFirewalledDownloadRequest{"north.example", "bob", "alice", "x.mp3"},
      GuildUploadAccepted{"north.example", "bob", "alice", "x.mp3"},
      GuildFirewalledDownloadAck{"north.example", "bob", {"alice", 0, 0, "x.mp3", "-", 0}},
      GuildUploadFailed{"north.example", "bob", 3, "alice", "x.mp3"},
      GuildRelayedMessage{"north.example", 640, "alice", 16777343, 6699, "bob"},
      GuildRelayFailure{"north.example", 751, "bob", "alice", 16},
  };
}

// Encodes each sample, decodes the resulting frame and compares by value, so a field that one path
// drops or recases shows up. "South.Example" in the hello reply, for instance, must come back with
// its capitals.
TEST(GuildCodec, EveryMessageReadsBackAsWritten) {
  const auto messages = one_of_each();
  // Fatal, since the loop indexes kGuildMessageTypes with positions of this list; a list of
  // another length could read past its end or leave a kind untested.
  ASSERT_EQ(messages.size(), kGuildMessageKinds);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const GuildMessage& message = messages[i];
    // Together with the length check, matching indexes prove that each alternative is present
    // exactly once; a duplicated sample would push a later one off its place.
    EXPECT_EQ(messages[i].index(), i) << "sample list out of variant order";
    const auto encoded = encode_guild_message(message, 65535);
    ASSERT_TRUE(encoded) << kGuildMessageTypes[i] << ": " << error_text(encoded.error());
    EXPECT_EQ(encoded->type, kGuildMessageTypes[i]);
    const GuildFrameOutcome decoded = decode_guild_frame(encoded->type, encoded->payload);
    // std::get throws when the variant holds another alternative, so a refused frame has to end
    // the test here, with the payload printed.
    ASSERT_TRUE(std::holds_alternative<GuildMessage>(decoded)) << encoded->payload;
    EXPECT_EQ(std::get<GuildMessage>(decoded), message) << encoded->payload;
  }
}

// The round trip cannot notice a mistake that encoder and decoder share, so these rows pin the
// exact text of the line.
TEST(GuildCodec, WritesTheLinesOfTheGrammar) {
  struct Case {
    GuildMessage message;
    std::string line;
  };
  // Several rows deal with empty values, which are written in different ways: an empty channel
  // text leaves the line ending in a space, an empty emote becomes a pair of quotes, an empty
  // server list becomes "-", and a close or peer error without text ends right after its number
  // with no space.
  const std::vector<Case> cases = {
      {GuildHello{1, 1, "n.example", kNonce32, "chat", "-"}, "GUILD 1 1 n.example " + kNonce32 + " chat -"},
      {GuildClose{GuildCloseReason::from_code(200), ""}, "200"},
      {GuildClose{GuildCloseReason::named(GuildCloseKind::NormalClose), "bye now"}, "1 bye now"},
      {GuildPeerError{9030, 13, ""}, "9030 13"},
      {GuildClusterServers{"n.example", {}}, "n.example -"},
      {GuildChannelText{"n.example", "#c", "a", ""}, "n.example #c a "},
      {GuildChannelEmote{"n.example", "#c", "a", ""}, "n.example #c a \"\""},
      {GuildUserAnnounce{"n.example", "a", 0, GuildUserLevel::Leech, 0, 0, "", 0},
       "n.example a 0 Leech 0 0 \"\" 0"},
      {GuildSearchResult{"n.example", 1, {"f", "1 2 3 4 5", "a", 7, "t"}}, "n.example 1 \"f\" 1 2 3 4 5 a 7 t"},
  };
  for (const Case& c : cases) {
    const auto encoded = encode_guild_message(c.message, 65535);
    ASSERT_TRUE(encoded) << c.line;
    EXPECT_EQ(encoded->payload, c.line);
  }
}

// The enumerators follow the order of the alternatives in GuildFrameOutcome, since outcome_of
// casts the index straight to this type. Reordering one without the other makes the table compare
// wrong meanings: index 3 has to be the decoded message.
enum class Expect { NotGuild, Unknown, Malformed, Message };

Expect outcome_of(const GuildFrameOutcome& outcome) {
  return static_cast<Expect>(outcome.index());
}

// Runs single lines through decode_guild_frame and looks only at the class of the answer. Many
// neighbouring rows differ in one detail, so that a single rule decides between Message and
// Malformed.
TEST(GuildCodec, TellsFramesApart) {
  // The part of a valid hello after the two version numbers, shared so that a row can spoil just
  // the start of the line or append to its end.
  const std::string hello_tail = " n.example " + kNonce32 + " chat -";
  struct Case {
    std::uint16_t type;
    std::string payload;
    Expect expect;
  };
  // Types 8999 and 9200 lie just outside the guild range, while 9009 and 9199 lie inside it
  // without a message of their own, hence NotGuild against Unknown. Some limits are tested on both
  // sides: 9223372036854775807 is read as a login time and one more is not, and a server name of
  // 63 bytes passes where 64 refuse the list. A max count of 1001 is over the limit that 1000
  // meets in one_of_each. Numbers with leading zeros, such as 01 or 007, are refused.
  const std::vector<Case> cases = {
      {8999, "", Expect::NotGuild},
      {9200, "", Expect::NotGuild},
      {9009, "", Expect::Unknown},
      {9199, "", Expect::Unknown},
      // Hello: the trailing space after abbr, versions out of order, a leading zero.
      {9000, "GUILD 1 1" + hello_tail, Expect::Message},
      {9000, "GUILD 1 1" + hello_tail + " ", Expect::Malformed},
      {9000, "GUILD 2 1" + hello_tail, Expect::Malformed},
      {9000, "GUILD 01 1" + hello_tail, Expect::Malformed},
      {9000, "guild 1 1" + hello_tail, Expect::Malformed},
      {9000, "GUILD 1 1 n.example " + std::string(32, 'A') + " chat -", Expect::Malformed},
      {9000, "GUILD 1 1 n.example " + kNonce32 + " chat (x)", Expect::Malformed},
      // Not UTF-8, although every field would read.
      {9011, "n.example al\xFFice", Expect::Malformed},
      {9011, "n.example alice", Expect::Message},
      {9011, "n.example alice more", Expect::Malformed},
      {9011, "n.example al\"ice", Expect::Malformed},
      // login_time at and beyond its limit.
      {9010, "n.example a 9223372036854775807 User 0 0 \"c\" 0", Expect::Message},
      {9010, "n.example a 9223372036854775808 User 0 0 \"c\" 0", Expect::Malformed},
      {9010, "n.example a 0 user 0 0 \"c\" 0", Expect::Malformed},
      {9010, "n.example a 0 User 0 11 \"c\" 0", Expect::Malformed},
      {9010, "n.example a 0 User 007 0 \"c\" 0", Expect::Malformed},
      // Emote: a single quote is not a quoted text, two are an empty one.
      {9023, "n.example #c a \"", Expect::Malformed},
      {9023, "n.example #c a \"\"", Expect::Message},
      {9023, "n.example #c a \"x\"y\"", Expect::Malformed},
      // Cluster lists.
      {9008, "n.example -", Expect::Message},
      {9008, "n.example", Expect::Malformed},
      {9008, "n.example ", Expect::Malformed},
      {9008, "n.example a.example  b.example", Expect::Malformed},
      {9008, "n.example a.example b.example", Expect::Message},
      // One name that is not a server name refuses the whole list.
      {9008, "n.example a.example " + std::string(63, 'b'), Expect::Message},
      {9008, "n.example a.example " + std::string(64, 'b'), Expect::Malformed},
      {9008, "n.example a.example a/b", Expect::Malformed},
      {9008, "n.example caf\xC3\xA9.example b.example", Expect::Malformed},
      // Pings: empty, 32 bytes, 33 bytes, a space.
      {9004, "", Expect::Message},
      {9004, std::string(32, 'x'), Expect::Message},
      {9004, std::string(33, 'x'), Expect::Malformed},
      {9005, "a b", Expect::Malformed},
      // Proofs: upper-case hex and a trailing space.
      {9002, std::string(64, 'A'), Expect::Malformed},
      {9003, kProof64 + " ", Expect::Malformed},
      // Close codes outside 1..14 still read; beyond 255 not.
      {9006, "0", Expect::Message},
      {9006, "256", Expect::Malformed},
      {9006, "", Expect::Malformed},
      {9007, "9030", Expect::Malformed},
      // Request ids and counts of zero.
      {9043, "n.example 0", Expect::Malformed},
      {9040, "n.example 1 a 0 b", Expect::Malformed},
      {9050, "n.example 1 a 1001 q", Expect::Malformed},
      {9050, "n.example 1 a 1 ", Expect::Malformed},
      {9050, "n.example 1 a 1 x\ty", Expect::Malformed},
      // Entries: the filename may hold no control byte, the meta words must be five.
      {9041, "n.example 1 b \"f\x01\" 1 2 3 4 5", Expect::Malformed},
      {9041, "n.example 1 b \"f\" 1 2 3 4", Expect::Malformed},
      {9061, "n.example a b 1 2 \"f\" m 11", Expect::Malformed},
      {9061, "n.example a b 1 65536 \"f\" m 1", Expect::Malformed},
      // A relayed body is kept raw; its form is not the decoder's business.
      {9080, "n.example 430 a 0 0 anything at all", Expect::Message},
      {9080, "n.example 430 a 0 0", Expect::Malformed},
  };
  for (const Case& c : cases) {
    // The brackets in the message make a trailing space or an empty payload visible when a row
    // fails.
    EXPECT_EQ(outcome_of(decode_guild_frame(c.type, c.payload)), c.expect)
        << c.type << " [" << c.payload << "]";
  }
}

TEST(GuildCodec, ReadsFieldsAsTheLineHasThem) {
  // One space after the code is the separator; the remainder is the description byte for byte, so
  // its double space and tab stay.
  const auto close = decode_guild_frame(9006, "200 a  spaced\tline");
  ASSERT_TRUE(std::holds_alternative<GuildMessage>(close));
  const auto& closed = std::get<GuildClose>(std::get<GuildMessage>(close));
  // 200 has no named kind, so it reads as Other with the number kept, and code() can give it back.
  EXPECT_EQ(closed.reason.kind, GuildCloseKind::Other);
  EXPECT_EQ(closed.reason.code(), 200);
  EXPECT_EQ(closed.description, "a  spaced\tline");

  // The dash marks an empty list and must not turn into one server named "-".
  const auto cluster = decode_guild_frame(9008, "n.example -");
  EXPECT_TRUE(std::get<GuildClusterServers>(std::get<GuildMessage>(cluster)).servers.empty());

  // The final space belongs to the grammar: it ends the nick, and the text after it is empty.
  const auto text = decode_guild_frame(9022, "n.example #c a ");
  EXPECT_EQ(std::get<GuildChannelText>(std::get<GuildMessage>(text)).text, "");
}

// Many rows break several fields at once, so the reported name reveals the order in which the
// encoder checks them.
TEST(GuildCodec, EncoderNamesTheFirstFailingField) {
  // A filename with a quote in it, used below for an entry that fails the encoder's round trip.
  GuildTransferEntry quoted_file{"b", 1, 2, "a\"b", "m", 1};
  struct Case {
    GuildMessage message;
    std::string_view field;
  };
  // The hello rows repair one field at a time, and the report moves from version to srv, nonce,
  // capabilities and abbr. Other messages do not check in line order: an announce with speed 11
  // and login time -1 reports speed, and with speed 10 it reports login_time. The relayed rows
  // show the encoder checking bodies that the decoder takes raw. The literal ending in \x85 is
  // split before the b because a hex escape would swallow that letter.
  const std::vector<Case> cases = {
      {GuildHello{2, 1, "bad name", "x", "", "("}, "version"},
      {GuildHello{1, 1, "bad name", "x", "", "("}, "srv"},
      {GuildHello{1, 1, "n.example", "x", "", "("}, "nonce"},
      {GuildHello{1, 1, "n.example", kNonce32, "", "("}, "capabilities"},
      {GuildHello{1, 1, "n.example", kNonce32, "chat", "("}, "abbr"},
      {GuildProof{"abc"}, "proof"},
      {GuildPing{"a b"}, "cookie"},
      {GuildClose{{}, "a\nb"}, "description"},
      {GuildClose{{}, "a\xC2\x85" "b"}, "description"},
      {GuildClusterServers{"n.example", {"bad name"}}, "srv"},
      {GuildUserAnnounce{"bad", "a b", -1, GuildUserLevel::User, 0, 11, "\"", 0}, "speed"},
      {GuildUserAnnounce{"bad", "a b", -1, GuildUserLevel::User, 0, 10, "\"", 0}, "login_time"},
      {GuildUserAnnounce{"bad", "a b", 0, GuildUserLevel::User, 0, 10, "\"", 0}, "client"},
      {GuildUserAnnounce{"bad name", "a b", 0, GuildUserLevel::User, 0, 10, "", 0}, "srv"},
      {GuildUserAnnounce{"n.example", "a b", 0, GuildUserLevel::User, 0, 10, "", 0}, "nick"},
      {GuildChannelJoin{"n.example", "# c", "a", 0, 0}, "ch"},
      {GuildBrowseRequest{"n.example", 0, "a", 1, "b"}, "request_id"},
      {GuildBrowseRequest{"n.example", 1, "a", 0, "b"}, "max_count"},
      {GuildSearchRequest{"bad name", 0, "a", 0, ""}, "query"},
      {GuildSearchRequest{"n.example", 1, "a", 1001, "q"}, "max_count"},
      {GuildBrowseResult{"n.example", 1, {"b", "f", "1 2 3 4"}}, "body"},
      {GuildSearchResult{"n.example", 1, {"f", "1 2 3 4 5", "a b", 0, "t"}}, "body"},
      // The filename of an entry is checked by the round trip, so it reports "body".
      {GuildDownloadAck{"n.example", "a", quoted_file}, "body"},
      {GuildDownloadRequest{"n.example", "a", "b", "a\"b"}, "filename"},
      {GuildRelayedMessage{"n.example", 205, "a", 0, 0, "b"}, "type"},
      {GuildRelayedMessage{"n.example", 430, "a", 0, 0, "b"}, "body"},
      {GuildRelayedMessage{"n.example", 430, "a", 0, 1, "b #c"}, "endpoint"},
      {GuildRelayedMessage{"n.example", 619, "a", 0, 0, "b \"f\" 01"}, "body"},
      {GuildRelayedMessage{"n.example", 626, "a", 0, 0, "b "}, "body"},
  };
  for (const Case& c : cases) {
    const auto encoded = encode_guild_message(c.message, 65535);
    // error() has meaning only when encoding failed, so a row that encodes must stop the test.
    ASSERT_FALSE(encoded) << c.field;
    // The kind matters too: with a limit of 65535 these short lines must fail for their content
    // and not for their length.
    EXPECT_EQ(encoded.error().kind, GuildEncodeError::Kind::InvalidField);
    EXPECT_EQ(encoded.error().field, c.field) << message_type(c.message);
  }
  // Both calls are counterparts of refused rows: type 640 takes the one-word body that 430
  // refuses, and 619 takes the largest unsigned 64-bit number after a quoted filename where "01"
  // fails.
  EXPECT_TRUE(encode_guild_message(GuildRelayedMessage{"n.example", 640, "a", 1, 1, "b"}, 65535));
  EXPECT_TRUE(encode_guild_message(GuildRelayedMessage{"n.example", 619, "a", 0, 0, "b \"f g\" 18446744073709551615"}, 65535));
}

TEST(GuildCodec, RefusesLinesOverTheLimit) {
  // "n.example a " is 12 bytes: the text makes the line 101 bytes long.
  const GuildChannelTopic topic{"n.example", "#c", std::string(101 - 13, 't')};
  // The prefix "n.example #c " takes 9 + 1 + 2 + 1 = 13 bytes and the text 88, so the line is one
  // byte over the limit of 100.
  const auto encoded = encode_guild_message(topic, 100);
  ASSERT_FALSE(encoded);
  // The error carries the full length of the line, 101, and an empty field name, as no single
  // field is to blame.
  EXPECT_EQ(encoded.error(), (GuildEncodeError{GuildEncodeError::Kind::TooLong, {}, 101}));
  // The limit is inclusive: a line of exactly 101 bytes passes a limit of 101.
  EXPECT_TRUE(encode_guild_message(topic, 101));

  // The line has 13 + 65536 = 65549 bytes and stays below the 100000 passed in, yet it is refused:
  // the encoder has a ceiling of its own that a caller's larger limit does not raise.
  const GuildChannelTopic huge{"n.example", "#c", std::string(65536, 't')};
  EXPECT_EQ(encode_guild_message(huge, 100000).error().kind, GuildEncodeError::Kind::TooLong);
}

// Codes 1 and 14 are the ends of the named range, and 0 and 15 are their neighbours outside it.
TEST(GuildCloseReason, Codes) {
  EXPECT_EQ(GuildCloseReason::from_code(1).kind, GuildCloseKind::NormalClose);
  EXPECT_EQ(GuildCloseReason::from_code(14).kind, GuildCloseKind::ClusterIneligible);
  for (const std::uint8_t code : {std::uint8_t{0}, std::uint8_t{15}, std::uint8_t{200}}) {
    const GuildCloseReason reason = GuildCloseReason::from_code(code);
    EXPECT_EQ(reason.kind, GuildCloseKind::Other);
    // Turning an unnamed code into Other must keep the number, or a reason that was read could not
    // be written out again unchanged.
    EXPECT_EQ(reason.code(), code);
  }
  // An Other holding a named code goes out as that code and is read as the named reason.
  EXPECT_EQ(GuildCloseReason::from_code(GuildCloseReason{GuildCloseKind::Other, 3}.code()).kind,
            GuildCloseKind::VersionMismatch);
}

TEST(GuildNames, TokensAndPairOrder) {
  // Tokens allow parentheses, which is_valid_server_label refuses. They hold 1 to 255 bytes, and a
  // space, DEL or the byte 0xFF makes them invalid.
  EXPECT_TRUE(is_guild_token("carol(south.example)"));
  EXPECT_TRUE(is_guild_token(std::string(255, 'a')));
  EXPECT_FALSE(is_guild_token(std::string(256, 'a')));
  EXPECT_FALSE(is_guild_token(""));
  EXPECT_FALSE(is_guild_token("a b"));
  EXPECT_FALSE(is_guild_token("a\x7F"));
  EXPECT_FALSE(is_guild_token("a\xFF"));

  // The answer is true when the first name sorts after the second, ignoring case; equal names fall
  // back to the numbers, the lower one first. "north" against "South" shows the folding: by raw
  // bytes n (0x6E) is greater than S (0x53) and the answer would be true. "north.example.b" sorts
  // after its own prefix "north.example".
  EXPECT_TRUE(guild_pair_order("south.example", 1, "North.example", 1));
  EXPECT_FALSE(guild_pair_order("north.example", 1, "South.example", 1));
  EXPECT_TRUE(guild_pair_order("north.example.b", 9, "north.example", 9));
  EXPECT_TRUE(guild_pair_order("North.Example", 1, "north.example", 2));
  EXPECT_FALSE(guild_pair_order("north.example", 2, "NORTH.example", 1));
}

} // namespace
} // namespace kestrum::protocol
