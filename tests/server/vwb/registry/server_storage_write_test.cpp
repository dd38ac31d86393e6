// Server-storage uploads (9349) over a real registry file: chunks of a fragment held by
// the server's own storage participant are checked against the placement and written
// to the storage folder, the completing chunk records the fragment, and a holder behind
// a link gets the bytes as 8046 data pieces. Reads (9364) through a provide ticket answer
// the range from the kept seed file, or ask the linked server for it.

#include "vwb/registry/storage/server_storage_requests.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "protocol/frames/message_type.hpp"
#include "server/support/captured_lines.hpp"
#include "server/vwb/directory_sources.hpp"
#include "server/vwb/registry_files.hpp"
#include "server/vwb/reply_texts.hpp"
#include "vwb/registry/session_delivery.hpp"
#include "vwb/registry/storage/server_participant.hpp"
#include "vwb/registry/storage/storage_area.hpp"
#include "support/xkp_root.hpp"

namespace kestrum::testing::vwb_server_storage_write_test {
namespace {

namespace fs = std::filesystem;

// The tests put a placement or a provide ticket straight into state_, call the chunk or read
// handler with payload text, and compare the replies as "type:payload" strings.
// ServerStorageWriteTest prepares a registry file, a storage folder with a 1,000,000-byte limit,
// the console as the server's own participant, and alice's session. ServerStorageReadTest inherits
// all of this and adds a finished seed file with a ticket for it. Effects are checked in four
// places: the replies, the storage folder, state_, and the frames recorded for links or queued for
// alice. The participant has to run before place(), which looks up the console's owner and device
// rows in the registry.
const std::string kBytes = "0123456789";
const BackupKey16 kKey = key16_of(0xaa);
const std::string kKeyHex = testing::repeated_hex("aa", 16);

// Keeps what the registry sends to linked servers.
class RecordingOutbox final : public VwbLinkOutbox {
public:
  explicit RecordingOutbox(std::uint64_t budget) : budget_(budget) {}
  [[nodiscard]] bool has_links() const override { return true; }
  // Batches are dropped, so a test that looks at sent sees just the frames passed to send_one.
  void send_batch(std::uint64_t, std::uint64_t, std::vector<protocol::Frame>) override {}
  void send_one(std::uint64_t route, protocol::Frame frame) override {
    // Keeps a frame as "route/type:payload", for example "7/8046:" followed by the payload for
    // link 7.
    sent.push_back(std::to_string(route) + "/" + std::to_string(frame.message_type) + ":" +
                   std::string(frame.payload.view()));
  }
  [[nodiscard]] std::uint64_t payload_budget() const override { return budget_; }
  [[nodiscard]] bool link_call(std::uint64_t) const override { return true; }
  std::vector<std::string> sent;

private:
  std::uint64_t budget_;
};

class ServerStorageWriteTest : public ::testing::Test {
protected:
  ServerStorageWriteTest() {
    call_.settings.enabled = true;
    call_.settings.server_storage_enabled = true;
    call_.settings.server_storage_bytes = 1'000'000;
    call_.settings.server_storage_directory = storage_.path().string();
    call_.registry_path = seeded_.dir.path() / "vwb-backup.sqlite";
    call_.now = 100'000;
    call_.online_rate_days = [] { return 7U; };
    call_.link_outbox = outbox_;
    // A fixed probe keeps the tests independent of the real disk. The 4096 comes back in the
    // expectations: storing a 10-byte fragment moves the reserve and the used count by 4096 bytes,
    // not by 10.
    call_.disk_probe = [](const fs::path&) -> std::expected<DiskSpace, std::error_code> {
      return DiskSpace{1ULL << 40, 4096};
    };
    install_console(state_, kConsole);
    // Runs once the settings, the probe and the console are in place. Without the console's
    // registry rows, place() would have no owner or device to look up.
    run_server_participant(state_, call_);

    auto [sender, receiver] = make_session_outbox(io_.get_executor(), 1'000'000);
    // The receiving end is kept because messages for alice that are not replies, such as the 9345
    // notice, arrive there.
    receiver_.emplace(std::move(receiver));
    VwbSessionRecord& alice = state_.table.records[kAlice];
    alice.owner = 1;
    alice.device = key16_of(0xcd);
    alice.outlet = sender;
    // Large enough for a 10-byte read to go out as one piece; a read test lowers it to force a
    // split.
    alice.payload_budget = 65535;
  }

  // Alice's accepted placement of a 10-byte fragment on the console (kind 0) or on a
  // linked server's device (kind 1, link 7).
  void place(std::uint32_t kind = 0, std::uint8_t state = 1) {
    VwbPendingPlacement placement;
    placement.holder.kind = static_cast<VwbHolderKind>(kind);
    // Link 7 is set for kind 0 as well, so the kind alone decides whether the bytes go to the
    // folder or to the link.
    placement.holder.link = 7;
    placement.holder.session = kConsole;
    // The ids are looked up because the console's rows are written during set-up, not by this test
    // with known numbers.
    placement.holder.owner_id = testing::count_of(
        seeded_.registry.raw(), "SELECT id FROM backup_owners WHERE username_key LIKE '!console-%'");
    placement.holder.device_id = testing::count_of(
        seeded_.registry.raw(), "SELECT d.id FROM backup_devices d JOIN backup_owners o ON "
                                "o.id = d.owner_id WHERE o.username_key LIKE '!console-%'");
    placement.placer = kAlice;
    placement.placer_owner_id = 1;
    placement.placer_pc_id = key16_of(0xcd);
    placement.unit_key = key16_of(0x77);
    placement.unit_size = 10;
    placement.fragment_size = kBytes.size();
    placement.created_at = call_.now;
    placement.state = state;
    // The same root names the file in seed(), which is how a test finds the finished fragment.
    placement.merkle_root = *test_xkp::xkp_root_of(kBytes);
    placement.reach = 2;
    // Assigning by key replaces an earlier placement, so a test can call place() again to start
    // over.
    state_.placements[kKey] = placement;
  }
  std::vector<std::string> send(const std::string& payload, const SessionHandle& who) {
    VwbRequestContext request{state_, call_, who,
                              protocol::wire(protocol::MessageType::BackupStorageWrite)};
    auto outcome = handle_server_storage_write(request, payload);
    EXPECT_TRUE(outcome.has_value());
    // A failed call returns a marker instead of an empty list, because an empty list is what an
    // accepted chunk gives.
    return outcome ? testing::reply_texts(*outcome) : std::vector<std::string>{"<failed>"};
  }
  std::vector<std::string> send(const std::string& payload) { return send(payload, kAlice); }
  // Builds "key index count bytes", with the index counted from 0: chunk(1, 2, "6789") is the
  // second and last of two chunks.
  std::string chunk(int index, int count, std::string_view bytes) {
    return kKeyHex + " " + std::to_string(index) + " " + std::to_string(count) + " " + std::string(bytes);
  }
  // The finished file is named by the root of its content, while the part file is named by the
  // placement key.
  fs::path seed() const { return seed_file_path(storage_.path(), *test_xkp::xkp_root_of(kBytes)); }

  const SessionHandle kConsole = session_of(0xc0);
  const SessionHandle kAlice = session_of(1);
  testing::SeededRegistry seeded_;
  testing::ScratchDir storage_;
  std::shared_ptr<RecordingOutbox> outbox_ = std::make_shared<RecordingOutbox>(1000);
  VwbRegistryContext call_;
  VwbRegistryTables state_;
  boost::asio::io_context io_;
  std::optional<BudgetedReceiver> receiver_;
};

using Texts = std::vector<std::string>;

TEST_F(ServerStorageWriteTest, ChunksThatCompleteTheFragmentKeepItAndRecordThePlacement) {
  place();
  EXPECT_EQ(send(chunk(0, 2, "012345")), Texts{});
  EXPECT_TRUE(fs::exists(part_file_path(storage_.path(), kKey)));
  // The room is taken at the first chunk, not at completion: the reserve file shrinks from
  // 1,000,000 to 995,904 bytes although only 6 bytes have arrived.
  EXPECT_EQ(fs::file_size(reserve_file_path(storage_.path())), 1'000'000U - 4096U);
  // 6 + 4 bytes reach the fragment size of 10 with the last index, which completes the fragment.
  EXPECT_EQ(send(chunk(1, 2, "6789")), Texts{});
  EXPECT_TRUE(fs::exists(seed()));
  EXPECT_FALSE(fs::exists(part_file_path(storage_.path(), kKey)));
  EXPECT_FALSE(state_.placements.contains(kKey));
  // The confirmation goes through alice's outbox, so the reply to the completing chunk itself is
  // empty.
  EXPECT_EQ(testing::outbox_texts(*receiver_), (Texts{"9345:" + kKeyHex + " 0"}));
  EXPECT_EQ(testing::count_of(seeded_.registry.raw(),
                              "SELECT COUNT(*) FROM backup_fragments WHERE size_bytes = 10"),
            1);
  EXPECT_EQ(state_.participant.used, 4096U);
}

TEST_F(ServerStorageWriteTest, RefusedChunksAnswerTheirCodeAndDropThePlacementOrNot) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks; // all but the last are accepted silently
    std::string reply;
    // Only a chunk from a session that did not place the fragment leaves the placement alone;
    // otherwise any other session could end alice's upload.
    bool placement_stays;
    std::uint8_t state = 1;
    std::optional<SessionHandle> sender = std::nullopt;
  };
  const std::string k = kKeyHex;
  const Case cases[] = {
      {"a last chunk short of the size", {chunk(0, 2, "012345"), chunk(1, 2, "678")}, "1 9349 " + k, false},
      {"a repeated chunk", {chunk(0, 3, "0123"), chunk(0, 3, "0123")}, "1 9349 " + k, false},
      {"another count", {chunk(0, 3, "0123"), chunk(1, 2, "456789")}, "1 9349 " + k, false},
      {"beyond the size", {chunk(0, 1, "0123456789A")}, "1 9349 " + k, false},
      {"count 0", {k + " 0 0 x"}, "1 9349 " + k, false},
      {"index equal to the count", {k + " 1 1 x"}, "1 9349 " + k, false},
      {"no bytes", {k + " 0 1 "}, "1 9349 " + k, false},
      {"not accepted yet", {chunk(0, 1, kBytes)}, "1 9349 " + k, false, 0},
      {"another session's placement", {chunk(0, 1, kBytes)}, "9 9349 " + k, true, 1, session_of(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_.placements.clear();
    // Progress is stored apart from the placements. Left over from the case before, it would make
    // a first chunk look repeated or carry a different count.
    state_.participant.write_progress.clear();
    // Session 2 needs an owner, or it would be refused with code 2 before its right to the
    // placement matters.
    state_.table.records[session_of(2)].owner = 2;
    place(0, c.state);
    const SessionHandle who = c.sender.value_or(kAlice);
    for (std::size_t i = 0; i + 1 < c.chunks.size(); ++i) {
      EXPECT_EQ(send(c.chunks[i], who), Texts{});
    }
    // The refusal holds the code, the refused message type and the key. In the first case 6 + 3
    // bytes make 9, one short of 10, so the last chunk gets code 1.
    EXPECT_EQ(send(c.chunks.back(), who), (Texts{"9339:" + c.reply}));
    EXPECT_EQ(state_.placements.contains(kKey), c.placement_stays);
    // Several cases have an accepted first chunk, so a write was under way when the placement was
    // dropped. After this call neither its part file nor its share of the reserve may remain.
    drop_stale_relay_writes(state_);
    EXPECT_FALSE(fs::exists(part_file_path(storage_.path(), kKey)));
    EXPECT_EQ(fs::file_size(reserve_file_path(storage_.path())), 1'000'000U) << "reserve restored";
  }
  // The last case left alice's accepted placement in place, so the missing owner is the only
  // reason for code 2.
  state_.table.records[kAlice].owner.reset();
  EXPECT_EQ(send(chunk(0, 1, kBytes)), (Texts{"9339:2 9349 " + k}));
}

TEST_F(ServerStorageWriteTest, AFailedStorageWriteAnswers22AndIsNoticed) {
  place();
  // Without the reserve file the write has no room to take from, which gives a storage failure on
  // an otherwise valid chunk.
  fs::remove(reserve_file_path(storage_.path()));
  testing::CapturedLines captured;
  EXPECT_EQ(send(chunk(0, 1, kBytes)), (Texts{"9339:22 9349 " + kKeyHex}));
  EXPECT_EQ(captured.lines,
            (Texts{"KESTRUM_VWB_BACKUP_SERVER_STORAGE stage=write error_id=area-full\n"}));
  EXPECT_FALSE(state_.placements.contains(kKey));
  EXPECT_TRUE(state_.participant.notices.empty()) << "area-full is no storage problem";
}

TEST_F(ServerStorageWriteTest, AHolderBehindALinkGetsDataPiecesWithinTheLinkBudget) {
  // A budget of 63 leaves 4 data bytes a piece, since 59 are held back for the text before the
  // data.
  outbox_ = std::make_shared<RecordingOutbox>(59 + 4);
  // The context got the first outbox in the constructor, so replacing the member alone would leave
  // the handler on the old one.
  call_.link_outbox = outbox_;
  place(1);
  EXPECT_EQ(send(chunk(0, 2, "012345")), Texts{});
  EXPECT_EQ(send(chunk(1, 2, "6789")), Texts{});
  const std::string head = "7/8046:" + kKeyHex + " data ";
  // Offsets count through the whole fragment: the 6-byte chunk gives pieces at 0 and 4, and the
  // next chunk starts at 6. Pieces are not joined across chunks, so "45" goes out short.
  EXPECT_EQ(outbox_->sent, (Texts{head + "0 0123", head + "4 45", head + "6 6789"}));

  // With 59 there is no room for even one data byte. With 0, an unchecked unsigned subtraction of
  // the 59 would wrap to a huge piece size.
  for (const std::uint64_t budget : {59, 0}) {
    SCOPED_TRACE(budget);
    outbox_ = std::make_shared<RecordingOutbox>(budget);
    call_.link_outbox = outbox_;
    state_.participant.write_progress.clear();
    place(1);
    EXPECT_EQ(send(chunk(0, 1, kBytes)), (Texts{"9339:22 9349 " + kKeyHex}));
    EXPECT_TRUE(outbox_->sent.empty());
    // The holder's server had accepted the placement, so the failure queues a withdrawal with the
    // key and link 7.
    EXPECT_EQ(state_.withdrawn_placements, (std::vector<VwbLinkNotice>{{kKey, 7}}));
    state_.withdrawn_placements.clear();
  }
}

// A provide ticket of alice's for the 10-byte fragment kept by this server's storage.
class ServerStorageReadTest : public ServerStorageWriteTest {
protected:
  ServerStorageReadTest() {
    // The base constructor has already run, so the storage folder is set up. Writing the seed
    // directly spares these tests an upload.
    std::ofstream(seed(), std::ios::binary) << kBytes;
    VwbProvideTicket& ticket = state_.tickets[kTicket];
    ticket.provider = kConsole;
    ticket.requester = kAlice;
    ticket.owner_id = 1;
    // The upper bound for a read's end: "0 10" is allowed and "0 11" is not.
    ticket.offered_size = kBytes.size();
    ticket.content = *test_xkp::xkp_root_of(kBytes);
    ticket.issued_at = call_.now;
    ticket.reach = 2;
  }
  std::vector<std::string> read(const std::string& range, const SessionHandle& who) {
    VwbRequestContext request{state_, call_, who,
                              protocol::wire(protocol::MessageType::BackupStorageRead)};
    // The range is passed on as raw text so that malformed ranges reach the handler's own parsing.
    auto outcome = handle_server_storage_read(request, kTicketHex + " " + range);
    EXPECT_TRUE(outcome.has_value());
    return outcome ? testing::reply_texts(*outcome) : std::vector<std::string>{"<failed>"};
  }
  std::vector<std::string> read(const std::string& range) { return read(range, kAlice); }

  const BackupKey16 kTicket = key16_of(0xbb);
  const std::string kTicketHex = testing::repeated_hex("bb", 16);
};

TEST_F(ServerStorageReadTest, AReadIsAnsweredWithTheRangeInPiecesOfTheSessionBudget) {
  // The end is exclusive, so "2 7" covers 5 bytes. The reply gives the offset within the range,
  // here 0, then the length of the range and the data.
  EXPECT_EQ(read("2 7"), (Texts{"9365:" + kTicketHex + " 0 5 23456"}));
  EXPECT_EQ(state_.tickets.at(kTicket).state, 1);
  // Header estimate for 10 bytes: 32 + 2 x 2 digits + 3 = 39; 43 leaves 4 bytes a piece.
  state_.table.records[kAlice].payload_budget = 43;
  // Each piece repeats the full length of 10, and the offsets 0, 4 and 8 let the requester put the
  // pieces together; the last one holds the remaining 2 bytes.
  EXPECT_EQ(read("0 10"), (Texts{"9365:" + kTicketHex + " 0 10 0123", "9365:" + kTicketHex + " 4 10 4567",
                                 "9365:" + kTicketHex + " 8 10 89"}));
}

TEST_F(ServerStorageReadTest, RefusedReadsAnswerTheirCode) {
  state_.table.records[session_of(2)].owner = 2;
  struct Case {
    const char* name;
    std::string range;
    std::string reply;
    SessionHandle who;
    std::uint8_t reach = 2;
  };
  const std::string k = kTicketHex;
  const Case cases[] = {
      {"start equal to end", "4 4", "1 9364 " + k, kAlice},
      {"start after end", "5 4", "1 9364 " + k, kAlice},
      {"past the offered size", "0 11", "1 9364 " + k, kAlice},
      {"two fields", "4", "1 9364 " + k, kAlice},
      {"four fields", "0 4 5", "1 9364 " + k, kAlice},
      {"a signed offset", "+0 4", "1 9364 " + k, kAlice},
      {"another session's ticket", "0 4", "9 9364 " + k, session_of(2)},
      {"a ticket of a device with an address", "0 4", "9 9364 " + k, kAlice, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_.tickets.at(kTicket).reach = c.reach;
    EXPECT_EQ(read(c.range, c.who), (Texts{"9339:" + c.reply}));
    // A refused read must not mark the ticket as read, because that mark exempts it from expiry.
    EXPECT_EQ(state_.tickets.at(kTicket).state, 0);
  }
  // The last case set the reach to 0, which would itself give code 9 in the checks below.
  state_.tickets.at(kTicket).reach = 2;
  // Built by hand because read() puts kTicketHex in front of every range.
  VwbRequestContext request{state_, call_, kAlice,
                            protocol::wire(protocol::MessageType::BackupStorageRead)};
  auto unknown = handle_server_storage_read(request, testing::repeated_hex("bc", 16) + " 0 4");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(testing::reply_texts(*unknown), (Texts{"9339:9 9364 " + testing::repeated_hex("bc", 16)}));
  state_.table.records[kAlice].owner.reset();
  EXPECT_EQ(read("0 4"), (Texts{"9339:2 9364 " + k}));
}

TEST_F(ServerStorageReadTest, AnUnreadTicketExpiresAfterHalfAnHourAReadOneDoesNot) {
  const std::int64_t issued = call_.now;
  call_.now = issued + 1799;
  EXPECT_EQ(read("0 1"), (Texts{"9365:" + kTicketHex + " 0 1 0"}));
  // The read at 1799 seconds set the state to 1, so the ticket still works long after the
  // 1800-second limit.
  call_.now = issued + 5000;
  EXPECT_EQ(read("9 10"), (Texts{"9365:" + kTicketHex + " 0 1 9"}));

  // Puts the ticket back to unread; at exactly 1800 seconds it is then refused, and the refusal
  // also removes it.
  state_.tickets.at(kTicket).state = 0;
  call_.now = issued + 1800;
  EXPECT_EQ(read("0 1"), (Texts{"9339:9 9364 " + kTicketHex}));
  EXPECT_FALSE(state_.tickets.contains(kTicket));
}

TEST_F(ServerStorageReadTest, AFailedReadAnswers22AndAMissingSeedIsNoStorageProblem) {
  fs::remove(seed());
  {
    testing::CapturedLines captured;
    EXPECT_EQ(read("0 4"), (Texts{"9339:22 9364 " + kTicketHex}));
    EXPECT_EQ(captured.lines,
              (Texts{"KESTRUM_VWB_BACKUP_SERVER_STORAGE stage=read error_id=directory-missing\n"}));
  }
  EXPECT_TRUE(state_.participant.notices.empty());
  EXPECT_EQ(participant_status_cell(state_).error_id, std::nullopt);
  // A seed shorter than the offered size: short-file, no problem either.
  std::ofstream(seed(), std::ios::binary) << "0123";
  testing::CapturedLines captured;
  // The file has 4 of the 10 bytes asked for. The reply is a refusal alone, with no piece for the
  // part that could be read.
  EXPECT_EQ(read("0 10"), (Texts{"9339:22 9364 " + kTicketHex}));
  EXPECT_EQ(captured.lines, (Texts{"KESTRUM_VWB_BACKUP_SERVER_STORAGE stage=read error_id=short-file\n"}));
}

TEST_F(ServerStorageReadTest, AProviderBehindALinkIsAskedForTheRange) {
  VwbProvideTicket& ticket = state_.tickets.at(kTicket);
  ticket.behind_link = true;
  ticket.link = 7;
  EXPECT_EQ(read("2 7"), Texts{});
  // The linked server is asked by content root and gets the range unchanged. The seed also exists
  // in the local folder here, so behind_link alone sends the request over the link.
  EXPECT_EQ(outbox_->sent, (Texts{"7/8046:" + kTicketHex + " get " +
                                  hex_encode(key_bytes(*test_xkp::xkp_root_of(kBytes))) + " 2 7"}));
  // Asking the link already counts as a read, before any bytes have come back.
  EXPECT_EQ(ticket.state, 1);
  call_.link_outbox.reset();
  EXPECT_EQ(read("2 7"), (Texts{"9339:22 9364 " + kTicketHex}));
}

} // namespace
} // namespace kestrum::testing::vwb_server_storage_write_test
