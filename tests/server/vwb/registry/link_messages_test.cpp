// Backup messages from linked servers: two registries in one process, the records of one
// dumped into the other through the link codec; device announcements; link loss.

#include "vwb/registry/link_messages.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frames/message_type.hpp"
#include "server/vwb/directory_sources.hpp"
#include "server/vwb/registry_files.hpp"
#include "vwb/link/link_dump_cursor.hpp"
#include "vwb/link/link_message_codec.hpp"
#include "vwb/link/link_record_codec.hpp"
#include "vwb/registry/link_announcements.hpp"

namespace kestrum::testing::link_messages_test {
namespace {

// What a registry sends: batches as "<type> <payload>" lines, single frames with their
// route first.
class FakeLinkOutbox final : public VwbLinkOutbox {
public:
  [[nodiscard]] bool has_links() const override { return true; }
  // The two numbers ahead of the frames are not recorded, so a test on `batched` shows what was
  // sent but not to whom.
  void send_batch(std::uint64_t, std::uint64_t, std::vector<protocol::Frame> frames) override {
    for (const protocol::Frame& frame : frames) {
      batched.push_back(std::to_string(frame.message_type) + " " +
                        std::string(frame.payload.view()));
    }
  }
  void send_one(std::uint64_t route, protocol::Frame frame) override {
    single.push_back(std::to_string(route) + " " + std::to_string(frame.message_type) + " " +
                     std::string(frame.payload.view()));
  }
  [[nodiscard]] std::uint64_t payload_budget() const override { return 4000; }
  [[nodiscard]] bool link_call(std::uint64_t) const override { return false; }
  std::vector<std::string> batched;
  std::vector<std::string> single;
};

// One server of a test, with its own directory, registry file, tables and outbox, so that two of
// them can stand for two linked servers. The handlers reach the registry through
// call.registry_path, while the tests seed and read it through the `registry` connection.
struct Side {
  explicit Side(bool seeded) {
    if (seeded) {
      testing::seed_two_owners(registry.raw());
    }
    call.now = 5000;
    call.settings.enabled = true;
    call.link_outbox = outbox;
    call.registry_path = VwbBackupDatabase::in_data_root(dir.path()).path();
    // Draws count up from 1 and go on across calls, wrapping from 255 to 0, so runs repeat exactly
    // and successive short keys differ. The lambda holds `this`, so a Side must stay where it was
    // built.
    call.random = [this](std::span<std::uint8_t> bytes) {
      for (std::uint8_t& byte : bytes) {
        byte = ++draws;
      }
      return true;
    };
  }
  // Delivers one body as if it had arrived on `link` and returns the handler's answer, which the
  // tests read as whether something changed.
  bool receive(std::int32_t link, std::uint16_t type, std::string payload) {
    const protocol::Frame frame{type, protocol::SharedBytes::freeze(std::move(payload))};
    return handle_vwb_link_message(state, call, link, frame);
  }

  // The directory must be declared before the connection: members are built in order, and the
  // registry is opened inside it. On the way out the connection is closed before the directory
  // goes.
  testing::ScratchDir dir;
  VwbConnection registry = testing::opened_registry(dir.path());
  std::shared_ptr<FakeLinkOutbox> outbox = std::make_shared<FakeLinkOutbox>();
  VwbRegistryContext call;
  VwbRegistryTables state;
  std::uint8_t draws = 0;
};

// Walks the registry with a cursor until the reader answers with an empty record. A read error is
// noted as a test failure and also ends the loop, which would otherwise have no way out.
std::vector<protocol::Frame> dump_frames(VwbConnection& registry) {
  std::vector<protocol::Frame> frames;
  VwbLinkDumpCursor cursor;
  for (;;) {
    auto next = vwb_records::next_link_dump_record(registry, cursor);
    EXPECT_TRUE(next.has_value());
    if (!next || !*next) {
      return frames;
    }
    // One record can take several frames when its text is longer than the budget, so the frames
    // are collected one by one and their order is kept.
    for (protocol::Frame& frame : vwb_record_link_frames(**next, 4000)) {
      frames.push_back(std::move(frame));
    }
  }
}

// Folds owners, devices, objects, fragments and share holders into one sorted string. Row ids are
// left out, since two registries may number the same rows differently, and the sorting makes the
// order of insertion irrelevant.
constexpr const char* kRows =
    "SELECT group_concat(r, ';') FROM (SELECT username_key || ' ' || hex(owner_key) AS r FROM "
    "backup_owners UNION ALL SELECT hex(pc_id) || ' ' || provided_bytes FROM backup_devices "
    "UNION ALL SELECT hex(object_key) FROM backup_objects UNION ALL SELECT fragment_index || ' "
    "' || hex(merkle_root) FROM backup_fragments UNION ALL SELECT hex(share_hash) FROM "
    "backup_share_holders ORDER BY 1)";

TEST(VwbLinkMessages, ARegistryDumpedIntoAnEmptyOneGivesTheSameRowsAndIsNotSentOnAgain) {
  Side north(true);
  Side south(false);
  const std::vector<protocol::Frame> frames = dump_frames(north.registry);
  // Guards the comparison below: with an empty dump, the replay and the check for repeated records
  // would prove nothing.
  ASSERT_GT(frames.size(), 5u);
  bool any = false;
  for (const protocol::Frame& frame : frames) {
    // The handler stands before `any` on purpose. The other way round, the first true answer would
    // short-circuit the expression and the remaining frames would not be merged.
    any = handle_vwb_link_message(south.state, south.call, 7, frame) || any;
  }
  EXPECT_TRUE(any);
  EXPECT_EQ(text_of(south.registry.raw(), kRows), text_of(north.registry.raw(), kRows));
  // A merge writes rows as received: nothing of it goes on to other links but the ledger
  // this server adopted (the peer has owners, this server none).
  ASSERT_EQ(south.outbox->batched.size(), 1u) << ::testing::PrintToString(south.outbox->batched);
  EXPECT_TRUE(south.outbox->batched[0].starts_with("8042 ledger - ")) << south.outbox->batched[0];
  EXPECT_TRUE(south.state.links.ledger_joined);

  // The same records again change nothing.
  for (const protocol::Frame& frame : frames) {
    // Only records other than the ledger are replayed here, as the claim is about rows. Six is the
    // length of the word "ledger" at the start of the payload.
    if (frame.message_type != protocol::wire(protocol::MessageType::BackupLinkRecord) ||
        frame.payload.view().substr(0, 6) == "ledger") {
      continue;
    }
    EXPECT_FALSE(handle_vwb_link_message(south.state, south.call, 7, frame))
        << frame.payload.view();
  }

  // A deletion from the peer removes the row.
  std::string key = "bob ";
  // The owner key is 32 bytes of 0xba, hence 64 hex digits. The deletion names the owner by name
  // and key, not by a row id, which would mean nothing on another server.
  for (int i = 0; i < 32; ++i) {
    key += "ba";
  }
  EXPECT_TRUE(south.receive(7, protocol::wire(protocol::MessageType::BackupLinkDeletion),
                            "owner 9999999999999 " + key));
  EXPECT_EQ(count_of(south.registry.raw(), "SELECT count(*) FROM backup_owners WHERE "
                                           "username_key = 'bob'"),
            0);
}

// Only a peer's ledger this server took counts as joining it: one it kept its own against
// leaves it free to take a peer's ledger once it has no owners of its own.
TEST(VwbLinkMessages, OnlyAnAdoptedLedgerJoinsThePeers) {
  Side south(false);
  // A single owner is enough for this server to count as having owners of its own, which is what
  // makes it keep its ledger in the first half.
  testing::seed_owner(south.registry.raw(), 1, "alice", "ab");
  const std::string own_key =
      text_of(south.registry.raw(), "SELECT hex(ledger_key) FROM backup_ledger");
  // SQLite's hex() writes capital letters, so the 16 bytes of 0xff sent below read back as 32
  // times 'F'.
  const std::string larger_key(32, 'F');
  // If the server's own key were already the largest one, keeping it and adopting the peer's would
  // look the same.
  ASSERT_NE(own_key, larger_key);
  // Sends the same ledger at both calls and reads the stored key back, so the only difference
  // between the two results is whether this server has owners. The owner count of 3 makes the
  // sender a peer with owners.
  const auto send_larger_ledger = [&] {
    vwb_link::Ledger ledger;
    ledger.ledger_key.fill(0xff);
    ledger.mark_key.fill(0x11);
    ledger.owner_count = 3;
    for (const protocol::Frame& frame : vwb_record_link_frames(VwbLinkRecord{ledger}, 4000)) {
      (void)handle_vwb_link_message(south.state, south.call, 7, frame);
    }
    return text_of(south.registry.raw(), "SELECT hex(ledger_key) FROM backup_ledger");
  };
  // With owners of its own, a larger key is not taken.
  EXPECT_EQ(send_larger_ledger(), own_key);
  EXPECT_FALSE(south.state.links.ledger_joined);
  // Without them, a peer with owners is followed whatever its key.
  run_sql(south.registry.raw(), "DELETE FROM backup_owners");
  EXPECT_EQ(send_larger_ledger(), larger_key);
  EXPECT_TRUE(south.state.links.ledger_joined);
}

TEST(VwbLinkMessages, MalformedBodiesAreDiscardedWithoutEffect) {
  Side south(true);
  const std::string before = text_of(south.registry.raw(), kRows);
  struct Case {
    std::uint16_t type;
    const char* body;
  };
  const Case cases[] = {
      {protocol::wire(protocol::MessageType::BackupLinkRecord), "owner x"},
      {protocol::wire(protocol::MessageType::BackupLinkRecord), ""},
      {protocol::wire(protocol::MessageType::BackupLinkDeletion), "owner"},
      {protocol::wire(protocol::MessageType::BackupLinkCount), "+12"},
      {protocol::wire(protocol::MessageType::BackupLinkCount), "1 2"},
      {protocol::wire(protocol::MessageType::BackupLinkAnnouncement), "pc in"},
      {protocol::wire(protocol::MessageType::BackupLinkRelayReply), "zz gone"},
  };
  // A refused body must show in three ways: the answer is false, stderr names the message type
  // with error_id=malformed, and the rows compared at the end are untouched.
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(south.receive(3, c.type, c.body)) << c.type << " " << c.body;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("KESTRUM_VWB_BACKUP_LINK_DISCARDED message_type=" +
                       std::to_string(c.type) + " error_id=malformed"),
              std::string::npos)
        << c.body << ": " << err;
  }
  ::testing::internal::CaptureStderr();
  // A count of "12" is well formed and also answers false, because it changes no rows. The silence
  // on stderr is what tells it from the refused "+12" and "1 2".
  EXPECT_FALSE(south.receive(3, protocol::wire(protocol::MessageType::BackupLinkCount), "12"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(text_of(south.registry.raw(), kRows), before);

  // With the feature off nothing is read at all.
  south.call.settings.enabled = false;
  ::testing::internal::CaptureStderr();
  // The same body as in the first case, which was reported there. Silence now shows that the
  // feature switch is tested before the body is parsed.
  EXPECT_FALSE(
      south.receive(3, protocol::wire(protocol::MessageType::BackupLinkRecord), "owner x"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A 12-byte catalog of alice's PC cd.. in three chunks.
std::vector<std::string> three_chunks(std::uint64_t revision) {
  const std::string body = "catalog-body";
  const VwbOwnerIdentity alice{"alice", key32_of(0xab)};
  // Tries growing budgets and takes the first that splits the body into exactly three, so the test
  // need not know how many bytes the header of a chunk takes.
  for (std::uint64_t max = 1; max < 400; ++max) {
    auto lines = chunk_vwb_link_records(revision, alice, key16_of(0xcd), body, max);
    if (lines.size() == 3) {
      return lines;
    }
  }
  // The empty result makes the caller's size check stop the test before it indexes into the
  // chunks.
  ADD_FAILURE() << "no budget gives three chunks";
  return {};
}

TEST(VwbLinkMessages, CatalogChunksAssembleInSequencePerLink) {
  Side south(true);
  const auto chunks = three_chunks(4);
  ASSERT_EQ(chunks.size(), 3u);
  const char* catalogs = "SELECT count(*) FROM backup_catalogs";
  const char* uploads = "SELECT count(*) FROM backup_catalog_uploads";

  // Chunk 1 first: no upload starts.
  ::testing::internal::CaptureStderr();
  // An upload can begin only with chunk 0. A later chunk without one is reported as malformed and
  // leaves no assembly state behind.
  EXPECT_FALSE(
      south.receive(1, protocol::wire(protocol::MessageType::BackupLinkRecord), chunks[1]));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("message_type=8042 error_id=malformed"),
            std::string::npos);
  EXPECT_TRUE(south.state.links.catalogs.empty());

  // 0 then 2: abandoned at 2, its stored chunk deleted.
  EXPECT_FALSE(
      south.receive(1, protocol::wire(protocol::MessageType::BackupLinkRecord), chunks[0]));
  // An upload in progress lives in two places, a row in backup_catalog_uploads and an entry in
  // links.catalogs. The checks below look at both, since clearing just one would leave the other
  // stale.
  EXPECT_EQ(count_of(south.registry.raw(), uploads), 1);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(
      south.receive(1, protocol::wire(protocol::MessageType::BackupLinkRecord), chunks[2]));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(south.registry.raw(), uploads), 0);
  EXPECT_TRUE(south.state.links.catalogs.empty());

  // The same upload from two links, interleaved: each assembles on its own.
  for (const std::string& chunk : chunks) {
    // Each chunk answers false, even the last one, which completes the catalog. The result
    // therefore cannot be used to learn that a catalog was stored.
    EXPECT_FALSE(south.receive(1, protocol::wire(protocol::MessageType::BackupLinkRecord), chunk));
    EXPECT_FALSE(south.receive(2, protocol::wire(protocol::MessageType::BackupLinkRecord), chunk));
  }
  // Link 1 completes the catalog first and link 2 then completes the same revision. One row with
  // the whole body remains, and neither upload leaves a chunk behind.
  EXPECT_EQ(text_of(south.registry.raw(), "SELECT revision || ' ' || body FROM backup_catalogs"),
            "4 catalog-body");
  EXPECT_EQ(count_of(south.registry.raw(), catalogs), 1);
  EXPECT_EQ(count_of(south.registry.raw(), uploads), 0);
  EXPECT_TRUE(south.state.links.catalogs.empty());

  // A link lost mid-upload takes its stored chunks.
  const auto newer = three_chunks(5);
  EXPECT_FALSE(south.receive(3, protocol::wire(protocol::MessageType::BackupLinkRecord), newer[0]));
  EXPECT_EQ(count_of(south.registry.raw(), uploads), 1);
  // The list names the links that are still up, not the lost ones. Link 3 is absent from it, so
  // its unfinished upload is deleted.
  handle_vwb_link_lost(south.state, south.call, {1, 2});
  EXPECT_EQ(count_of(south.registry.raw(), uploads), 0);
  EXPECT_TRUE(south.state.links.catalogs.empty());
}

// The bodies come from the real encoder, so these tests follow the wire format by themselves. One
// device fits easily into 4000 bytes, and at(0) throws if the encoder gives no line at all.
std::string pc_in(std::uint8_t pc, bool flag, std::uint32_t ipv4) {
  const vwb_link::PcAnnouncement in =
      vwb_link::PcIn{{"alice", key32_of(0xab)}, key16_of(pc), flag, ipv4, 6699, std::nullopt};
  return encode_vwb_link_8045(in, 4000).at(0);
}
std::string roots(std::uint8_t pc, std::uint8_t root) {
  const vwb_link::PcAnnouncement message =
      vwb_link::Roots{{"alice", key32_of(0xab)}, key16_of(pc), {key32_of(root)}};
  return encode_vwb_link_8045(message, 4000).at(0);
}
std::string pc_out(std::uint8_t pc) {
  const vwb_link::PcAnnouncement out = vwb_link::PcOut{{"alice", key32_of(0xab)}, key16_of(pc)};
  return encode_vwb_link_8045(out, 4000).at(0);
}

TEST(VwbLinkMessages, AnnouncedDevicesFollowTheLinkThatAnnouncedThemLast) {
  Side south(true);
  // The key holds the owner and the device but no link, so a device announced over two links has
  // one entry, and the entry records which link it belongs to.
  const VwbLinkedDeviceKey device{"alice", key32_of(0xab), key16_of(1)};
  struct Step {
    const char* name;
    std::int32_t link;
    std::string body;
    bool changed;
  };
  const Step steps[] = {
      {"new device", 1, pc_in(1, true, 100), true},
      {"same values", 1, pc_in(1, true, 100), false},
      {"roots from its link", 1, roots(1, 0x21), true},
      {"the same root", 1, roots(1, 0x21), false},
      {"roots from another link", 2, roots(1, 0x22), false},
      {"pc out from another link", 2, pc_out(1), false},
      {"another address", 1, pc_in(1, true, 200), true},
      {"moved to link 2", 2, pc_in(1, false, 200), true},
      {"pc out from the old link", 1, pc_out(1), false},
  };
  // The steps build on each other. Link 1 owns the device at first, so roots and a "pc out" from
  // link 2 change nothing. After link 2 sends "pc in" the roles are swapped, and the "pc out" from
  // link 1 is the one ignored.
  for (const Step& step : steps) {
    EXPECT_EQ(south.receive(step.link,
                            protocol::wire(protocol::MessageType::BackupLinkAnnouncement),
                            step.body),
              step.changed)
        << step.name;
  }
  ASSERT_TRUE(south.state.links.devices.contains(device));
  const VwbLinkedDevice& moved = south.state.links.devices.at(device);
  EXPECT_EQ(moved.link, 2);
  EXPECT_FALSE(moved.flag);
  EXPECT_TRUE(moved.roots.empty()) << "a move starts with no roots";
  // Link 2 now owns the entry, so the same kind of message that was ignored from link 1 removes
  // the device.
  EXPECT_TRUE(
      south.receive(2, protocol::wire(protocol::MessageType::BackupLinkAnnouncement), pc_out(1)));
  EXPECT_TRUE(south.state.links.devices.empty());
}

TEST(VwbLinkMessages, ALostLinkTakesItsDevicesPlacementsAndRelays) {
  Side south(true);
  ASSERT_TRUE(south.receive(1, protocol::wire(protocol::MessageType::BackupLinkAnnouncement),
                            pc_in(1, true, 1)));
  ASSERT_TRUE(south.receive(2, protocol::wire(protocol::MessageType::BackupLinkAnnouncement),
                            pc_in(2, true, 1)));
  // Alice's stored device, online through link 2.
  ASSERT_TRUE(south.receive(2, protocol::wire(protocol::MessageType::BackupLinkAnnouncement),
                            pc_in(0xcd, true, 1)));
  // Starts the device online at a rate of 0.5, last updated at 4000. With the clock at 5000, the
  // loss has to account for 1000 units of online time, which lifts the rate above 0.5.
  testing::run_sql(south.registry.raw(),
                   "UPDATE backup_devices SET rate_online = 1, online_rate = 0.5, "
                   "rate_updated_at = 4000 WHERE id = 1");
  VwbPendingPlacement held;
  held.holder.kind = VwbHolderKind::LinkedDevice;
  held.holder.link = 2;
  held.state = 1;
  // The map stores a copy, so changing `held` afterwards for the second placement leaves this one
  // on link 2.
  south.state.placements[key16_of(0x51)] = held;
  held.holder.link = 1;
  south.state.placements[key16_of(0x52)] = held;
  // The first value of a relay is its link: 61.. waits on link 2 and goes with it, 62.. waits on
  // link 1 and stays until that is lost too.
  south.state.relays[key16_of(0x61)] = VwbPendingRelay{2, {}, false, 0};
  south.state.relays[key16_of(0x62)] = VwbPendingRelay{1, {}, false, 0};
  VwbProvideTicket provided;
  provided.behind_link = true;
  provided.link = 2;
  // Three tickets cover the rule: 71.. is behind link 2 and goes, 72.. is behind link 1 and stays
  // for now, and 73.. carries link number 2 but is not behind a link, so the number must be
  // ignored.
  south.state.tickets[key16_of(0x71)] = provided;
  provided.link = 1;
  south.state.tickets[key16_of(0x72)] = provided;
  provided.behind_link = false; // a local provider: no link of its own
  provided.link = 2;
  south.state.tickets[key16_of(0x73)] = provided;

  // Owners connected: alice's linked devices count, through the known owner row.
  EXPECT_EQ(vwb_connected_owner_ids(south.state, south.registry), (std::set<std::int64_t>{1}));

  // Only link 1 is still up, so everything tied to link 2 has to go: two of the three devices,
  // placement 51.., relay 61.. and ticket 71...
  handle_vwb_link_lost(south.state, south.call, {1});
  EXPECT_EQ(south.state.links.devices.size(), 1u);
  EXPECT_EQ(south.state.placements.count(key16_of(0x51)), 0u);
  EXPECT_EQ(south.state.placements.count(key16_of(0x52)), 1u);
  EXPECT_EQ(south.state.relays.count(key16_of(0x61)), 0u);
  EXPECT_EQ(south.state.tickets.count(key16_of(0x71)), 0u);
  EXPECT_EQ(south.state.tickets.size(), 2u);
  // Offline as of the loss, its rate brought up to then as if online until the loss.
  EXPECT_EQ(text_of(south.registry.raw(), "SELECT rate_online || ' ' || rate_updated_at || ' ' "
                                          "|| (online_rate > 0.5) FROM backup_devices WHERE id = 1"),
            "0 5000 1");
  // The lost placement is the only thing that causes a message, a "drop" under its own key
  // addressed to link 2, where its holder was. The relay and the ticket are forgotten silently.
  EXPECT_EQ(south.outbox->single,
            (std::vector<std::string>{"2 8046 51515151515151515151515151515151 drop"}));

  // An empty list means that no link is left, so the device, placement and relay of link 1 go as
  // well.
  handle_vwb_link_lost(south.state, south.call, {});
  EXPECT_TRUE(south.state.links.devices.empty());
  EXPECT_TRUE(south.state.placements.empty());
  EXPECT_TRUE(south.state.relays.empty());
  EXPECT_EQ(south.state.tickets.size(), 1u) << "the local provider's ticket stays";
  EXPECT_TRUE(vwb_connected_owner_ids(south.state, south.registry).empty());
}

// Addresses and share roots as a test sets them.
class FixedSources final : public VwbRegistrySources {
public:
  // The address is the same for each user and session. Its 7 and 6699 are the values looked for at
  // the end of the "pc in" lines below.
  [[nodiscard]] std::optional<UserAddress> address(std::string_view,
                                                   const SessionHandle&) const override {
    UserAddress answer;
    answer.ipv4 = 7;
    answer.data_port = 6699;
    return answer;
  }
  [[nodiscard]] std::expected<ShareRootSet, std::string>
  share_roots(std::span<const SessionHandle>, std::span<const SessionHandle>) const override {
    ++root_reads;
    // Lets a test switch the directory failure on halfway, after successful reads with the same
    // object.
    if (fail_roots) {
      return std::unexpected(std::string("no directory"));
    }
    ShareRootSet set;
    set.roots.push_back(ShareRootSize{key32_of(0x77), 10});
    return set;
  }
  [[nodiscard]] std::expected<std::map<std::string, double>, std::string>
  user_online_rates(std::span<const std::string>, std::int64_t) const override {
    return std::map<std::string, double>{};
  }
  mutable int root_reads = 0;
  bool fail_roots = false;
};

TEST(VwbLinkAnnouncements, ChangedDevicesAreAnnouncedOnceAndGoneOnesLeave) {
  Side north(true);
  FixedSources sources;
  north.call.sources = &sources;
  const SessionHandle older = session_of(1);
  const SessionHandle newer = session_of(2);
  // Both sessions are on one device of one owner, so a single announcement covers them. While
  // device_index has no entry, the newer session is the one recorded with it.
  for (const SessionHandle& session : {older, newer}) {
    VwbSessionRecord record;
    record.owner = 1;
    record.device = key16_of(0xcd);
    record.username = "alice";
    record.generation = session.generation;
    north.state.table.records.emplace(session, record);
  }
  // In this mode the messages go to the outbox and the returned list is empty; passing true turns
  // this round.
  EXPECT_TRUE(vwb_link_announcements(north.state, north.call, false).empty());
  ASSERT_EQ(north.outbox->batched.size(), 2u) << "pc in, then the roots of a new device";
  EXPECT_TRUE(north.outbox->batched[0].starts_with("8045 pc in alice ")) << north.outbox->batched[0];
  // The tail reads flag 0, address 7, data port 6699 and a dash for the value that is not set. The
  // flag is 0 because device_index does not name a session for the device yet.
  EXPECT_TRUE(north.outbox->batched[0].ends_with(" 0 7 6699 -")) << north.outbox->batched[0];
  EXPECT_TRUE(north.outbox->batched[1].starts_with("8045 roots alice "));
  EXPECT_EQ(north.state.links.announced.at({1, key16_of(0xcd)}).session, newer);

  north.outbox->batched.clear();
  EXPECT_TRUE(vwb_link_announcements(north.state, north.call, false).empty());
  EXPECT_TRUE(north.outbox->batched.empty()) << "nothing changed";

  // The device index names the older session: announced again, serving, without roots.
  north.state.table.device_index[{1, key16_of(0xcd)}] = older;
  (void)vwb_link_announcements(north.state, north.call, false);
  // One message and not two: the flag went from 0 to 1, which repeats the "pc in", but the device
  // is no longer new and its roots are not sent again.
  ASSERT_EQ(north.outbox->batched.size(), 1u);
  EXPECT_TRUE(north.outbox->batched[0].ends_with(" 1 7 6699 -")) << north.outbox->batched[0];

  // A refreshed session's device is announced again at the next pass.
  north.outbox->batched.clear();
  // Set by hand, the mark forces an announcement although no value differs. The pass must clear
  // it, or the device would be announced at every pass.
  north.state.links.announced.at({1, key16_of(0xcd)}).attention = true;
  (void)vwb_link_announcements(north.state, north.call, false);
  EXPECT_EQ(north.outbox->batched.size(), 1u);
  EXPECT_FALSE(north.state.links.announced.at({1, key16_of(0xcd)}).attention);

  // Full mode returns every device with its roots and sends nothing; a failing roots
  // read leaves the roots out.
  north.outbox->batched.clear();
  // The two messages are "pc in" and the roots. With the roots read failing, the "pc in" remains
  // and the count falls to 1, so a directory failure does not hide the device.
  EXPECT_EQ(vwb_link_announcements(north.state, north.call, true).size(), 2u);
  sources.fail_roots = true;
  EXPECT_EQ(vwb_link_announcements(north.state, north.call, true).size(), 1u);
  EXPECT_TRUE(north.outbox->batched.empty());

  // Both sessions gone: "pc out".
  north.state.table.records.clear();
  // The index entry has to go with the records, as it still names the older session.
  north.state.table.device_index.clear();
  (void)vwb_link_announcements(north.state, north.call, false);
  ASSERT_EQ(north.outbox->batched.size(), 1u);
  EXPECT_TRUE(north.outbox->batched[0].starts_with("8045 pc out alice "));
  EXPECT_TRUE(north.state.links.announced.empty());
}

// Share roots per session (by the first byte of its id); a session not listed fails.
class RootsBySession final : public VwbRegistrySources {
public:
  [[nodiscard]] std::optional<UserAddress> address(std::string_view, const SessionHandle&) const override {
    return std::nullopt;
  }
  [[nodiscard]] std::expected<ShareRootSet, std::string>
  share_roots(std::span<const SessionHandle> owners, std::span<const SessionHandle>) const override {
    // Only the first session asked about decides the answer, and front() needs a span that is not
    // empty. The expectations below therefore rest on the sessions being asked about one at a
    // time.
    const auto found = roots.find(owners.front().id.bytes[0]);
    if (found == roots.end()) {
      return std::unexpected(std::string("no directory"));
    }
    ShareRootSet set;
    for (const std::uint8_t root : found->second) {
      // The size of 10 agrees with size_bytes of the object that is received below.
      set.roots.push_back(ShareRootSize{key32_of(root), 10});
    }
    return set;
  }
  [[nodiscard]] std::expected<std::map<std::string, double>, std::string>
  user_online_rates(std::span<const std::string>, std::int64_t) const override {
    return std::map<std::string, double>{};
  }
  std::map<std::uint8_t, std::vector<std::uint8_t>> roots;
};

TEST(VwbLinkMessages, ALinkedSharedObjectFindsItsHoldersHereAndAFragmentStartsItsHoldersProofs) {
  Side south(true);
  RootsBySession sources;
  south.call.sources = &sources;
  // Bob's device dc.. shares 77..; alice's session on cd.. shares something else, her
  // other one cannot be asked.
  const SessionHandle bob = session_of(1);
  const SessionHandle alice = session_of(2);
  const SessionHandle failing = session_of(3);
  // The second value is the owner id. Two sessions belong to alice on the same device, one
  // answering and one failing, while bob has one session on dc...
  const std::pair<SessionHandle, std::int64_t> sessions[] = {{bob, 2}, {alice, 1}, {failing, 1}};
  for (const auto& [session, owner] : sessions) {
    VwbSessionRecord record;
    record.owner = owner;
    record.device = owner == 2 ? key16_of(0xdc) : key16_of(0xcd);
    south.state.table.records.emplace(session, record);
  }
  south.state.table.device_index[{2, key16_of(0xdc)}] = bob;
  // The map keys are the first bytes of the session ids: 1 is bob with the matching root, 2 is
  // alice with another root. Session 3 is left out, which makes its lookup fail.
  sources.roots = {{1, {0x77}}, {2, {0x78}}};

  // The object belongs to alice, but its share hash 77.. is a root of bob's. A holder is looked
  // for among the sessions of this server whoever owns the object.
  vwb_link::Object object;
  object.sync_revision = 50;
  object.identity = {"alice", key32_of(0xab)};
  object.object_key = key16_of(0x42);
  object.share_hash = key32_of(0x77);
  object.pc_id = key16_of(0xcd);
  object.size_bytes = 10;
  object.required_count = 1;
  object.created_at = 4000;
  ::testing::internal::CaptureStderr();
  for (const protocol::Frame& frame : vwb_record_link_frames(VwbLinkRecord(object), 4000)) {
    EXPECT_TRUE(handle_vwb_link_message(south.state, south.call, 7, frame));
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The failing session costs one line and nothing more: bob is still found as a holder, as the
  // next checks show.
  EXPECT_NE(err.find("KESTRUM_VWB_BACKUP_DEGRADED stage=link-holders error_id=directory error=no directory"),
            std::string::npos)
      << err;
  EXPECT_EQ(text_of(south.registry.raw(), "SELECT group_concat(lower(hex(pc_id)), ' ') FROM backup_share_holders "
                                          "WHERE share_hash = x'" + testing::repeated_hex("77", 32) + "'"),
            testing::repeated_hex("dc", 16));
  // The holding must stand both in the table and in the session record, since the holder checks
  // start from the roots in the record.
  EXPECT_EQ(south.state.table.records.at(bob).holder_roots, (std::set<BackupKey32>{key32_of(0x77)}));
  EXPECT_TRUE(south.state.table.records.at(alice).holder_roots.empty());

  // A fragment recorded on bob's device, which has no proof due: its proofs start.
  vwb_link::Fragment fragment;
  // The fragment is part of object ef.., which this test does not insert, so it relies on the
  // seeded rows. Its holder is bob's device, not a device of the object's owner.
  fragment.sync_revision = 51;
  fragment.identity = {"alice", key32_of(0xab)};
  fragment.object_key = key16_of(0xef);
  fragment.fragment_index = 4;
  fragment.holder = {"bob", key32_of(0xba)};
  fragment.pc_id = key16_of(0xdc);
  fragment.size_bytes = 100;
  fragment.merkle_root = key32_of(0x55);
  fragment.created_at = 4000;
  // Shows that no proof is due beforehand, so a time found later was set by the fragment. Indexing
  // also creates bob's entry if there was none.
  ASSERT_FALSE(south.state.table.challenges[bob].next_due);
  for (const protocol::Frame& frame : vwb_record_link_frames(VwbLinkRecord(fragment), 4000)) {
    EXPECT_TRUE(handle_vwb_link_message(south.state, south.call, 7, frame));
  }
  ASSERT_TRUE(south.state.table.challenges[bob].next_due);
  // The first proof is not due at once. With the clock at 5000 the time must be 5030 or later;
  // only this lower bound is fixed here.
  EXPECT_GE(*south.state.table.challenges[bob].next_due, south.call.now + 30);
  // One already due keeps its time.
  south.state.table.challenges[bob].next_due = 9999;
  // A new index and a new root make this another fragment, so the handler has a row to add and
  // reports a change. Sending the first one again would not test the rule about the time.
  fragment.fragment_index = 5;
  fragment.merkle_root = key32_of(0x56);
  for (const protocol::Frame& frame : vwb_record_link_frames(VwbLinkRecord(fragment), 4000)) {
    EXPECT_TRUE(handle_vwb_link_message(south.state, south.call, 7, frame));
  }
  EXPECT_EQ(south.state.table.challenges[bob].next_due, 9999);
}

TEST(VwbLinkAnnouncements, ANewLinkGetsOurDevicesThenTheLearntOnesInTheirAnnouncersName) {
  Side south(true);
  FixedSources sources;
  south.call.sources = &sources;
  SessionHandle session;
  session.generation = 1;
  VwbSessionRecord record;
  record.owner = 1;
  record.device = key16_of(0xcd);
  record.username = "alice";
  south.state.table.records.emplace(session, record);
  // The device learnt from link 3 comes with a root and the one from link 4 without, so the list
  // below shows both forms.
  ASSERT_TRUE(south.receive(3, protocol::wire(protocol::MessageType::BackupLinkAnnouncement),
                            pc_in(1, true, 100)));
  ASSERT_TRUE(south.receive(3, protocol::wire(protocol::MessageType::BackupLinkAnnouncement),
                            roots(1, 0x21)));
  ASSERT_TRUE(south.receive(4, protocol::wire(protocol::MessageType::BackupLinkAnnouncement),
                            pc_in(2, false, 100)));

  using From = VwbLinkAnnouncement::From;
  std::vector<std::string> items;
  for (const VwbLinkAnnouncement& item : vwb_announce_to_link(south.state, south.call)) {
    const std::string payload(item.frame.payload.view());
    // Searching from position 3 skips the space inside "pc in" and stops at the one after it, at
    // 5. In "roots alice" the first space is at 5 too, so both kinds of message are cut to their
    // name.
    items.push_back((item.from == From::ThisServer ? std::string("here") : std::to_string(item.announcer)) +
                    " " + payload.substr(0, payload.find(' ', 3)));
  }
  // Order matters: this server's own device comes before the learnt ones, and each "pc in" before
  // its roots, since roots for a device the receiver does not know yet would have nothing to
  // attach to. The device from link 4 has no roots and gets no second message.
  EXPECT_EQ(items, (std::vector<std::string>{"here pc in", "here roots", "3 pc in", "3 roots", "4 pc in"}));

  south.call.settings.enabled = false;
  EXPECT_TRUE(vwb_announce_to_link(south.state, south.call).empty());
}

} // namespace
} // namespace kestrum::testing::link_messages_test
