// Search, root-search and browse lines: fields, the address rule, the queue figure,
// software quoting and strict encoding.

#include "protocol/frames/message_type.hpp"
#include "protocol/shares/share.hpp"
#include "shares/search/share_result_lines.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// One line in one go, through the two steps a worker takes.
std::expected<protocol::SharedBytes, ShareResultError>
encode_share_result(std::uint16_t message_type, std::string_view prefix, std::string_view checksum,
                    const ShareResultFile& file, const ShareResultOwner& owner,
                    const ShareResultRequester& requester) {
  // The owner part is built first because it depends only on the owner and the requester. A worker
  // can build it once and reuse it for many files, and if it fails no frame is started.
  const auto owner_text = share_result_owner_text(owner, requester);
  if (!owner_text) {
    return std::unexpected(owner_text.error());
  }
  std::string frame;
  // The 64 spare bytes are for what the named parts leave out: quotes, spaces and the decimal
  // figures. This only avoids regrowth; a longer line still fits because the string grows.
  frame.reserve(protocol::kFrameHeaderSize + prefix.size() + file.file_name.size() + checksum.size() +
                owner_text->size() + 64);
  if (auto written = append_share_result_frame(frame, message_type, prefix, checksum, file, *owner_text,
                                               requester);
      !written) {
    return std::unexpected(written.error());
  }
  return protocol::SharedBytes::freeze(std::move(frame));
}

// The browse counterpart of the helper above. The nick is encoded into a prefix first, and the
// same utf8 flag must then go to the frame call so that prefix and file name share one encoding.
std::expected<protocol::SharedBytes, ShareResultError>
encode_browse_result(std::string_view nick, const ShareResultFile& file, bool utf8,
                     std::size_t max_payload) {
  auto prefix = browse_result_prefix(nick, utf8);
  if (!prefix) {
    return std::unexpected(prefix.error());
  }
  std::string frame;
  if (auto written = append_browse_result_frame(frame, *prefix, file, utf8, max_payload); !written) {
    return std::unexpected(written.error());
  }
  return protocol::SharedBytes::freeze(std::move(frame));
}

std::string payload_of(const protocol::SharedBytes& frame) {
  // A frame starts with a 4-byte header, so the payload is everything after it. substr throws if
  // the frame is shorter than that, which fails the test.
  return std::string(frame.view().substr(4));
}
std::uint16_t type_of(const protocol::SharedBytes& frame) {
  const auto bytes = frame.view();
  // The type sits in bytes 2 and 3, low byte first: 9275 is 0x243B, stored as 3B 24. The casts to
  // unsigned char matter because a byte such as 0xC9 (type 201) could otherwise be sign-extended
  // and corrupt the high byte.
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2]) |
                                    static_cast<unsigned char>(bytes[3]) << 8);
}

TEST(ShareResultLines, SearchLinesShowAddressQueueAndSoftwareByRequest) {
  // The first of the four figures does not appear in the line: the expected text goes from the
  // size 3000000 straight to 128 44100 180.
  const ShareResultFile file{"C:\\music\\a.mp3", 3000000, {0, 128, 44100, 180}};
  // 0x0100007F is 16777343 in decimal, the form the line uses. The queue figure is the first two
  // counters less the third: 2 + 3 - 1 = 4, the same digit as the owner's own 4 before it.
  const ShareResultOwner owner{"user1", 0x0100007F, 4, "My Client 1.0",
                               ShareQueueCounters{2, 3, 1}};
  struct Case {
    UserLevel level;
    bool with_queue;
    bool with_software;
    std::string tail;
  };
  // User gets 0 in place of the address, while Moderator and Elite get the real value. Queue and
  // software are independent of the level and of each other; when both are asked for, the queue
  // figure comes first.
  const Case cases[] = {
      {UserLevel::User, false, false, " user1 0 4"},
      {UserLevel::Moderator, false, false, " user1 16777343 4"},
      {UserLevel::User, true, false, " user1 0 4 4"},
      {UserLevel::User, false, true, " user1 0 4 \"My Client 1.0\""},
      {UserLevel::Elite, true, true, " user1 16777343 4 4 \"My Client 1.0\""},
  };
  for (const Case& c : cases) {
    // After the level come the UTF-8 flag, the payload limit and the two switches for the optional
    // fields. Other tests leave the switches out, and their lines then end after the owner's
    // number.
    const ShareResultRequester requester{c.level, true, 2048, c.with_queue, c.with_software};
    const auto frame = encode_share_result(protocol::wire(protocol::MessageType::SearchResult), "",
                                           protocol::kUnknownChecksum, file, owner, requester);
    ASSERT_TRUE(frame);
    EXPECT_EQ(type_of(*frame), 201);
    EXPECT_EQ(payload_of(*frame), "\"C:\\music\\a.mp3\" 00000000000000000000000000000000 3000000 "
                                  "128 44100 180" + c.tail);
  }
}

TEST(ShareResultLines, QueueFiguresAndSoftwareTextsAreWrittenAsShown) {
  EXPECT_EQ(share_queue_figure(std::nullopt), "n/a");
  // The figure may go below zero: 1 + 1 - 5 = -3.
  EXPECT_EQ(share_queue_figure(ShareQueueCounters{1, 1, 5}), "-3");
  // UINT64_MAX + 2 is 2^64 + 1, which no 64-bit integer can hold. The sum must therefore be done
  // in a wider way, since plain uint64 arithmetic would wrap to 1.
  EXPECT_EQ(share_queue_figure(ShareQueueCounters{UINT64_MAX, 2, 0}), "18446744073709551617");

  const ShareResultFile file{"x\"y", 1, {}};
  // Software text is quoted only when a reader could not otherwise tell where it ends or that it
  // is there, so text with a space and empty text get quotes and a bare word does not.
  for (const auto& [software, written] :
       {std::pair{"bare", " bare"}, std::pair{"", " \"\""}, std::pair{"a b", " \"a b\""}}) {
    // The requester is an Admin, so the level would let an address through; the 0 in the expected
    // line comes from the owner having none.
    const ShareResultOwner owner{"n", std::nullopt, 0, software, std::nullopt};
    const auto frame = encode_share_result(protocol::wire(protocol::MessageType::SearchResult), "",
                                           protocol::kUnknownChecksum, file, owner,
                                           {UserLevel::Admin, true, 2048, false, true});
    // No address without one; NULL figures are 0; a quote in a name is kept as it is.
    EXPECT_EQ(payload_of(frame.value()),
              std::string("\"x\"y\" 00000000000000000000000000000000 1 0 0 0 n 0 0") + written);
  }
}

TEST(ShareResultLines, RootAndBrowseLinesAndStrictEncoding) {
  ShareRoot root;
  // The root takes 32 bytes, written as 64 lowercase hex digits in the place where a search line
  // carries its checksum.
  root.fill(0xAB);
  const ShareResultFile file{"😀.mp3", 5, {0, 1, 2, 3}};
  const ShareResultOwner owner{"n", 1, 0, "", std::nullopt};
  const auto utf8 =
      encode_share_result(protocol::wire(protocol::MessageType::XkpHashLine), "result ",
                          share_root_hex(root), file, owner, {UserLevel::User, true, 2048});
  EXPECT_EQ(type_of(utf8.value()), 9275);
  std::string hex;
  for (int i = 0; i < 32; ++i) {
    hex += "ab";
  }
  EXPECT_EQ(payload_of(utf8.value()), "result \"😀.mp3\" " + hex + " 5 1 2 3 n 0 0");
  // CP932 cannot hold the emoji: the line fails instead of being written lossily.
  const auto cp932 =
      encode_share_result(protocol::wire(protocol::MessageType::XkpHashLine), "result ",
                          share_root_hex(root), file, owner, {UserLevel::User, false, 2048});
  // The requester differs from the one above only in the UTF-8 flag, so the encoding alone causes
  // this failure.
  ASSERT_FALSE(cp932);
  EXPECT_TRUE(std::holds_alternative<encoding::Cp932Error>(cp932.error()));
  // A payload over the session's limit fails too.
  EXPECT_FALSE(encode_share_result(protocol::wire(protocol::MessageType::SearchResult), "",
                                   protocol::kUnknownChecksum, file, owner, {UserLevel::User, true, 10}));

  // Missing figures between present ones must still be written as 0. Fields are told apart by
  // position, so leaving one out would shift 44100 into its neighbour's place.
  const ShareResultFile song{"曲.mp3", 7, {0, std::nullopt, 44100, std::nullopt}};
  const auto browse = encode_browse_result("alice", song, false, 2048).value();
  EXPECT_EQ(type_of(browse), 212);
  // Nick, quotes and figures are encoded along with the name, so the whole expected line is
  // converted and then compared byte for byte.
  EXPECT_EQ(payload_of(browse), encoding::encode_cp932(
                                    "alice \"曲.mp3\" 00000000000000000000000000000000 7 0 44100 0")
                                    .value());
  // No requester level is passed here: the address given is the address written.
  const auto end = encode_browse_end("alice", 16777343, true, 2048).value();
  EXPECT_EQ(type_of(end), 213);
  EXPECT_EQ(payload_of(end), "alice 16777343");
}

TEST(ShareResultLines, LinesAppendBackToBackAndAFailedOneLeavesTheBufferAlone) {
  // A limit of 60 bytes leaves room for the short line below, which takes 21 bytes in CP932, but
  // not for the 60-character name or the hash proof further down.
  const ShareResultRequester requester{UserLevel::User, false, 60};
  // The full-width letter makes the owner text depend on the encoding as well. The text is built
  // with the same requester as the frames it goes into, so both parts of a line end up in CP932.
  const auto owner_text = share_result_owner_text({"ｎ", std::nullopt, 2, "", std::nullopt}, requester);
  ASSERT_TRUE(owner_text);
  // Starting from a buffer with content shows that the functions append and do not overwrite.
  std::string out = "kept";
  ASSERT_TRUE(append_share_result_frame(out, protocol::wire(protocol::MessageType::SearchResult),
                                        "", "c", {"曲", 1, {}}, *owner_text, requester));
  ShareRoot root;
  root.fill(0x0F);
  ASSERT_TRUE(append_hash_proof_frame(out, root, 2048));
  const std::string first_two = out;
  // Not CP932, then too long: neither leaves a byte behind.
  EXPECT_FALSE(append_share_result_frame(out, protocol::wire(protocol::MessageType::SearchResult),
                                         "", "c", {"😀", 1, {}}, *owner_text, requester));
  EXPECT_FALSE(append_share_result_frame(out, protocol::wire(protocol::MessageType::SearchResult),
                                         "", "c", {std::string(60, 'x'), 1, {}}, *owner_text,
                                         requester));
  // The proof payload is "hash " plus 64 hex digits, 69 bytes in all, so it fits the limit of 2048
  // used above but not 60.
  EXPECT_FALSE(append_hash_proof_frame(out, root, 60));
  EXPECT_EQ(out, first_two);

  // The 4 bytes skipped here are the word "kept", not a frame header; the first frame starts right
  // after it.
  std::string_view rest = std::string_view(out).substr(4);
  // Each call takes one frame off the front of rest, so the order of the two calls matters, and an
  // empty rest afterwards proves that no stray bytes lie between or behind the frames.
  const auto line = protocol::next_packed_frame(rest);
  const auto proof = protocol::next_packed_frame(rest);
  ASSERT_TRUE(line && proof);
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(line->message_type, 201);
  EXPECT_EQ(line->payload, encoding::encode_cp932("\"曲\" c 1 0 0 0 ｎ 0 2").value());
  // The proof shares its message type with the root-search result line; the leading word, "hash "
  // or "result ", tells the two apart.
  EXPECT_EQ(proof->message_type, 9275);
  std::string hex;
  for (int i = 0; i < 32; ++i) {
    // A byte below 0x10 keeps its leading zero, otherwise the digits would no longer line up in
    // pairs.
    hex += "0f";
  }
  EXPECT_EQ(proof->payload, "hash " + hex);
}

} // namespace
} // namespace kestrum
