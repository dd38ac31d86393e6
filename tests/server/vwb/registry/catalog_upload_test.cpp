// Catalog uploads (9370) over a real registry file, step by step: stored catalogs, skipped
// and dropped uploads, the owner's room and the leave of a session with an upload open.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "protocol/frames/message_type.hpp"
#include "server/support/captured_lines.hpp"
#include "server/vwb/directory_sources.hpp"
#include "server/vwb/registry/registry_call.hpp"
#include "server/vwb/registry/seeded_registry_test.hpp"
#include "server/vwb/registry_files.hpp"
#include "server/vwb/reply_texts.hpp"
#include "vwb/registry/catalog_upload.hpp"
#include "vwb/registry/session_leave.hpp"

namespace kestrum::testing::vwb_catalog_upload_test {
namespace {

using Texts = std::vector<std::string>;

const std::string kPc = repeated_hex("cd", 16);

// Alice uploads for her PC cd..; bob's served device is her one holder candidate, which
// gives her a room of (85 x 1,000 - 100 x 100 stored on bob's) / 100 = 750 bytes.
class VwbCatalogUploadTest : public SeededRegistryTest {
protected:
  // Members are initialised before this body runs, so the outbox, the sources and both handles can
  // be used here. Room depends on the numbers set below: bob's offer of 1000, his outlet and his
  // index entry. Changing one of them moves the 750-byte limit that the size test probes to the
  // byte.
  VwbCatalogUploadTest() : SeededRegistryTest(100'000) {
    call_.sources = &sources_;
    call_.random = random_bytes_counting(upload_byte_);
    VwbSessionRecord& alice = state_.table.records[alice_];
    alice.owner = 1;
    alice.username = "alice";
    alice.device = key16_of(0xcd);
    VwbSessionRecord& bob = state_.table.records[bob_];
    bob.owner = 2;
    bob.device = key16_of(0xdc);
    bob.offered = 1000;
    bob.outlet = outbox_.first;
    // Records and index are filled by hand and have to agree: the key pairs bob's owner number
    // with the device set in his record. Clearing this index alone is how a later test takes his
    // session out of the candidates and brings the room down to 0.
    state_.table.device_index[{2, key16_of(0xdc)}] = bob_;
    sources_.addresses[bob_] = UserAddress{0x01020304, 6699, 0, {}, {}};
  }

  // Sends one 9370 payload as alice. The request context is built anew for each call, so whatever
  // links one chunk to the next has to live in state_ or in the registry file.
  Texts upload(const std::string& payload) {
    VwbRequestContext request{state_, call_, alice_,
                              protocol::wire(protocol::MessageType::BackupCatalogChunk)};
    const auto answered = handle_catalog_upload(request, payload);
    return answer_texts(answered);
  }
  // The query names neither owner nor PC, so the comparison relies on the tests storing a catalog
  // for one PC only. A newer revision must replace the row rather than add a second one.
  std::string catalog() {
    return text_of(seeded_.registry.raw(),
                   "SELECT revision || ':' || CAST(body AS TEXT) FROM backup_catalogs");
  }

  // The pair is kept whole: bob's record gets the sender, while the receiver stays alive here as
  // long as the fixture. The 1 inside decltype is never evaluated; the budget in force is
  // 1'000'000.
  decltype(make_session_outbox(io_.get_executor(), 1)) outbox_ =
      make_session_outbox(io_.get_executor(), 1'000'000);
  SetSources sources_;
  std::uint8_t upload_byte_ = 0;
  const SessionHandle alice_ = session_of(1);
  const SessionHandle bob_ = session_of(2);
};

TEST_F(VwbCatalogUploadTest, UploadsStoredSkippedAndDropped) {
  struct Step {
    const char* name;
    std::string payload;
    Texts reply;
    std::string catalog; // "<revision>:<body>" afterwards
  };
  const std::string pc = kPc + " ";
  // Rows run against one fixture, so their order matters: each starts from what the rows before it
  // left. A payload is PC, revision, zero-based sequence, chunk count and then the bytes, which
  // may hold spaces themselves: "aa", "b b" and "cc" join to "aab bcc". Repeating stored revision
  // 2 is refused once, at chunk 0; its chunks 1 and 2 are swallowed, and after the last one a
  // further chunk gets code 1 again.
  const Step steps[] = {
      {"one chunk", pc + "1 0 1 hello", {"9371:" + pc + "1"}, "1:hello"},
      {"chunk 0 of 3", pc + "2 0 3 aa", {}, "1:hello"},
      {"chunk 1 of 3", pc + "2 1 3 b b", {}, "1:hello"},
      {"chunk 2 of 3", pc + "2 2 3 cc", {"9371:" + pc + "2"}, "2:aab bcc"},
      {"the stored revision again", pc + "2 0 3 x", {"9339:11 9370 " + pc + "2"}, "2:aab bcc"},
      {"its chunks are read silently", pc + "2 1 3 x", {}, "2:aab bcc"},
      {"to the last", pc + "2 2 3 x", {}, "2:aab bcc"},
      {"after which nothing continues", pc + "2 1 3 x", {"9339:1 9370 " + pc + "2"}, "2:aab bcc"},
      {"chunk 0", pc + "3 0 3 a", {}, "2:aab bcc"},
      {"chunk 1", pc + "3 1 3 b", {}, "2:aab bcc"},
      {"chunk 1 twice", pc + "3 1 3 b", {"9339:1 9370 " + pc + "3"}, "2:aab bcc"},
      {"only empty chunks, 0", pc + "7 0 2 ", {}, "2:aab bcc"},
      {"only empty chunks, 1", pc + "7 1 2 ", {"9339:1 9370 " + pc + "7"}, "2:aab bcc"},
      {"an unfinished upload", pc + "8 0 2 a", {}, "2:aab bcc"},
      {"is replaced by a new one", pc + "9 0 1 b",
       {"9339:1 9370 " + pc + "8", "9371:" + pc + "9"}, "9:b"},
      {"an upper-case PC", repeated_hex("CD", 16) + " 10 0 1 x", {"9339:1 9370"}, "9:b"},
      {"revision 0", pc + "0 0 1 x", {"9339:1 9370"}, "9:b"},
      {"a sequence past the count", pc + "10 1 1 x", {"9339:1 9370"}, "9:b"},
      {"three spaces", pc + "10 0 1", {"9339:1 9370"}, "9:b"},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(upload(step.payload), step.reply) << step.name;
    EXPECT_EQ(catalog(), step.catalog) << step.name;
  }
  // Revision 8 was still open when 9 replaced it, and 3 and 7 broke off midway, so a zero here
  // shows that dropped uploads take their chunk rows with them.
  EXPECT_EQ(number("SELECT COUNT(*) FROM backup_catalog_uploads"), 0);
  // Without an owner the answer is code 2 and names neither PC nor revision, although the payload
  // itself is well formed.
  state_.table.records.at(alice_).owner.reset();
  EXPECT_EQ(upload(pc + "11 0 1 x"), (Texts{"9339:2 9370"}));
}

TEST_F(VwbCatalogUploadTest, AnUploadMustFitTheRoomOrTheCatalogItReplaces) {
  const std::string pc = kPc + " ";
  testing::CapturedLines lines;
  EXPECT_EQ(upload(pc + "4 0 3 " + std::string(700, 'a')), Texts{});
  // 700 + 51 = 751 is one byte over the room of 750, so the refusal comes at the second chunk,
  // before the upload is complete. The last chunk then ends the skipping, and revision 5 starts
  // afresh.
  EXPECT_EQ(upload(pc + "4 1 3 " + std::string(51, 'b')), (Texts{"9339:12 9370 " + pc + "4"}));
  EXPECT_EQ(upload(pc + "4 2 3 c"), Texts{}) << "the rest is read silently";
  EXPECT_EQ(upload(pc + "5 0 1 " + std::string(751, 'a')), (Texts{"9339:12 9370 " + pc + "5"}));
  // Exactly 750 bytes still fit: the limit is inclusive.
  EXPECT_EQ(upload(pc + "6 0 1 " + std::string(750, 'a')), (Texts{"9371:" + pc + "6"}));
  EXPECT_EQ(number("SELECT COUNT(*) FROM backup_catalog_uploads"), 0);
  // One line for the session's first refusal; both are counted.
  ASSERT_EQ(lines.lines.size(), 1U);
  EXPECT_TRUE(lines.lines[0].starts_with("KESTRUM_VWB_BACKUP_CATALOG_TOO_LARGE user=alice ip="));
  EXPECT_TRUE(lines.lines[0].ends_with(" pc=" + kPc + " size=751 room=750\n")) << lines.lines[0];
  EXPECT_EQ(state_.table.records.at(alice_).catalog_refusals, 2U);

  // Without a holder candidate the room is 0, yet a newer catalog may take the place of
  // the stored one up to its size.
  state_.table.device_index.clear();
  EXPECT_EQ(upload(pc + "7 0 1 " + std::string(750, 'b')), (Texts{"9371:" + pc + "7"}));
  EXPECT_EQ(upload(pc + "8 0 1 " + std::string(751, 'b')), (Texts{"9339:12 9370 " + pc + "8"}));
  EXPECT_EQ(number("SELECT revision FROM backup_catalogs"), 7);
}

TEST_F(VwbCatalogUploadTest, ALeavingSessionLeavesNoChunksBehind) {
  EXPECT_EQ(upload(kPc + " 1 0 2 first"), Texts{});
  EXPECT_EQ(number("SELECT COUNT(*) FROM backup_catalog_uploads"), 1);
  release_vwb_session(state_, call_, alice_);
  EXPECT_EQ(number("SELECT COUNT(*) FROM backup_catalog_uploads"), 0);
  EXPECT_TRUE(state_.catalog_uploads.empty());
  // Code 1 is the answer to a chunk that continues nothing. Had the first chunk survived the
  // leave, this one would have completed revision 1 and been answered with 9371.
  EXPECT_EQ(upload(kPc + " 1 1 2 second"), (Texts{"9339:1 9370 " + kPc + " 1"}));
}

} // namespace
} // namespace kestrum::testing::vwb_catalog_upload_test
