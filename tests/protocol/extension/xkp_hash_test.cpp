/*
 * Checks the hash tree over file pieces and the text that carries its roots, proofs and requests.
 * Files are cut into pieces of kXkpPieceSize, each piece is hashed, and the hashes are combined in
 * pairs up to one root; verify_xkp_piece walks the same path for a single piece. The expected
 * roots are built by hand from xkp_sha256 and pair_digest, so the tree code is not compared with
 * itself. The later tests cover the strict text forms and the frames that go with a transfer.
 */
#include "protocol/extension/xkp_hash.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <variant>
#include <vector>

#include "support/xkp_root.hpp"

namespace kestrum::protocol {
namespace {

using namespace std::string_literals;
using test_xkp::xkp_root_of;

// Gives the same bytes for the same size, so a test can rebuild its file. Byte 0 is 7, byte 1 is
// 138 and byte 2 is 269 % 251 = 18; the sequence repeats only after 251 bytes, which makes
// misplaced data likely to change a hash.
std::string pattern_bytes(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>((i * 131 + 7) % 251);
  return out;
}

// Makes a hash whose hex form is one byte repeated, which keeps expected lines easy to build.
XkpHash filled_hash(std::uint8_t byte) {
  XkpHash h{};
  h.fill(byte);
  return h;
}

TEST(XkpHash, RootsOfOneTwoAndThreePieces) {
  const std::string one = pattern_bytes(kXkpPieceSize);
  // With a single piece there is nothing to pair, so the root is the hash of the piece itself.
  EXPECT_EQ(xkp_root_of(one), xkp_sha256(one));

  // One byte over the piece size opens a second piece, which is hashed at its real length of 1 and
  // not filled up.
  const std::string two = pattern_bytes(kXkpPieceSize + 1);
  EXPECT_EQ(xkp_root_of(two), pair_digest(xkp_sha256(two.substr(0, kXkpPieceSize)),
                                          xkp_sha256(two.substr(kXkpPieceSize))));

  // Three leaves are filled up to four with an all-zero hash, so l2 is paired with zero instead of
  // moving up alone. The zero goes in as it is and is not the hash of an empty piece.
  const std::string three = pattern_bytes(2 * kXkpPieceSize + 100);
  const XkpHash l0 = xkp_sha256(three.substr(0, kXkpPieceSize));
  const XkpHash l1 = xkp_sha256(three.substr(kXkpPieceSize, kXkpPieceSize));
  const XkpHash l2 = xkp_sha256(three.substr(2 * kXkpPieceSize));
  const XkpHash zero{};
  EXPECT_EQ(xkp_root_of(three), pair_digest(pair_digest(l0, l1), pair_digest(l2, zero)));
  // An empty file has no pieces and so no root.
  EXPECT_EQ(xkp_root_of(""), std::nullopt);

  // pair_digest is SHA-256 of the 64 concatenated bytes, nothing more.
  EXPECT_EQ(xkp_hash_to_hex(pair_digest(zero, zero)),
            "f5a5fd42d16a20302798ef6ed309979b43003d2320d9f0e8ea9831a92759fb4b");
}

TEST(XkpHash, FeedingInAnySplitGivesTheSameRootAndFinishResets) {
  // The size is an exact multiple of the piece size, the case where a hasher could wrongly add an
  // empty last piece.
  const std::string file = pattern_bytes(3 * kXkpPieceSize);
  const auto whole = xkp_root_of(file);
  ASSERT_TRUE(whole);
  XkpTreeHasher hasher;
  // One byte per call makes every piece boundary fall between two updates, so the hasher has to
  // carry a partly filled piece across calls.
  for (const char c : file)
    hasher.update(std::string_view(&c, 1));
  EXPECT_EQ(hasher.finish(), whole);
  // A length that is a multiple of the piece size leaves no empty piece behind, and the
  // finished hasher starts over.
  EXPECT_EQ(hasher.finish(), std::nullopt);
  // The same object runs a second time, now in two uneven parts; anything left from the first run
  // would change the root.
  hasher.update(file.substr(0, 5000));
  hasher.update(file.substr(5000));
  EXPECT_EQ(hasher.finish(), whole);
}

TEST(XkpHash, PieceProofsVerifyAndEveryDefectIsRefused) {
  const std::string file = pattern_bytes(2 * kXkpPieceSize + 100);
  const XkpHash root = *xkp_root_of(file);
  const XkpHash l0 = xkp_sha256(file.substr(0, kXkpPieceSize));
  const XkpHash l1 = xkp_sha256(file.substr(kXkpPieceSize, kXkpPieceSize));
  const XkpHash l2 = xkp_sha256(file.substr(2 * kXkpPieceSize));
  const XkpHash zero{};
  // The file size is part of the check: it fixes the number of pieces at 3, the height of the tree
  // at 2 and the length of the last piece at 100.
  const std::uint64_t size = file.size();
  const std::string p0 = file.substr(0, kXkpPieceSize);
  const std::string p2 = file.substr(2 * kXkpPieceSize);

  // Siblings are listed from the leaves upwards. For piece 2, which is 10 in binary, the low bit 0
  // puts it on the left, giving pair(l2, zero), and the next bit 1 puts that result on the right
  // of pair(l0, l1).
  EXPECT_TRUE(verify_xkp_piece(root, size, 2, std::vector{zero, pair_digest(l0, l1)}, p2));
  EXPECT_TRUE(verify_xkp_piece(root, size, 0, std::vector{l1, pair_digest(l2, zero)}, p0));
  const std::string single = pattern_bytes(10);
  // A file of one piece needs no siblings, because its hash is already the root.
  EXPECT_TRUE(verify_xkp_piece(xkp_sha256(single), 10, 0, {}, single));

  struct Case {
    const char* what;
    std::uint64_t size;
    std::uint64_t piece;
    std::vector<XkpHash> siblings;
    std::string data;
  };
  // Index, sibling count and piece length must all fit the size. The swapped siblings and the
  // changed data pass those checks and are caught only by the recomputed root. The row with 65
  // siblings has more levels than a 64-bit piece index has bits.
  const std::vector<Case> refused = {
      {"size 0", 0, 0, {}, ""},
      {"piece equal to the count", size, 3, {zero, pair_digest(l0, l1)}, p2},
      {"one sibling too many", size, 2, {zero, pair_digest(l0, l1), zero}, p2},
      {"one sibling too few", size, 2, {zero}, p2},
      {"last piece one byte short", size, 2, {zero, pair_digest(l0, l1)}, p2.substr(1)},
      {"siblings swapped", size, 2, {pair_digest(l0, l1), zero}, p2},
      {"data changed", size, 0, {l1, pair_digest(l2, zero)}, "x" + p0.substr(1)},
      {"65 siblings", UINT64_MAX, 0, std::vector<XkpHash>(65, zero), p0},
  };
  for (const Case& c : refused)
    EXPECT_FALSE(verify_xkp_piece(root, c.size, c.piece, c.siblings, c.data)) << c.what;
}

TEST(XkpHash, HexAndDecimalFields) {
  XkpHash h{};
  for (std::size_t i = 0; i < h.size(); ++i)
    h[i] = static_cast<std::uint8_t>(0xa0 + i);
  const std::string hex = xkp_hash_to_hex(h);
  EXPECT_EQ(hex.substr(0, 6), "a0a1a2");
  EXPECT_EQ(parse_xkp_hash_hex(hex), h);
  std::string upper = hex;
  // Position 5 holds a '2', and a lower-case 'f' there would still be a valid digit, so the
  // refusal is about case.
  upper[5] = 'F';
  EXPECT_EQ(parse_xkp_hash_hex(upper), std::nullopt);
  EXPECT_EQ(parse_xkp_hash_hex(hex.substr(1)), std::nullopt);
  EXPECT_EQ(parse_xkp_hash_hex(hex + "0"), std::nullopt);

  // Leading zeros are allowed, and the largest 64-bit value is still read.
  EXPECT_EQ(parse_xkp_decimal("007"), 7U);
  EXPECT_EQ(parse_xkp_decimal("18446744073709551615"), UINT64_MAX);
  // The second entry is one above the 64-bit maximum and must be refused, not wrapped to 0. Signs,
  // spaces and trailing letters are refused as well, so the whole text has to be digits.
  for (const char* bad : {"", "18446744073709551616", "+1", " 1", "1 ", "-0", "1a"})
    EXPECT_EQ(parse_xkp_decimal(bad), std::nullopt) << '"' << bad << '"';
}

TEST(XkpHash, LinesTheServerWrites) {
  // Every digit of this hash is a letter, so upper-case output would fail each line below.
  const XkpHash h = filled_hash(0xab);
  const std::string hh = xkp_hash_to_hex(h);
  EXPECT_EQ(format_reject_line(3), "reject 3");
  // The optional name follows the number in quotes, which keeps its space from splitting the
  // field.
  EXPECT_EQ(format_reject_line(4, "my song.mp3"), "reject 4 \"my song.mp3\"");
  EXPECT_EQ(format_removed_line(2, h), "removed 2 " + hh);
  EXPECT_EQ(format_end_line(h, 0), "end " + hh + " 0");
  // The challenge line has no leading keyword, unlike the others here; it starts with the hash.
  EXPECT_EQ(format_challenge_line(h, 12), hh + " 12");
  EXPECT_EQ(format_hash_line(h), "hash " + hh);
}

TEST(XkpHash, HashRequests) {
  const XkpHash h = filled_hash(0x3c);
  const std::string hh = xkp_hash_to_hex(h);
  EXPECT_EQ(parse_hash_request("find " + hh), (HashRequest{XkpFindRequest{h}}));
  EXPECT_EQ(parse_hash_request("attach a 1 " + hh),
            (HashRequest{XkpAttachRequest{{AttachEntry{"a", 1, h}}}}));
  // Attach entries are groups of name, number and hash, and a request may hold several. Runs of
  // spaces and a trailing space are accepted here, and the quotes around a name are removed.
  EXPECT_EQ(parse_hash_request("attach  \"my song\"   12 " + hh + " b 3 " + hh + " "),
            (HashRequest{XkpAttachRequest{{AttachEntry{"my song", 12, h}, AttachEntry{"b", 3, h}}}}));
  EXPECT_EQ(parse_hash_request("attach \xE3\x81\x82 1 " + hh),
            (HashRequest{XkpAttachRequest{{AttachEntry{"\xE3\x81\x82", 1, h}}}}));

  std::string upper = hh;
  upper[0] = 'C';
  // One bad entry refuses the whole request, so a caller never gets part of a list. Find allows
  // exactly one space, the number may not be 0, and tabs and 0x7F are refused. A quoted name must
  // be closed, non-empty and followed by a space. Names must be valid UTF-8, and U+FFFD is refused
  // although its encoding is valid.
  const std::vector<std::string> invalid = {
      "find " + hh.substr(1),
      "find " + hh + "0",
      "find " + upper,
      "find  " + hh,
      "attach a 0 " + hh,
      "attach a 1 " + hh + " b",
      "attach a\t1 " + hh,
      "attach a 1 " + hh + "\x7f",
      "attach \"a 1 " + hh,
      "attach \"\" 1 " + hh,
      "attach \"a\"b 1 " + hh,
      "attach a\"b 1 " + hh,
      "attach \xFF 1 " + hh,
      "attach \xEF\xBF\xBD 1 " + hh,
      "attach a 1 " + upper,
      "attach ",
      "attach    ",
      "withdraw",
  };
  for (const std::string& payload : invalid)
    EXPECT_EQ(parse_hash_request(payload), std::nullopt) << payload;
}

TEST(XkpHash, FindRequestsReadOnlyTheExactLowerCaseForm) {
  const std::string hex(64, 'a');
  struct Row {
    std::string payload;
    bool parsed;
  };
  // Several bad rows have the right length or the right word, so separator, digits and case each
  // need their own check; the one ending in 'g' has all 64 characters.
  const Row rows[] = {
      {"find " + hex, true},
      {"find " + std::string(64, 'F'), false},
      {"find  " + hex, false},
      {"find " + hex + " ", false},
      {"find " + hex.substr(1), false},
      {"find " + hex.substr(1) + "g", false},
      {"attach " + hex, false},
      {"", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parse_find_request(row.payload).has_value(), row.parsed) << row.payload;
  }
  // Two hex digits make one byte, so 64 times 'a' gives 32 bytes of 0xaa.
  EXPECT_EQ(parse_find_request("find " + hex), filled_hash(0xaa));
}

TEST(XkpHash, ProofReplies) {
  const XkpHash h = filled_hash(0x5e);
  const XkpHash s = filled_hash(0x01);
  const std::string hh = xkp_hash_to_hex(h);
  const std::string sh = xkp_hash_to_hex(s);
  EXPECT_EQ(parse_proof_reply("absent " + hh + " 7"), (ProofReply{XkpAbsentReply{h, 7}}));
  // The fields are root, piece index, sibling count, the siblings, data length and data. The data
  // is taken by its length of 5, so the spaces in "a b c" belong to it.
  EXPECT_EQ(parse_proof_reply("proof " + hh + " 2 2 " + sh + ' ' + hh + " 5 a b c"),
            (ProofReply{XkpPieceProof{h, 2, {s, h}, "a b c"}}));
  // With no siblings the data length follows the count directly. The s suffix keeps the zero byte,
  // which a plain literal would lose when appended.
  EXPECT_EQ(parse_proof_reply("proof " + hh + " 0 0 1 \x00"s),
            (ProofReply{XkpPieceProof{h, 0, {}, std::string(1, '\0')}}));

  // The stated length must equal the bytes that follow: "abc" fails with 4 and with 2, and a
  // length of 0 is refused too. The sibling count must match the siblings present, and the count
  // of 18446744073709551615 has to be refused before a size computed from it can overflow.
  const std::vector<std::string> invalid = {
      "absent " + hh + " 7 ",
      "absent " + hh + " ",
      "absent " + hh.substr(1) + " 7",
      "proof " + hh + " 0 0 4 abc",
      "proof " + hh + " 0 0 2 abc",
      "proof " + hh + " 0 0 0 ",
      "proof " + hh + " 0 0 1",
      "proof " + hh + " 0 1 1 a",
      "proof " + hh + " 0 1 " + sh + "x1 a",
      "proof " + hh + " 0 18446744073709551615 " + sh + " 1 a",
      "proof " + hh + "  0 0 1 a",
      "proof " + hh,
      "Proof " + hh + " 0 0 1 a",
  };
  for (const std::string& payload : invalid)
    EXPECT_EQ(parse_proof_reply(payload), std::nullopt) << payload;

  // Upper-case digits in the root and the siblings only where the caller takes either.
  std::string upper_h = hh;
  std::string upper_s = sh;
  // toupper is defined only for unsigned char values and EOF, hence the cast before the call.
  for (std::string* text : {&upper_h, &upper_s})
    for (char& c : *text)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string absent = "absent " + upper_h + " 7";
  const std::string proof = "proof " + upper_h + " 2 1 " + upper_s + " 1 a";
  EXPECT_EQ(parse_proof_reply(absent), std::nullopt);
  EXPECT_EQ(parse_proof_reply(proof), std::nullopt);
  // The same text that failed above now parses, and gives the same hash as the lower-case form.
  EXPECT_EQ(parse_proof_reply(absent, XkpHexCase::Either), (ProofReply{XkpAbsentReply{h, 7}}));
  EXPECT_EQ(parse_proof_reply(proof, XkpHexCase::Either),
            (ProofReply{XkpPieceProof{h, 2, {s}, "a"}}));
  // Either relaxes the case only: the text has all 64 characters, but 'G' is not a hex digit.
  EXPECT_EQ(parse_proof_reply("absent " + std::string(63, 'A') + "G 7", XkpHexCase::Either),
            std::nullopt);
}

TEST(XkpHash, TransferCompanionFrames) {
  const XkpHash fp = filled_hash(0x77);
  // The first field is a set of bits, the flag belongs to the receiving side, and the fingerprint
  // is the one the subject offers.
  const XkpTransferState with_cell{1, true, fp};
  const XkpTransferState no_fingerprint{1, true, std::nullopt};
  const XkpTransferState other_bits{2, true, fp};

  struct Case {
    const char* what;
    std::optional<XkpTransferState> receiver;
    std::optional<XkpTransferState> subject;
    std::vector<std::string> payloads; // in order: 9204, then 9206
  };
  // No frame is sent unless both sides have a state and share a bit: 1 and 2 share none, 3 and 1
  // do. The second frame also needs the receiver's flag and the subject's fingerprint, and losing
  // either one leaves the first frame in place.
  const std::vector<Case> cases = {
      {"receiver without the extension", std::nullopt, with_cell, {}},
      {"subject without the extension", with_cell, std::nullopt, {}},
      {"no common bit", with_cell, other_bits, {}},
      {"no fingerprint declared", with_cell, no_fingerprint, {"p q 9400"}},
      {"receiver keeps no cell", XkpTransferState{3, false, {}}, with_cell, {"p q 9400"}},
      {"both frames", with_cell, with_cell, {"p q 9400", "p q " + xkp_hash_to_hex(fp)}},
  };
  for (const Case& c : cases) {
    const auto frames = build_xkp_transfer_frames(c.receiver, c.subject, "p q");
    // Stops the test when the counts differ, since the loop indexes both lists with the same i.
    ASSERT_EQ(frames.size(), c.payloads.size()) << c.what;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // The order is fixed, so 9206 never appears without 9204 before it.
      EXPECT_EQ(frames[i].message_type, i == 0 ? 9204 : 9206) << c.what;
      EXPECT_EQ(frames[i].payload.view(), c.payloads[i]) << c.what;
    }
  }
}

} // namespace
} // namespace kestrum::protocol
