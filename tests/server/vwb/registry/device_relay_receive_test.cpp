// Device messages relayed from a linked server to the sessions here, and the answers that
// come back over the link.

#include "vwb/registry/device_relay_receive.hpp"

#include <cstdint>
#include <memory>
#include <map>
#include <optional>
#include <unordered_map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "protocol/extension/xkp_hash.hpp"
#include "server/support/captured_lines.hpp"
#include "server/vwb/directory_sources.hpp"
#include "server/vwb/recording_link_outbox.hpp"
#include "server/vwb/registry_files.hpp"
#include "vwb/records/ledger_tallies.hpp"
#include "vwb/registry/storage/server_participant.hpp"
#include "vwb/registry/storage/storage_area.hpp"
#include "vwb/link/link_message_codec.hpp"
#include "vwb/link/link_record_codec.hpp"
#include "vwb/link/relay_payloads.hpp"
#include "vwb/registry/link_messages.hpp"
#include "vwb/registry/session_delivery.hpp"
#include "support/xkp_root.hpp"
#include "protocol/frames/message_type.hpp"

namespace kestrum::testing::device_relay_receive_test {
namespace {

// Test sessions differ in the first id byte and in the generation; both are part of the handle
// that the maps below are keyed by.
SessionHandle handle_of(std::uint8_t id, std::uint64_t generation) {
  SessionHandle handle;
  handle.id.bytes[0] = id;
  handle.generation = generation;
  return handle;
}

// Bob (owner 2, PC dc..) with an older and a newer session offering storage and a newest
// one that offers none; registry seeded with alice and bob.
struct Bench {
  Bench() {
    testing::seed_two_owners(registry.raw());
    // Ample for the ten-byte fragments used here, so an answer goes out in one frame unless a test
    // lowers the budget.
    outbox->budget = 4000;
    call.now = 5000;
    call.settings.enabled = true;
    call.link_outbox = outbox;
    // Every session shares the content 77..
    sources.roots = ShareRootSet{.roots = {ShareRootSize{key32_of(0x77), 10}}, .holders = {}};
    call.sources = &sources;
    call.registry_path = VwbBackupDatabase::in_data_root(dir.path()).path();
    add_session(older, 1, true);
    add_session(newer, 2, true);
    add_session(browsing, 3, false);
  }
  // The generation is set in the record as well as in the handle; it is what makes one of bob's
  // sessions newer than another. The sender goes into the record and the receiver into receivers,
  // where it stays alive and can be drained to count deliveries.
  void add_session(const SessionHandle& handle, std::uint64_t generation, bool offers) {
    auto [sender, receiver] = make_session_outbox(io.get_executor(), 1'000'000);
    VwbSessionRecord record;
    record.owner = 2;
    record.device = key16_of(0xdc);
    record.generation = generation;
    record.outlet = sender;
    if (offers) {
      record.offered = 1000;
    }
    state.table.records.emplace(handle, record);
    receivers.emplace(handle, std::move(receiver));
  }
  // The payloads delivered to `handle` since the last look.
  std::size_t delivered(const SessionHandle& handle) {
    std::size_t count = 0;
    while (receivers.at(handle).try_recv()) {
      ++count;
    }
    return count;
  }
  // Everything enters through the general handler for link messages, as frames from a real link
  // would. Its result is ignored; tests look at the link outbox, the session queues and the tables
  // instead.
  void receive(std::int32_t link, std::uint16_t type, std::string payload) {
    const protocol::Frame frame{type, protocol::SharedBytes::freeze(std::move(payload))};
    (void)handle_vwb_link_message(state, call, link, frame);
  }
  // Taking the list empties it, so a check covers just the answers since the previous one. An
  // entry reads "<link> <type> <body>", for example "5 8047 <key> gone".
  std::vector<std::string> sent() { return std::exchange(outbox->sent, {}); }

  boost::asio::io_context io;
  testing::ScratchDir dir;
  // Initialisation follows the order of declaration, so dir has to stand before the registry
  // opened in it. Destruction runs the other way: the connection closes before the directory goes,
  // and the receivers are gone before io.
  VwbConnection registry = testing::opened_registry(dir.path());
  std::shared_ptr<RecordingLinkOutbox> outbox = std::make_shared<RecordingLinkOutbox>();
  SetSources sources;
  VwbRegistryContext call;
  VwbRegistryTables state;
  SessionHandle older = handle_of(1, 1);
  SessionHandle newer = handle_of(2, 2);
  SessionHandle browsing = handle_of(3, 3);
  std::unordered_map<SessionHandle, BudgetedReceiver, SessionHandleHash> receivers;
};

// The relay key in the envelope and the key inside the payload are given separately, so a test can
// make them disagree. The owner is named by user name and owner key together; the seeded registry
// has 0xab for alice and 0xba for bob.
std::string relay_pc(std::uint8_t key, std::uint16_t type, vwb_link::RelayRole role,
                     const std::string& owner, std::uint8_t owner_key, std::uint8_t pc,
                     std::string payload) {
  vwb_link::RelayPc pc_message;
  pc_message.relay_key = key16_of(key);
  pc_message.message_type = type;
  pc_message.role = role;
  pc_message.identity = VwbOwnerIdentity{owner, key32_of(owner_key)};
  pc_message.pc_id = key16_of(pc);
  pc_message.payload = std::move(payload);
  return encode_vwb_link_8046(vwb_link::RelayRequest(pc_message));
}

// The hex form of key16_of(0x41): messages carry this text, while the tables are looked up by the
// bytes.
const std::string kKey = repeated_hex("41", 16);

TEST(VwbDeviceRelay, ARelayedMessageReachesTheRightSessionOrIsAnsweredGone) {
  using vwb_link::RelayRole;
  const std::string hash = repeated_hex("77", 32);
  struct Case {
    const char* name;
    std::uint16_t type;
    RelayRole role;
    const char* owner;
    std::uint8_t owner_key;
    std::uint8_t pc;
    std::string payload;
    int target; // 0 none (gone), 2 the newer session, 3 the newest (not offering)
    bool expects_write;
  };
  // A bad byte count does not stop a 9342: "5x0" and 18446744073709551616, which is 2^64, are
  // still delivered, but the relay expects no write. A bad hash or a foreign key in the payload
  // ends in "gone" instead. The role picks the session: Fragment goes to the newest one that
  // offers storage, Holder to the newest one that shares the content, which here is the session
  // that offers nothing.
  const Case cases[] = {
      {"placement notice", 9342, RelayRole::Fragment, "bob", 0xba, 0xdc,
       kKey + " 3 500 " + hash, 2, true},
      {"byte count not a number", 9342, RelayRole::Fragment, "bob", 0xba, 0xdc,
       kKey + " 3 5x0 " + hash, 2, false},
      {"byte count beyond 64 bits", 9342, RelayRole::Fragment, "bob", 0xba, 0xdc,
       kKey + " 3 18446744073709551616 " + hash, 2, false},
      {"payload of another key", 9342, RelayRole::Fragment, "bob", 0xba, 0xdc,
       repeated_hex("42", 16) + " 3 500 " + hash, 0, false},
      {"no fragment hash", 9342, RelayRole::Fragment, "bob", 0xba, 0xdc, kKey + " 3 500", 0,
       false},
      {"upper-case hash", 9342, RelayRole::Fragment, "bob", 0xba, 0xdc,
       kKey + " 3 500 " + repeated_hex("AA", 32), 0, false},
      {"unknown owner", 9342, RelayRole::Fragment, "carol", 0xba, 0xdc,
       kKey + " 3 500 " + hash, 0, false},
      {"owner key of another", 9342, RelayRole::Fragment, "bob", 0xab, 0xdc,
       kKey + " 3 500 " + hash, 0, false},
      {"no session on that PC", 9342, RelayRole::Fragment, "alice", 0xab, 0xcd,
       kKey + " 3 500 " + hash, 0, false},
      {"provide notice to the device", 9362, RelayRole::Fragment, "bob", 0xba, 0xdc,
       kKey + " 1 " + hash + " 9", 2, false},
      {"provide notice to a sharing session", 9362, RelayRole::Holder, "bob", 0xba, 0xdc,
       kKey + " 1 " + hash + " 9", 3, false},
      {"content nobody shares", 9362, RelayRole::Holder, "bob", 0xba, 0xdc,
       kKey + " 1 " + repeated_hex("78", 32) + " 9", 0, false},
  };
  for (const Case& c : cases) {
    // A new bench for each case, since all of them use relay key 41 and a relay left over from one
    // would hide a missing one in the next.
    Bench bench;
    bench.receive(5, protocol::wire(protocol::MessageType::BackupLinkRelayRequest),
                  relay_pc(0x41, c.type, c.role, c.owner, c.owner_key, c.pc, c.payload));
    const auto relay = bench.state.relays.find(key16_of(0x41));
    if (c.target == 0) {
      EXPECT_EQ(bench.sent(), (std::vector<std::string>{"5 8047 " + kKey + " gone"})) << c.name;
      EXPECT_EQ(relay, bench.state.relays.end()) << c.name;
      EXPECT_EQ(bench.delivered(bench.newer) + bench.delivered(bench.browsing), 0u) << c.name;
      continue;
    }
    const SessionHandle& target = c.target == 2 ? bench.newer : bench.browsing;
    // Success is silent on the link: the other server hears something only when the notice cannot
    // be delivered or, later, when the device answers.
    EXPECT_TRUE(bench.sent().empty()) << c.name;
    EXPECT_EQ(bench.delivered(target), 1u) << c.name;
    EXPECT_EQ(bench.delivered(bench.older), 0u) << c.name;
    ASSERT_NE(relay, bench.state.relays.end()) << c.name;
    // The relay records where the answer has to go and who may give it; its time is call.now, 5000
    // in this bench.
    EXPECT_EQ(relay->second.link, 5) << c.name;
    EXPECT_EQ(relay->second.receiver, target) << c.name;
    EXPECT_EQ(relay->second.created_at, 5000) << c.name;
    EXPECT_EQ(relay->second.relayed, c.expects_write) << c.name;
    if (c.expects_write) {
      EXPECT_EQ(relay->second.expected_size, 500u);
      EXPECT_EQ(relay->second.fragment_hash, key32_of(0x77));
    }
  }
}

TEST(VwbDeviceRelay, ARefusedDeliveryIsLoggedAndAnsweredGoneAndARepeatReplacesTheRelay) {
  Bench bench;
  const std::string hash = repeated_hex("77", 32);
  const std::string message = relay_pc(0x41, 9342, vwb_link::RelayRole::Fragment, "bob", 0xba,
                                       0xdc, kKey + " 3 500 " + hash);
  bench.receive(5, protocol::wire(protocol::MessageType::BackupLinkRelayRequest), message);
  // The same key again from another link: delivered again, the relay now that link's.
  bench.receive(6, protocol::wire(protocol::MessageType::BackupLinkRelayRequest), message);
  EXPECT_EQ(bench.delivered(bench.newer), 2u);
  EXPECT_EQ(bench.state.relays.at(key16_of(0x41)).link, 6);
  EXPECT_TRUE(bench.sent().empty());

  // The newest serving session's queue is full: nothing is kept for it.
  BudgetedSender full(std::make_shared<OutboxQueue>(bench.io.get_executor(), 1),
                      std::make_shared<SessionOutboxBudget>(1'000'000));
  const protocol::Frame filler{9331, protocol::SharedBytes::copy_of("")};
  ASSERT_TRUE(send_frames_to_session(full, std::span(&filler, 1)));
  // Only the newer session is blocked; the older one still has space. The notice is answered
  // "gone" all the same, so delivery does not fall back to the next best session.
  bench.state.table.records.at(bench.newer).outlet = full;
  ::testing::internal::CaptureStderr();
  bench.receive(5, protocol::wire(protocol::MessageType::BackupLinkRelayRequest),
                relay_pc(0x43, 9342, vwb_link::RelayRole::Fragment, "bob", 0xba, 0xdc,
                         repeated_hex("43", 16) + " 3 500 " + hash));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("KESTRUM_VWB_BACKUP_DEGRADED stage=link-relay message_type=9342 "
                     "error_id=outlet-full"),
            std::string::npos)
      << err;
  EXPECT_EQ(bench.sent(),
            (std::vector<std::string>{"5 8047 " + repeated_hex("43", 16) + " gone"}));
  EXPECT_FALSE(bench.state.relays.contains(key16_of(0x43)));
}

TEST(VwbDeviceRelay, OnlyTheRelaysOwnLinkDropsItAndStorageRequestsAreEnded) {
  Bench bench;
  // Entered directly, with link 5 and the newer session as target, so that the cases do not depend
  // on a delivery having worked first.
  bench.state.relays[key16_of(0x41)] = VwbPendingRelay{5, bench.newer, true, 4000};
  struct Case {
    const char* name;
    std::int32_t link;
    std::string body;
    bool kept;
    std::vector<std::string> sent;
  };
  const std::string gone = "8047 " + kKey + " gone";
  // All rows share this one relay, so the row that really drops it has to come last. A drop gets
  // no answer, whether it applies or not. A data or get that cannot be served is answered "gone"
  // to the link that sent it, even link 6, and the relay stays.
  const Case cases[] = {
      {"drop from another link", 6, kKey + " drop", true, {}},
      {"drop of an unknown relay", 5, repeated_hex("42", 16) + " drop", true, {}},
      // No storage session of this server is installed: the relay's target cannot be it.
      {"data", 5, kKey + " data 0 abc", true, {"5 " + gone}},
      {"get", 5, kKey + " get " + repeated_hex("77", 32) + " 0 10", true, {"5 " + gone}},
      {"data from another link", 6, kKey + " data 0 abc", true, {"6 " + gone}},
      {"drop from its link", 5, kKey + " drop", false, {}},
  };
  for (const Case& c : cases) {
    bench.receive(c.link, protocol::wire(protocol::MessageType::BackupLinkRelayRequest), c.body);
    EXPECT_EQ(bench.state.relays.contains(key16_of(0x41)), c.kept) << c.name;
    EXPECT_EQ(bench.sent(), c.sent) << c.name;
  }
}

TEST(VwbDeviceRelay, AnswersFromALinkTouchOnlyWhatIsHeldBehindIt) {
  Bench bench;
  VwbPendingPlacement held;
  held.holder.kind = VwbHolderKind::LinkedDevice;
  held.holder.link = 5;
  held.state = 1;
  bench.state.placements[key16_of(0x51)] = held;
  bench.state.placements[key16_of(0x52)] = held;
  VwbPendingPlacement local;
  local.holder.kind = VwbHolderKind::Session;
  // The local placement carries link number 5 too, so a check of the number alone would take it
  // for one held behind that link; the holder's kind has to be looked at as well.
  local.holder.link = 5;
  local.state = 1;
  bench.state.placements[key16_of(0x53)] = local;
  const std::string k51 = repeated_hex("51", 16);
  const std::string root = repeated_hex("99", 32);
  struct Case {
    const char* name;
    std::int32_t link;
    std::string body;
    const char* line; // expected on stderr, or ""
  };
  // None of these rows may remove a placement or send anything. The message without a root is the
  // one that cannot be parsed and is logged; the others are well formed but do not match what is
  // held, and are ignored without a line.
  const Case cases[] = {
      {"gone from another link", 6, k51 + " gone", ""},
      {"gone of a local holder's placement", 5, repeated_hex("53", 16) + " gone", ""},
      {"confirmation without a root", 5, k51 + " 9344 " + k51,
       "KESTRUM_VWB_BACKUP_LINK_DISCARDED message_type=8047 error_id=malformed"},
      {"confirmation naming another placement", 5,
       k51 + " 9344 " + repeated_hex("52", 16) + " " + root, ""},
      {"confirmation from another link", 6, k51 + " 9344 " + k51 + " " + root, ""},
      {"storage data without a ticket", 5, k51 + " 9365 " + k51 + " 0 3 abc", ""},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    bench.receive(c.link, protocol::wire(protocol::MessageType::BackupLinkRelayReply), c.body);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (*c.line == '\0') {
      EXPECT_EQ(err, "") << c.name;
    } else {
      EXPECT_NE(err.find(c.line), std::string::npos) << c.name << ": " << err;
    }
    EXPECT_EQ(bench.state.placements.size(), 3u) << c.name;
    EXPECT_TRUE(bench.sent().empty()) << c.name;
  }
  // Now key and link both match. Placement 52 is held behind the same link and stays, because a
  // "gone" speaks for its own key and not for the whole link.
  bench.receive(5, protocol::wire(protocol::MessageType::BackupLinkRelayReply), k51 + " gone");
  EXPECT_FALSE(bench.state.placements.contains(key16_of(0x51)));
  EXPECT_TRUE(bench.state.placements.contains(key16_of(0x52)));
  EXPECT_TRUE(bench.state.placements.contains(key16_of(0x53)));
}

// The bench with this server's own storage in a folder of its own (1,000,000 bytes,
// clusters of 4096), its console joined as a device of the registry.
struct StorageBench : Bench {
  // Bench has already been built when this runs. The settings and the disk probe have to be in
  // place before the participant's step, which sets up the storage from them. The probe returns
  // fixed figures, so the sizes checked below do not depend on the disk of the machine.
  StorageBench() {
    call.settings.server_storage_enabled = true;
    call.settings.server_storage_bytes = 1'000'000;
    call.settings.server_storage_directory = storage.path().string();
    call.online_rate_days = [] { return 7U; };
    call.disk_probe = [](const std::filesystem::path&) -> std::expected<DiskSpace, std::error_code> {
      return DiskSpace{1ULL << 40, 4096};
    };
    install_console(state, console);
    run_server_participant(state, call);
    // Derived from the server key in the registry, so that notices carry the owner and PC under
    // which the console joined.
    identity = console_owner_identity(*vwb_records::server_key(registry));
  }
  // A relayed notice for the console's device.
  void notify(std::uint16_t type, const std::string& payload, std::int32_t link = 5) {
    vwb_link::RelayPc pc;
    pc.relay_key = key16_of(0x41);
    pc.message_type = type;
    pc.role = vwb_link::RelayRole::Fragment;
    pc.identity = VwbOwnerIdentity{identity.user_key, identity.owner_key};
    pc.pc_id = identity.pc_id;
    pc.payload = payload;
    receive(link, protocol::wire(protocol::MessageType::BackupLinkRelayRequest), encode_vwb_link_8046(vwb_link::RelayRequest(pc)));
  }
  void data(std::uint64_t offset, const std::string& bytes) {
    receive(5, protocol::wire(protocol::MessageType::BackupLinkRelayRequest), kKey + " data " + std::to_string(offset) + " " + bytes);
  }
  // The reserve file holds the unused part of the storage and shrinks by whole clusters: one small
  // fragment takes it from 1,000,000 to 995,904 bytes.
  [[nodiscard]] std::uintmax_t reserve() const {
    return std::filesystem::file_size(reserve_file_path(storage.path()));
  }
  // Puts a seed straight into the folder, bypassing the participant, so its used count does not
  // include it. The file is named after the root of its bytes. The stream is a temporary, so it is
  // closed by the end of the statement and the content can be read at once.
  void keep_seed(const std::string& bytes) const {
    std::ofstream(seed_file_path(storage.path(), *test_xkp::xkp_root_of(bytes)), std::ios::binary) << bytes;
  }

  testing::ScratchDir storage;
  SessionHandle console = handle_of(0xc0, 0);
  VwbConsoleIdentity identity;
};

const std::string kFragment = "0123456789";
// Notices and confirmations name a content by the root of its bytes in hex, so a changed byte
// gives another name.
std::string root_hex(const std::string& bytes) { return hex_encode(key_bytes(*test_xkp::xkp_root_of(bytes))); }

TEST(VwbDeviceRelay, APlacementRelayedToThisServersStorageIsWrittenAndConfirmed) {
  StorageBench bench;
  ASSERT_TRUE(bench.state.participant.ready);
  bench.notify(9342, kKey + " 3 10 " + root_hex(kFragment));
  ASSERT_TRUE(bench.sent().empty()) << "the storage takes the notice without an outlet";
  ASSERT_EQ(bench.state.relays.at(key16_of(0x41)).receiver, bench.console);

  // Six of the ten announced bytes: nothing is confirmed yet, the bytes sit in a part file, and a
  // full cluster of 4096 has already left the reserve.
  bench.data(0, "012345");
  EXPECT_TRUE(bench.sent().empty());
  EXPECT_TRUE(std::filesystem::exists(part_file_path(bench.storage.path(), key16_of(0x41))));
  EXPECT_EQ(bench.reserve(), 1'000'000U - 4096U);
  // Offset 6 continues the six bytes written, and 6 + 4 = 10 completes the fragment. The part then
  // becomes a seed, the confirmation goes out and the relay ends. Used space counts the cluster,
  // 4096, and not the ten bytes.
  bench.data(6, "6789");
  EXPECT_EQ(bench.sent(),
            (std::vector<std::string>{"5 8047 " + kKey + " 9344 " + kKey + " " + root_hex(kFragment)}));
  EXPECT_TRUE(std::filesystem::exists(seed_file_path(bench.storage.path(), *test_xkp::xkp_root_of(kFragment))));
  EXPECT_FALSE(bench.state.relays.contains(key16_of(0x41)));
  EXPECT_EQ(bench.state.participant.used, 4096U);

  // Bytes that hash to another root are confirmed with that root and not kept.
  bench.notify(9342, kKey + " 3 10 " + root_hex(kFragment));
  bench.data(0, "abcdefghij");
  EXPECT_EQ(bench.sent(),
            (std::vector<std::string>{"5 8047 " + kKey + " 9344 " + kKey + " " + root_hex("abcdefghij")}));
  EXPECT_FALSE(std::filesystem::exists(seed_file_path(bench.storage.path(), *test_xkp::xkp_root_of("abcdefghij"))));
  // The first fragment's cluster alone is missing; the one taken for the rejected bytes has been
  // returned.
  EXPECT_EQ(bench.reserve(), 1'000'000U - 4096U);
}

TEST(VwbDeviceRelay, AChunkThatDoesNotContinueTheStorageWriteEndsTheRelay) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::string>> chunks; // the last one is refused
  };
  // A chunk has to start exactly where the bytes received so far end, and must not pass the
  // announced ten. After "0123" that means offset 4: 0 repeats, 5 leaves a gap, and "456789A"
  // would reach 4 + 7 = 11.
  const Case cases[] = {
      {"a repeated chunk", {{0, "0123"}, {0, "0123"}}},
      {"a gap", {{0, "0123"}, {5, "56789"}}},
      {"a first chunk not at 0", {{3, "3456"}}},
      {"beyond the byte count", {{0, "0123"}, {4, "456789A"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorageBench bench;
    bench.notify(9342, kKey + " 3 10 " + root_hex(kFragment));
    testing::CapturedLines captured;
    for (const auto& [offset, bytes] : c.chunks) {
      bench.data(offset, bytes);
    }
    // One refused chunk ends the whole write: a single "gone", no log line, the part file removed
    // and the full 1,000,000 bytes back in reserve.
    EXPECT_EQ(bench.sent(), (std::vector<std::string>{"5 8047 " + kKey + " gone"}));
    EXPECT_TRUE(captured.lines.empty());
    EXPECT_FALSE(bench.state.relays.contains(key16_of(0x41)));
    EXPECT_FALSE(std::filesystem::exists(part_file_path(bench.storage.path(), key16_of(0x41))));
    EXPECT_EQ(bench.reserve(), 1'000'000U);
  }

  // Data for a relay of another device, a relay without a byte count, and a failing write.
  StorageBench bench;
  // "many" is not a byte count, so the relay is kept but expects no write. Data for it is answered
  // "gone" without ending it.
  bench.notify(9342, kKey + " 3 many " + root_hex(kFragment));
  bench.data(0, "0123");
  EXPECT_EQ(bench.sent(), (std::vector<std::string>{"5 8047 " + kKey + " gone"}));
  EXPECT_TRUE(bench.state.relays.contains(key16_of(0x41))) << "not a relay for a write";
  bench.notify(9342, kKey + " 3 10 " + root_hex(kFragment));
  // Without the reserve file there is no space to take for the write. Unlike a chunk at a wrong
  // offset, this failure lies with the storage here, and it is logged before the relay ends.
  std::filesystem::remove(reserve_file_path(bench.storage.path()));
  testing::CapturedLines captured;
  bench.data(0, "0123");
  EXPECT_EQ(captured.lines,
            (std::vector<std::string>{"KESTRUM_VWB_BACKUP_SERVER_STORAGE stage=relay-write error_id=area-full\n"}));
  EXPECT_EQ(bench.sent(), (std::vector<std::string>{"5 8047 " + kKey + " gone"}));
  EXPECT_FALSE(bench.state.relays.contains(key16_of(0x41)));
}

TEST(VwbDeviceRelay, AStorageReadIsAnsweredInPiecesOfTheLinkBudgetAndAFailedOneEndsTheRelay) {
  StorageBench bench;
  bench.keep_seed(kFragment);
  const std::string root = root_hex(kFragment);
  bench.notify(9362, kKey + " 1800 " + root + " 2 0 0 -");
  ASSERT_TRUE(bench.sent().empty());
  // The range runs from 2 up to but not including 7, so five bytes of "0123456789" come back:
  // "23456". The answer gives the offset within the requested range, the total of 5 and then the
  // bytes.
  const std::string get = kKey + " get " + root + " 2 7";
  bench.receive(5, protocol::wire(protocol::MessageType::BackupLinkRelayRequest), get);
  const std::string head = "5 8047 " + kKey + " 9365 " + kKey + " ";
  EXPECT_EQ(bench.sent(), (std::vector<std::string>{head + "0 5 23456"}));

  // Frames that hold less than the answer's own head still carry a byte each.
  bench.outbox->budget = 30;
  bench.receive(5, protocol::wire(protocol::MessageType::BackupLinkRelayRequest), get);
  EXPECT_EQ(bench.sent(), (std::vector<std::string>{head + "0 5 2", head + "1 5 3", head + "2 5 4",
                                                    head + "3 5 5", head + "4 5 6"}));
  bench.outbox->budget = 4000;

  // Another content than the notice named, or another link: gone, the relay stays.
  bench.receive(5, protocol::wire(protocol::MessageType::BackupLinkRelayRequest), kKey + " get " + repeated_hex("77", 32) + " 2 7");
  bench.receive(6, protocol::wire(protocol::MessageType::BackupLinkRelayRequest), get);
  EXPECT_EQ(bench.sent(), (std::vector<std::string>{"5 8047 " + kKey + " gone", "6 8047 " + kKey + " gone"}));
  ASSERT_TRUE(bench.state.relays.contains(key16_of(0x41)));

  // With the file gone the request itself is still valid but the read fails, and that does end the
  // relay, with one log line.
  std::filesystem::remove(seed_file_path(bench.storage.path(), *test_xkp::xkp_root_of(kFragment)));
  testing::CapturedLines captured;
  bench.receive(5, protocol::wire(protocol::MessageType::BackupLinkRelayRequest), get);
  EXPECT_EQ(captured.lines,
            (std::vector<std::string>{"KESTRUM_VWB_BACKUP_SERVER_STORAGE stage=relay-read error_id=directory-missing\n"}));
  EXPECT_EQ(bench.sent(), (std::vector<std::string>{"5 8047 " + kKey + " gone"}));
  EXPECT_FALSE(bench.state.relays.contains(key16_of(0x41)));
  EXPECT_TRUE(bench.state.participant.notices.empty()) << "a missing seed is no storage problem";
}

TEST(VwbDeviceRelay, StorageDataFromALinkReachesTheRequesterOfItsTicket) {
  Bench bench;
  VwbProvideTicket ticket;
  // The ticket says that the data comes from behind link 5 and belongs to the newer session. Data
  // is passed on when the relay key finds this ticket and the link agrees.
  ticket.behind_link = true;
  ticket.link = 5;
  ticket.requester = bench.newer;
  ticket.reach = 2;
  bench.state.tickets[key16_of(0x41)] = ticket;
  struct Case {
    const char* name;
    std::int32_t link;
    std::string payload;
    std::size_t delivered;
  };
  // The key appears twice in a message, once for the relay and once in the payload, and both have
  // to name the ticket. Data that fails this or comes over link 6 is dropped without a log line.
  const Case cases[] = {
      {"its ticket", 5, kKey + " 0 3 abc", 1},
      {"another link", 6, kKey + " 0 3 abc", 0},
      {"a payload of another key", 5, repeated_hex("42", 16) + " 0 3 abc", 0},
  };
  for (const Case& c : cases) {
    testing::CapturedLines captured;
    bench.receive(c.link, protocol::wire(protocol::MessageType::BackupLinkRelayReply), kKey + " 9365 " + c.payload);
    EXPECT_EQ(bench.delivered(bench.newer), c.delivered) << c.name;
    EXPECT_TRUE(captured.lines.empty()) << c.name;
  }
  // The requester has left while its ticket remains. Matching data now has nowhere to go and is
  // logged as outlet-full, but the ticket stays until its own link says "gone".
  bench.state.table.records.erase(bench.newer);
  {
    testing::CapturedLines captured;
    bench.receive(5, protocol::wire(protocol::MessageType::BackupLinkRelayReply), kKey + " 9365 " + kKey + " 0 3 abc");
    EXPECT_EQ(captured.lines, (std::vector<std::string>{"KESTRUM_VWB_BACKUP_DEGRADED stage=server-storage "
                                                        "message_type=9365 error_id=outlet-full\n"}));
  }
  EXPECT_TRUE(bench.state.tickets.contains(key16_of(0x41)));
  bench.receive(6, protocol::wire(protocol::MessageType::BackupLinkRelayReply), kKey + " gone");
  EXPECT_TRUE(bench.state.tickets.contains(key16_of(0x41)));
  bench.receive(5, protocol::wire(protocol::MessageType::BackupLinkRelayReply), kKey + " gone");
  EXPECT_FALSE(bench.state.tickets.contains(key16_of(0x41)));
  EXPECT_TRUE(bench.sent().empty());
}

TEST(VwbDeviceRelay, EveryLinkMessageLetsTheStorageTakeItsStepFirstUnlessTheFeatureIsOff) {
  Bench bench;
  testing::ScratchDir storage;
  bench.call.settings.server_storage_enabled = true;
  bench.call.settings.server_storage_bytes = 1'000'000;
  bench.call.settings.server_storage_directory = storage.path().string();
  bench.call.disk_probe = [](const std::filesystem::path&) -> std::expected<DiskSpace, std::error_code> {
    return DiskSpace{1ULL << 40, 4096};
  };
  const SessionHandle console = handle_of(0xc0, 0);
  // Installing the console does not yet give it a record or create the reserve file; both come
  // with the storage's step, which makes them good signs of whether it ran.
  install_console(bench.state, console);
  // With the feature off the step must not run, even though server storage is switched on in its
  // own setting.
  bench.call.settings.enabled = false;
  bench.receive(5, 8041, "4 -");
  EXPECT_FALSE(bench.state.table.records.contains(console));
  EXPECT_FALSE(std::filesystem::exists(reserve_file_path(storage.path())));
  bench.call.settings.enabled = true;
  // Not a backup link message: only the step runs.
  bench.receive(5, 8048, "x");
  EXPECT_TRUE(bench.state.table.records.contains(console));
  EXPECT_EQ(std::filesystem::file_size(reserve_file_path(storage.path())), 1'000'000U);
  EXPECT_TRUE(bench.sent().empty());
}

TEST(VwbDeviceRelay, ALostLinkAbortsTheStorageWritesOfItsRelays) {
  StorageBench bench;
  bench.notify(9342, kKey + " 3 10 " + root_hex(kFragment));
  // Four of ten bytes leave a write open, with its part file and its cluster taken from the
  // reserve.
  bench.data(0, "0123");
  ASSERT_TRUE(std::filesystem::exists(part_file_path(bench.storage.path(), key16_of(0x41))));
  // The list names the links that remain. The relay came over link 5, which is not in it, so the
  // relay goes together with its open write, and the cluster returns to the reserve.
  handle_vwb_link_lost(bench.state, bench.call, {6});
  EXPECT_FALSE(bench.state.relays.contains(key16_of(0x41)));
  EXPECT_TRUE(bench.state.participant.writes.empty());
  EXPECT_FALSE(std::filesystem::exists(part_file_path(bench.storage.path(), key16_of(0x41))));
  EXPECT_EQ(bench.reserve(), 1'000'000U);
}

} // namespace
} // namespace kestrum::testing::device_relay_receive_test
