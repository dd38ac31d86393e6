// The backup link codec: what each writer sends reads back to the same value, the readers
// refuse every body that breaks the grammar, and size limits cut catalogs and root lists.

#include "vwb/link/link_record_codec.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frames/message_type.hpp"
#include "server/vwb/backup_keys.hpp"
#include "vwb/link/link_fields.hpp"
#include "vwb/link/link_message_codec.hpp"

namespace kestrum::link_record_codec_test {
namespace {

using namespace vwb_link;

using testing::key16_of;
using testing::key32_of;

// Gives the hex text of a key made of one repeated byte: hex(1, 16) is "01" sixteen times, 32
// characters, the same text as key16_of(1) has on the wire.
std::string hex(std::uint8_t byte, std::size_t bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes; ++i) {
    text += hex_encode(std::string(1, static_cast<char>(byte)));
  }
  return text;
}

const VwbOwnerIdentity kAlice{"alice", key32_of(0xab)};
const VwbOwnerIdentity kBob{"bob", key32_of(0xba)};

// Covers the kinds that have a line form. Owner, object and fragment appear with their optional
// fields empty and filled, the device with the largest 64-bit count and both ends of the online
// flag, the fragment with indexes 0 and 254. The key share holds a space, a control byte and a
// byte that is not UTF-8, with its length given explicitly, since a share is raw bytes up to the
// end of the line. A new record kind with a line form belongs here too.
std::vector<VwbLinkRecord> every_line_record() {
  return {
      Ledger{key16_of(1), key32_of(2), 7},
      Owner{5, kAlice, 100, 90, std::nullopt, std::nullopt, std::nullopt},
      Owner{6, kAlice, 100, 90, VwbClearRequest{200, 300}, std::string("Y3JlZA"), std::int64_t{400}},
      Tally{kBob, key16_of(3), 1, 2, 3, 4, 5},
      Device{7, kAlice, key16_of(0xcd), 1000, 0.25, true, 11, 12, 13},
      Device{7, kAlice, key16_of(0xcd), 18446744073709551615ULL, 1.0, false, 0, 0, 0},
      Object{8, kAlice, key16_of(0xef), std::nullopt, key16_of(0xcd), 300, 2, 14},
      Object{8, kAlice, key16_of(0xef), key32_of(0x11), key16_of(0xcd), 300, 2, 14},
      Fragment{9, kAlice, key16_of(0xef), 254, kBob, key16_of(0xdc), 100, key32_of(0x99), 15, std::nullopt,
               std::nullopt, 0, std::nullopt, 100, std::nullopt},
      Fragment{9, kAlice, key16_of(0xef), 0, kBob, key16_of(0xdc), 100, key32_of(0x99), 15, std::int64_t{16},
               std::uint64_t{17}, 3, std::int64_t{18}, 100, std::int64_t{19}},
      Holder{10, kBob, key16_of(0xdc), key32_of(0x11), std::int64_t{20}, 50, std::nullopt, 21},
      Decay{kBob, key16_of(0x44), 1, 22},
      KeyShare{kAlice, 3, std::string("share bytes \x01\xff", 14)},
  };
}

TEST(VwbLinkRecordCodec, EveryRecordLineReadsBackToItsRecord) {
  for (const VwbLinkRecord& record : every_line_record()) {
    const std::optional<std::string> line = encode_vwb_link_record_line(record);
    ASSERT_TRUE(line.has_value()) << record.index();
    const auto decoded = decode_vwb_link_8042(*line);
    ASSERT_TRUE(decoded.has_value()) << *line;
    // The reader returns either a whole record or a catalog chunk, so the alternative is checked
    // before it is taken out.
    ASSERT_TRUE(std::holds_alternative<VwbLinkRecord>(*decoded)) << *line;
    EXPECT_EQ(std::get<VwbLinkRecord>(*decoded), record) << *line;
  }
  // These two have no single line: a catalog is sent as numbered chunks and a tombstone as a
  // deletion message.
  EXPECT_FALSE(encode_vwb_link_record_line(Catalog{kAlice, key16_of(1), 1, "x"}));
  EXPECT_FALSE(encode_vwb_link_record_line(Tombstone{RecordKind::Owner, 1, "a"}));
}

// Compares with literal text because a round trip alone would still pass if writer and reader
// changed together, and peers would then no longer understand the lines. The text fixes that a
// ledger has "-" where others have a revision, that a flag is written as 1, and that a private
// object has "-" for its hash.
TEST(VwbLinkRecordCodec, WritesTheLayoutsPeersRead) {
  EXPECT_EQ(*encode_vwb_link_record_line(Ledger{key16_of(1), key32_of(2), 0}),
            "ledger - " + hex(1, 16) + " " + hex(2, 32) + " 0");
  EXPECT_EQ(*encode_vwb_link_record_line(
                Device{7, kAlice, key16_of(0xcd), 1000, 0.25, true, 11, 12, 13}),
            "device 7 alice " + hex(0xab, 32) + " " + hex(0xcd, 16) + " 1000 0.25 1 11 12 13");
  EXPECT_EQ(*encode_vwb_link_record_line(
                Object{8, kAlice, key16_of(0xef), std::nullopt, key16_of(0xcd), 300, 2, 14}),
            "object 8 alice " + hex(0xab, 32) + " " + hex(0xef, 16) + " private - " +
                hex(0xcd, 16) + " 300 2 14");
}

// Each body is a valid line of its kind with one token broken.
TEST(VwbLinkRecordCodec, RefusesBodiesOutsideTheGrammar) {
  const std::string a = "alice " + hex(0xab, 32);
  const std::string b = "bob " + hex(0xba, 32);
  const std::string pc = hex(0xcd, 16);
  // Head and tail leave out the index and the size, so a case can break either one and keep the
  // rest of the line valid.
  const std::string fragment_head = "fragment 9 " + a + " " + hex(0xef, 16) + " ";
  const std::string fragment_tail = " " + b + " " + pc + " ";
  const std::string root = hex(0x99, 32);
  // Several cases sit exactly one step past a limit: 9223372036854775808 is the largest signed
  // 64-bit value plus one, 18446744073709551616 the same for unsigned. 1366 base64 characters are
  // 341 groups of 4 and 2 more, or 341 * 3 + 1 = 1024 bytes, one too many. The uppercase key has
  // the right length, so only its letter case can refuse it, and a catalog index of 2 with a total
  // of 2 fails because indexes start at 0.
  const struct {
    const char* why;
    std::string body;
  } cases[] = {
      {"no space", "ledger"},
      {"ledger with a number for -", "ledger 1 " + hex(1, 16) + " " + hex(2, 32) + " 0"},
      {"uppercase hex", "ledger - " + hex(1, 15) + "0A " + hex(2, 32) + " 0"},
      {"double space", "ledger -  " + hex(1, 16) + " " + hex(2, 32) + " 0"},
      {"trailing space", "ledger - " + hex(1, 16) + " " + hex(2, 32) + " 0 "},
      {"unknown kind", "ledgers - " + hex(1, 16) + " " + hex(2, 32) + " 0"},
      {"half a clear pair", "owner 5 " + a + " 100 90 200 - - -"},
      {"credential with padding", "owner 5 " + a + " 100 90 - - Y3JlZA== -"},
      {"credential of 1024 bytes", "owner 5 " + a + " 100 90 - - " + std::string(1366, 'A') + " -"},
      {"credential of no bytes", "owner 5 " + a + " 100 90 - - = -"},
      {"signed revision", "owner +5 " + a + " 100 90 - - - -"},
      {"revision above i64", "owner 9223372036854775808 " + a + " 100 90 - - - -"},
      {"rate 1.5", "device 7 " + a + " " + pc + " 1000 1.5 1 11 12 13"},
      {"rate nan", "device 7 " + a + " " + pc + " 1000 nan 1 11 12 13"},
      {"rate inf", "device 7 " + a + " " + pc + " 1000 inf 1 11 12 13"},
      {"rate below 0", "device 7 " + a + " " + pc + " 1000 -0.5 1 11 12 13"},
      {"online flag 2", "device 7 " + a + " " + pc + " 1000 0.5 2 11 12 13"},
      {"u64 overflow", "device 7 " + a + " " + pc + " 18446744073709551616 0.5 1 11 12 13"},
      {"private with a hash", "object 8 " + a + " " + hex(0xef, 16) + " private " + root + " " +
                                  pc + " 300 2 14"},
      {"shared without a hash", "object 8 " + a + " " + hex(0xef, 16) + " shared - " + pc +
                                    " 300 2 14"},
      {"index 255", fragment_head + "255" + fragment_tail + "100 " + root + " 15 - - 0 - 100 -"},
      {"size 0", fragment_head + "254" + fragment_tail + "0 " + root + " 15 - - 0 - 100 -"},
      {"decay of nothing earned", "decay - " + b + " " + hex(0x44, 16) + " 0 22"},
      {"keyshare without share", "keyshare 3 " + a + " "},
      {"keyshare revision 0", "keyshare 0 " + a + " x"},
      {"catalog index at total", "catalog 1 " + a + " " + pc + " 2 2 x"},
      {"catalog total 0", "catalog 1 " + a + " " + pc + " 0 0 x"},
      {"catalog revision 0", "catalog 0 " + a + " " + pc + " 0 1 x"},
      {"catalog header short", "catalog 1 " + a + " " + pc + " 0 1"},
      {"not UTF-8", "holder 10 b\xff " + hex(0xba, 32) + " " + pc + " " + root + " - 50 - 21"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decode_vwb_link_8042(c.body).has_value()) << c.why;
  }
  // Leading zeros read, and index 254 is the last one.
  const auto padded =
      decode_vwb_link_8042(fragment_head + "0254" + fragment_tail + "100 " + root + " 15 - - 0 - 100 -");
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(std::get<Fragment>(std::get<VwbLinkRecord>(*padded)).fragment_index, 254);
  // Both ends of the rate range are allowed, and a rate may be written without a decimal point.
  // With 1.5 and -0.5 refused above, this fixes the range as 0 to 1 inclusive.
  EXPECT_TRUE(decode_vwb_link_8042("device 7 " + a + " " + pc + " 1000 0 1 11 12 13"));
  EXPECT_TRUE(decode_vwb_link_8042("device 7 " + a + " " + pc + " 1000 1 1 11 12 13"));
  // The intact form of the broken owner lines above, with the clear pair, the credential and the
  // superseding time all absent. It shows that those lines fail for their one bad token.
  EXPECT_TRUE(decode_vwb_link_8042("owner 5 " + a + " 100 90 - - - -"));
}

// The space after the total ends the header, and what follows may be empty; a key share, by
// contrast, must have at least one byte.
TEST(VwbLinkRecordCodec, ACatalogChunkViewsItsBytesEvenWhenEmpty) {
  const std::string body = "catalog 1 alice " + hex(0xab, 32) + " " + hex(0xcd, 16) + " 0 1 ";
  const auto decoded = decode_vwb_link_8042(body);
  ASSERT_TRUE(decoded.has_value());
  const auto& chunk = std::get<CatalogChunk>(*decoded);
  EXPECT_TRUE(chunk.chunk.empty());
  // The chunk points into the body and is not a copy, so the body has to outlive it. An empty
  // chunk still points at the end of the body.
  EXPECT_EQ(chunk.chunk.data(), body.data() + body.size());
}

TEST(VwbLinkRecordCodec, CatalogsAreCutToTheLargestBody) {
  // A header of 140 bytes: "catalog " (8), revision (10) and a space, user (10) and a
  // space, owner key (64) and a space, pc (32) and a space, "10000 10000 " (12).
  const VwbOwnerIdentity user{"userabcdef", key32_of(0xab)};
  const std::string body(10000, 'c');
  const std::vector<std::string> lines =
      chunk_vwb_link_records(1234567890, user, key16_of(0xcd), body, 1000);
  // A limit of 1000 leaves 1000 - 140 = 860 bytes for each chunk. 10,000 bytes fill 11 chunks,
  // 9,460 bytes, and leave 540 for a twelfth.
  ASSERT_EQ(lines.size(), 12u);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Lines come out shorter than the limit because the header is reckoned with five digits each
    // for index and total, while "0 12 " needs far fewer.
    EXPECT_LE(lines[i].size(), 1000u);
    const auto decoded = decode_vwb_link_8042(lines[i]);
    ASSERT_TRUE(decoded.has_value()) << i;
    const auto& chunk = std::get<CatalogChunk>(*decoded);
    EXPECT_EQ(chunk.index, i);
    EXPECT_EQ(chunk.total, 12u);
    EXPECT_EQ(chunk.revision, 1234567890u);
    EXPECT_LE(chunk.chunk.size(), 860u);
    // Chunks are joined in index order, and the comparison after the loop shows that nothing is
    // lost or repeated at the cuts.
    joined.append(chunk.chunk);
  }
  EXPECT_EQ(joined, body);
  // With the whole limit reserved for the header there is no room for even one byte, so nothing is
  // produced. An empty catalog gives no lines either, although the reader would accept an empty
  // chunk.
  EXPECT_TRUE(chunk_vwb_link_records(1234567890, user, key16_of(0xcd), body, 140).empty());
  EXPECT_TRUE(chunk_vwb_link_records(1234567890, user, key16_of(0xcd), "", 1000).empty());
  // A catalog record frames as its chunks.
  const auto frames =
      vwb_record_link_frames(Catalog{user, key16_of(0xcd), 1234567890, body}, 1000);
  ASSERT_EQ(frames.size(), 12u);
  EXPECT_EQ(frames[0].message_type, protocol::wire(protocol::MessageType::BackupLinkRecord));
}

TEST(VwbLinkRecordCodec, FramesSendWhatFitsAndTombstonesWhatever) {
  const VwbLinkRecord owner =
      Owner{5, kAlice, 100, 90, std::nullopt, std::nullopt, std::nullopt};
  // The limit applies to the record line alone and includes its last byte: a line of exactly that
  // length is sent, and with one byte less it is left out whole, never cut.
  const std::size_t length = encode_vwb_link_record_line(owner)->size();
  EXPECT_EQ(vwb_record_link_frames(owner, length).size(), 1u);
  EXPECT_TRUE(vwb_record_link_frames(owner, length - 1).empty());
  const std::string key = "alice " + hex(0xab, 32) + " " + hex(0xcd, 16);
  // The limit of 1 is far below the length of this body, yet the deletion is framed. Dropping it
  // would leave the record alive on the peer.
  const auto frames = vwb_record_link_frames(Tombstone{RecordKind::Device, 77, key}, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].message_type, protocol::wire(protocol::MessageType::BackupLinkDeletion));
  // The key is sent just as it is stored, after the kind and the revision.
  EXPECT_EQ(frames[0].payload.view(), "device 77 " + key);
  EXPECT_EQ(decode_vwb_link_8043(frames[0].payload.view()),
            (Tombstone{RecordKind::Device, 77, key}));
}

// Tombstones are matched by the text of their key, so one record must have one spelling only. That
// is why index 07 is refused here while a fragment line accepts 0254, and why a name with a
// capital letter fails. Each kind also needs its own number of parts: an owner key with a PC after
// it, or a device key without one, is not accepted.
TEST(VwbLinkRecordCodec, DeletionKeysMustBeCanonical) {
  const std::string a = "alice " + hex(0xab, 32);
  const std::string pc = hex(0xcd, 16);
  const struct {
    std::string body;
    bool accepted;
  } cases[] = {
      {"owner 1 " + a, true},
      {"owner 1 " + a + " " + pc, false},
      {"device 1 " + a + " " + pc, true},
      {"device 1 " + a, false},
      {"object 1 " + a + " " + pc, true},
      {"decay 1 " + a + " " + pc, true},
      {"fragment 1 " + a + " " + pc + " 7", true},
      {"fragment 1 " + a + " " + pc + " 07", false},
      {"fragment 1 " + a + " " + pc + " 255", false},
      {"holder 1 " + a + " " + pc + " " + hex(0x11, 32), true},
      {"holder 1 Alice " + hex(0xab, 32) + " " + pc + " " + hex(0x11, 32), false},
      {"sfragment 1 " + a + " " + pc + " 7", false},
      {"owner -1 " + a, false},
      {"owner 1  " + a, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_vwb_link_8043(c.body).has_value(), c.accepted) << c.body;
  }
  // This message is a single unsigned 64-bit number. Leading zeros are allowed because it is read
  // as a value and not compared as text.
  EXPECT_TRUE(decode_vwb_link_8044("12"));
  EXPECT_TRUE(decode_vwb_link_8044("0012"));
  for (const char* bad : {"", "+12", "-1", "1 2", "18446744073709551616"}) {
    EXPECT_FALSE(decode_vwb_link_8044(bad)) << bad;
  }
}

TEST(VwbLinkMessageCodec, HelloAnnouncementsAndRelaysReadBack) {
  // A hello is the version, then a 16-byte key or "-" when there is none.
  EXPECT_EQ(encode_vwb_link_hello(key16_of(0x0f)), "4 " + hex(0x0f, 16));
  EXPECT_EQ(encode_vwb_link_hello(std::nullopt), "4 -");
  EXPECT_EQ(decode_vwb_link_hello("4 -"), (Hello{4, std::nullopt}));
  // The reader also takes the hello of a peer with another version and returns that number, so
  // whoever calls it can decide what to do with it.
  EXPECT_EQ(decode_vwb_link_hello("3 " + hex(0x0f, 16)), (Hello{3, key16_of(0x0f)}));
  for (const std::string& bad : std::vector<std::string>{
           "4", "4 - x", "4 " + hex(0x0F, 16) + "A", "x -", "4  -", "4 " + std::string(31, 'a')}) {
    EXPECT_FALSE(decode_vwb_link_hello(bad)) << bad;
  }

  // 4294967295 and 65535 are the largest values of their 32-bit and 16-bit fields; one more is
  // refused in the next test.
  const std::vector<PcAnnouncement> announcements = {
      PcIn{kAlice, key16_of(0xcd), true, 4294967295U, 65535, key32_of(0x22)},
      PcIn{kAlice, key16_of(0xcd), false, 0, 0, std::nullopt},
      PcOut{kAlice, key16_of(0xcd)},
      Roots{kAlice, key16_of(0xcd), {key32_of(1), key32_of(2)}},
  };
  for (const PcAnnouncement& announcement : announcements) {
    // With 60,000 bytes a line, even the root list fits in one, so each announcement must give
    // exactly one line.
    const auto lines = encode_vwb_link_8045(announcement, 60000);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(decode_vwb_link_8045(lines[0]), announcement) << lines[0];
  }
  // A payload runs to the end of the body, so it may contain spaces, as in "p a y", or a zero
  // byte, which needs the explicit length of 2. The holder role is used with 9362 only, since the
  // reader refuses it with 9342.
  const std::vector<RelayRequest> requests = {
      RelayPc{key16_of(1), 9342, RelayRole::Fragment, kAlice, key16_of(0xcd), "p a y"},
      RelayPc{key16_of(1), 9362, RelayRole::Fragment, kAlice, key16_of(0xcd), "p"},
      RelayPc{key16_of(1), 9362, RelayRole::Holder, kAlice, key16_of(0xcd), "p"},
      RelayData{key16_of(2), 18446744073709551615ULL, std::string("\0d", 2)},
      RelayGet{key16_of(3), key32_of(4), 0, 1},
      RelayDrop{key16_of(5)},
  };
  for (const RelayRequest& request : requests) {
    const std::string body = encode_vwb_link_8046(request);
    EXPECT_EQ(decode_vwb_link_8046(body), request) << body;
  }
  const std::vector<RelayAnswer> answers = {RelayReply{key16_of(6), 9344, "r"},
                                            RelayReply{key16_of(6), 9365, "r r"}, RelayGone{key16_of(7)}};
  for (const RelayAnswer& answer : answers) {
    const std::string body = encode_vwb_link_8047(answer);
    EXPECT_EQ(decode_vwb_link_8047(body), answer) << body;
  }
  // Fixes the layout as text: the 16-byte key comes first and the verb after it.
  EXPECT_EQ(encode_vwb_link_8046(RelayDrop{key16_of(5)}), hex(5, 16) + " drop");
}

TEST(VwbLinkMessageCodec, RefusesAnnouncementsAndRelaysOutsideTheGrammar) {
  const std::string a = "alice " + hex(0xab, 32);
  const std::string pc = hex(0xcd, 16);
  const std::string key = hex(1, 16);
  // Stops after the online flag, so each case supplies the two numbers and the hash that follow.
  const std::string in = "pc in " + a + " " + pc + " 1 ";
  // The first two go one past the 32-bit and 16-bit limits. A list without roots is refused, which
  // fits the writer, as it sends no line for an empty list.
  for (const std::string& bad : std::vector<std::string>{
           in + "4294967296 0 -", in + "0 65536 -", "pc in " + a + " " + pc + " 2 0 0 -",
           in + "0 0 " + hex(0x22, 31), "pc out " + a, "roots " + a + " " + pc,
           "roots " + a + " " + pc + " " + hex(1, 31), "pc up " + a + " " + pc}) {
    EXPECT_FALSE(decode_vwb_link_8045(bad)) << bad;
  }
  // The numbers must suit the direction: 9344 belongs to answers and is refused in a request, as
  // 9342 is in an answer below. Payloads must not be empty for "pc" or "data", a "get" with two
  // equal numbers is refused where 0 and 1 pass, and nothing may follow "drop".
  for (const std::string& bad : std::vector<std::string>
       {key + " pc 9342 holder " + a + " " + pc + " p", key + " pc 9344 fragment " + a + " " +
                                                             pc + " p",
        key + " pc 9342 fragment " + a + " " + pc + " ", key + " pc 65536 fragment " + a + " " +
                                                             pc + " p",
        key + " data 5 ", key + " get " + hex(4, 32) + " 5 5", key + " drop x",
        hex(1, 15) + "0A drop", key + " fetch"}) {
    EXPECT_FALSE(decode_vwb_link_8046(bad)) << bad;
  }
  // The trailing space in the first case leaves an empty payload and the third has no payload
  // field at all; both fail. 65545 does not fit in 16 bits.
  for (const std::string& bad : std::vector<std::string>{key + " 9344 ", key + " 9342 p", key + " 9344", key + " gone x",
                                key + " 65545 p"}) {
    EXPECT_FALSE(decode_vwb_link_8047(bad)) << bad;
  }
}

TEST(VwbLinkMessageCodec, RootListsSplitByTheLineBudget) {
  std::vector<BackupKey32> roots;
  for (int i = 0; i < 5; ++i) {
    roots.push_back(key32_of(static_cast<std::uint8_t>(i)));
  }
  const Roots announcement{kAlice, key16_of(0xcd), roots};
  // The header is counted without a space after it, since each root brings its own: one space and
  // 64 hex digits make the 65 used below.
  const std::size_t header = ("roots " + format_vwb_identity(kAlice) + " " + hex(0xcd, 16)).size();
  // Room for two roots a line: three lines, in order.
  const auto lines = encode_vwb_link_8045(announcement, header + 2 * 65);
  // Five roots at two a line split as 2, 2 and 1, and every line repeats the full header so that
  // it can be read by itself.
  ASSERT_EQ(lines.size(), 3u);
  std::vector<BackupKey32> read;
  for (const std::string& line : lines) {
    EXPECT_LE(line.size(), header + 2 * 65);
    const auto decoded = decode_vwb_link_8045(line);
    ASSERT_TRUE(decoded.has_value());
    for (const auto& root : std::get<Roots>(*decoded).roots) {
      read.push_back(root);
    }
  }
  EXPECT_EQ(read, roots);
  // One byte too few for a single root gives no lines at all, not a line with a shortened root.
  // With exactly 65 bytes, each root gets a line of its own.
  EXPECT_TRUE(encode_vwb_link_8045(announcement, header + 64).empty());
  EXPECT_EQ(encode_vwb_link_8045(announcement, header + 65).size(), 5u);
  EXPECT_TRUE(encode_vwb_link_8045(Roots{kAlice, key16_of(0xcd), {}}, 60000).empty());
}

} // namespace
} // namespace kestrum::link_record_codec_test
