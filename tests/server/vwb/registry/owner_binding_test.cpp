// Sessions bound to owners over a real registry file: the owner refresh a bound 9330 and
// a leave run, the status reports, the holder candidates and the storage allowance.

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "protocol/frames/message_type.hpp"
#include "server/support/captured_lines.hpp"
#include "server/vwb/directory_sources.hpp"
#include "server/vwb/recording_link_outbox.hpp"
#include "server/vwb/registry/registry_call.hpp"
#include "server/vwb/registry/seeded_registry_test.hpp"
#include "server/vwb/registry_files.hpp"
#include "server/vwb/reply_texts.hpp"
#include "vwb/records/ledger_tallies.hpp"
#include "vwb/registry/device_allowance.hpp"
#include "vwb/registry/holder_candidates.hpp"
#include "vwb/registry/inventory_request.hpp"
#include "vwb/registry/owner_refresh.hpp"
#include "vwb/registry/placement_acceptance.hpp"
#include "vwb/registry/placement_confirmation.hpp"
#include "vwb/registry/placement_request.hpp"
#include "vwb/registry/session_delivery.hpp"
#include "vwb/registry/session_leave.hpp"
#include "vwb/registry/status_reports.hpp"

namespace kestrum::testing::vwb_owner_binding_test {
namespace {

// Calls the registry handlers directly on a seeded registry file, an in-memory session table and
// scripted sources for addresses, share roots and online rates. A test binds its sessions by hand,
// runs a handler, and looks where the result can land: in the reply texts, in another session's
// outbox, in rows read back by SQL or in the table's indexes. Order matters along the placement
// path, where an offer is made, accepted by its placer and then confirmed by its holder, each step
// needing the state the one before left. A few plain tests check the pure arithmetic without a
// registry.
std::vector<std::string> texts(const VwbRequestOutcome& outcome) {
  return testing::reply_texts(outcome);
}

// Payloads and replies spell keys as hex text, while the tables use the binary form: kAlicePc is
// key16_of(0xcd) written out, kBobPc is key16_of(0xdc). kRoot is the root of the one seeded
// fragment.
const std::string kAlicePc = repeated_hex("cd", 16);
const std::string kBobPc = repeated_hex("dc", 16);
const std::string kRoot = repeated_hex("99", 32);

class VwbOwnerBindingTest : public SeededRegistryTest {
protected:
  // The fixed random source is enough for tests that draw no placement keys; the placement test
  // puts in one that changes with each draw.
  VwbOwnerBindingTest() : SeededRegistryTest(100'000) {
    call_.sources = &sources_;
    call_.random = testing::random_bytes_of(7);
  }

  // A session bound to `owner` as an owner proof leaves it.
  VwbSessionRecord& bind(const SessionHandle& session, std::int64_t owner, std::string user_key) {
    // An existing record is reused, so binding a session again keeps its device and outlet.
    VwbSessionRecord& record = state_.table.records[session];
    record.owner = owner;
    record.user_key = std::move(user_key);
    // Copied from the record, because the parameter has just been moved from.
    record.username = record.user_key;
    record.generation = session.generation;
    record.flag = 1;
    // Bounds the push frames: at 2,048 bytes one frame carries up to 31 roots.
    record.payload_budget = 2048;
    return record;
  }

  // The payload is the device key in hex and the bytes the device offers. The result is returned
  // unchecked, since one test needs the failure itself.
  VwbHandlerResult inventory(const SessionHandle& session, const std::string& payload) {
    VwbRequestContext request{state_, call_, session,
                              protocol::wire(protocol::MessageType::BackupInventoryRequest)};
    return handle_inventory_request(request, payload);
  }

  // The texts of the answer to `who`'s placed notice (9344).
  std::vector<std::string> placed(const SessionHandle& who, const std::string& payload) {
    VwbRequestContext request{state_, call_, who,
                              protocol::wire(protocol::MessageType::BackupPlaced)};
    const auto answered = handle_placed(request, payload);
    // A refusal is an ordinary 9339 reply; an error here means the handler itself failed. Without
    // this check the empty list returned below would pass for a silent success.
    EXPECT_TRUE(answered.has_value()) << payload;
    return answered ? texts(*answered) : std::vector<std::string>{};
  }

  std::string sql(std::string_view query) { return text_of(seeded_.registry.raw(), query); }

  SetSources sources_;
};

TEST_F(VwbOwnerBindingTest, ABoundInventoryRequestServesTheDeviceWithStatusAndPush) {
  const SessionHandle bob = session_of(2);
  bind(bob, 2, "bob");

  const auto first = inventory(bob, kBobPc + " 5000");
  ASSERT_TRUE(first.has_value()) << error_text(first.error());
  // The report starts with the registry's own ledger key, so the expected text takes it from the
  // file.
  const std::string ledger = sql("SELECT lower(hex(ledger_key)) FROM backup_ledger");
  // Device 2 holds alice's 100-byte fragment; bob has no units and no holder candidates.
  EXPECT_EQ(texts(*first), (std::vector<std::string>{"9331:" + ledger + " 100 0 0 0 0 0 0 0 0 90 85",
                                                     "9352:part " + kRoot, "9352:end 1"}));
  EXPECT_EQ(number("SELECT provided_bytes FROM backup_devices WHERE id = 2"), 5000);
  EXPECT_EQ(number("SELECT rate_online FROM backup_devices WHERE id = 2"), 1);
  EXPECT_EQ(number("SELECT last_seen_at FROM backup_owners WHERE id = 2"), call_.now);
  // The refresh has to leave file and memory in step: the owner is online, and the device index
  // leads from owner and device key to this session.
  EXPECT_EQ(state_.table.online_owners, (std::set<std::int64_t>{2}));
  EXPECT_EQ(state_.table.device_index.at({2, key16_of(0xdc)}), bob);
  EXPECT_TRUE(state_.table.holder_presence.contains({2, key16_of(0xdc)}));
  // A rate of 0 gives the shortest proof interval.
  EXPECT_EQ(state_.table.challenges.at(bob).next_due, call_.now + 30);

  // Serving unchanged: the offer is updated, no second push.
  call_.now += 10;
  // The clock has moved by 10, so a last_seen_at written again would differ from the first one.
  const auto again = inventory(bob, kBobPc + " 6000");
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->replies.size(), 1U);
  EXPECT_EQ(again->replies[0].message_type,
            protocol::wire(protocol::MessageType::BackupStatusReport));
  EXPECT_EQ(number("SELECT provided_bytes FROM backup_devices WHERE id = 2"), 6000);
  EXPECT_EQ(number("SELECT last_seen_at FROM backup_owners WHERE id = 2"), call_.now - 10)
      << "the owner was online already";
}

TEST_F(VwbOwnerBindingTest, LeavingMarksTheOwnerOfflineAndAnOpenChallengeCountsThreeTimes) {
  const SessionHandle bob = session_of(2);
  // Each round binds and announces the device again, because the leave before it took both out of
  // the table.
  for (int round = 1; round <= 3; ++round) {
    bind(bob, 2, "bob");
    ASSERT_TRUE(inventory(bob, kBobPc + " 5000").has_value());
    // Set by hand in place of a proof round, so that the session leaves with a question still
    // open.
    state_.table.challenges.at(bob).pending = VwbProofChallenge{1, key32_of(0x99), 100, 2, 0};
    // Moves the clock between arrival and leave, so the times checked below can only be those of
    // the leave.
    call_.now += 100;
    leave_session(state_, call_, bob, true);
    EXPECT_EQ(number("SELECT unanswered_disconnects FROM backup_fragments WHERE id = 1"), round);
    // COALESCE shows the unset time as -1. Rounds 1 and 2 just raise the count; the third marks
    // the fragment absent at the time of that leave.
    EXPECT_EQ(number("SELECT COALESCE(absent_at, -1) FROM backup_fragments WHERE id = 1"),
              round == 3 ? call_.now : -1)
        << "round " << round;
  }
  EXPECT_EQ(number("SELECT last_seen_at FROM backup_owners WHERE id = 2"), call_.now);
  EXPECT_EQ(number("SELECT rate_online FROM backup_devices WHERE id = 2"), 0);
  // The leave has to clear every index that names the session, or the device would still look
  // reachable.
  EXPECT_TRUE(state_.table.online_owners.empty());
  EXPECT_TRUE(state_.table.device_index.empty());
  EXPECT_TRUE(state_.table.challenges.empty());

  // Nothing changed since: a refresh writes nothing.
  const std::string before = sql("SELECT group_concat(sync_revision) FROM backup_devices");
  call_.now += 500;
  // Owner 2 is listed twice and 500 seconds have passed, so a needless write would show as a newer
  // last_seen_at or as a changed sync revision.
  ASSERT_TRUE(commit_owner_refresh(state_, call_, state_.table, std::vector<std::int64_t>{2, 2},
                                   std::nullopt, false)
                  .has_value());
  EXPECT_EQ(number("SELECT last_seen_at FROM backup_owners WHERE id = 2"), call_.now - 500);
  EXPECT_EQ(sql("SELECT group_concat(sync_revision) FROM backup_devices"), before);
}

TEST_F(VwbOwnerBindingTest, ADeviceThatOffersNothingLeavesWithItsPlacements) {
  const SessionHandle bob = session_of(2);
  bind(bob, 2, "bob");
  VwbPendingPlacement held;
  // The row id is the one tie between this placement and the device that is about to go.
  held.holder.device_id = 2;
  held.created_at = call_.now;
  state_.placements[key16_of(1)] = held;

  const auto answered = inventory(bob, kBobPc + " 0");
  ASSERT_TRUE(answered.has_value());
  // The push still ends with its count: with the device gone no root is left to list.
  EXPECT_EQ(texts(*answered).back(), "9352:end 0");
  EXPECT_EQ(number("SELECT COUNT(*) FROM backup_devices WHERE id = 2"), 0);
  // The deletion leaves a tombstone, from which it can be published to linked servers.
  EXPECT_EQ(number("SELECT COUNT(*) FROM backup_sync_tombstones WHERE kind = 'device'"), 1);
  EXPECT_TRUE(state_.placements.empty());
}

TEST_F(VwbOwnerBindingTest, AFailedRefreshKeepsNothingOfTheRequest) {
  const SessionHandle bob = session_of(2);
  bind(bob, 2, "bob");
  // The directory does not exist, so opening the file fails, although the fixture's own connection
  // stays usable.
  call_.registry_path = seeded_.dir.path() / "missing" / "vwb-backup.sqlite";
  EXPECT_FALSE(inventory(bob, kBobPc + " 5000").has_value());
  // The device is taken into the session record after the registry has accepted it; a failed
  // request leaves the session bound but without a device.
  EXPECT_FALSE(state_.table.records.at(bob).device.has_value());
  EXPECT_TRUE(state_.table.online_owners.empty());

  // The leave then falls back to the in-memory indexes and says why.
  state_.table.online_owners.insert(2);
  // Capturing starts after the failed inventory, so the one line counted is that of the leave.
  testing::CapturedLines lines;
  leave_session(state_, call_, bob, false);
  EXPECT_TRUE(state_.table.online_owners.empty());
  ASSERT_EQ(lines.lines.size(), 1U);
  // Just the start is compared, because the rest is the database's own error text.
  EXPECT_TRUE(lines.lines[0].starts_with(
      "KESTRUM_VWB_BACKUP_DEGRADED stage=leave message_type=0 error_id=sqlite error="));
}

TEST(VwbOwnerRefreshFigures, ProofTimesAndPushFrames) {
  struct Case {
    double rate;
    std::uint64_t fragments;
    std::optional<std::int64_t> due;
  };
  const std::int64_t now = 1'000;
  // At rate 1 the 604,800 seconds of a week are spread over the fragments: 10 of them give 60,480.
  // A tiny rate or NaN falls to the floor of 30 seconds, a rate above 1 counts as 1, and without
  // fragments there is no due time.
  for (const Case& c : {Case{1.0, 10, now + 60'480}, Case{0.0001, 10, now + 30},
                        Case{1.0, 0, std::nullopt}, Case{2.0, 1, now + 604'800},
                        Case{NAN, 1, now + 30}}) {
    EXPECT_EQ(next_proof_due(c.rate, c.fragments, now), c.due) << c.rate << " " << c.fragments;
  }
  // Adding the interval would overflow, so the due time stops at the largest value.
  EXPECT_EQ(next_proof_due(1.0, 1, INT64_MAX - 10), INT64_MAX);

  // The roots differ in their first byte alone, which is enough for 200 distinct ones.
  std::vector<BackupKey32> roots(200);
  for (std::size_t i = 0; i < roots.size(); ++i) {
    roots[i][0] = static_cast<std::uint8_t>(i);
  }
  // A part frame with n roots takes 5 + 64n + (n - 1) = 4 + 65n characters. 31 roots make 2,019,
  // while 32 would make 2,084 and pass the 2,048 allowed. So 200 roots give six frames of 31, one
  // of 14 and the end frame.
  const auto frames = inventory_push_frames(roots, 2048);
  ASSERT_EQ(frames.size(), 8U);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(frames[i].payload.view().size(), 4 + 65 * (i < 6 ? 31U : 14U)) << i;
    EXPECT_TRUE(frames[i].payload.view().starts_with("part "));
  }
  EXPECT_EQ(frames[7].payload.view(), "end 200");
  // An empty list still sends its end frame, which tells the device that it holds nothing.
  EXPECT_EQ(inventory_push_frames({}, 2048).size(), 1U);
  EXPECT_EQ(inventory_push_frames(roots, 10).size(), 201U) << "at least one root a frame";
}

TEST_F(VwbOwnerBindingTest, StatusReportsGoToBoundSessionsWithADeviceOldestFirst) {
  // With nothing earned to set against it, the deduction turns into the -500 in the report.
  run_sql(seeded_.registry.raw(), "UPDATE backup_owners SET deducted_bytes = 500 WHERE id = 1");
  // A: a full queue; B: no device; C: qualifies; D: excluded.
  BudgetedSender full(std::make_shared<OutboxQueue>(io_.get_executor(), 1),
                      std::make_shared<SessionOutboxBudget>(1'000'000));
  // Takes the single place in A's queue. The byte budget is ample, so it is the queue length that
  // stops the next frame.
  const protocol::Frame tiny{9331, protocol::SharedBytes::copy_of("")};
  ASSERT_TRUE(send_frames_to_session(full, std::span(&tiny, 1)));
  auto [c_sender, c_receiver] = make_session_outbox(io_.get_executor(), 1'000'000);
  auto [d_sender, d_receiver] = make_session_outbox(io_.get_executor(), 1'000'000);
  bind(session_of(3), 1, "alice").outlet = full;
  bind(session_of(4), 1, "alice");
  bind(session_of(5), 1, "alice").outlet = c_sender;
  bind(session_of(6), 1, "alice").outlet = d_sender;
  // Session 4 is left out on purpose: it is bound but has no device to report on.
  for (const std::uint8_t session : {3, 5, 6}) {
    state_.table.records.at(session_of(session)).device = key16_of(0xcd);
  }

  call_.settings.enabled = false;
  // Run first, while the outboxes are still empty, so that any frame found would come from this
  // pass.
  send_status_reports(state_, call_, std::nullopt);
  EXPECT_TRUE(outbox_texts(c_receiver).empty()) << "the feature is off";
  call_.settings.enabled = true;

  testing::CapturedLines lines;
  send_status_reports(state_, call_, session_of(6));
  const std::string ledger = sql("SELECT lower(hex(ledger_key)) FROM backup_ledger");
  // Alice's unit of 300 bytes relies on fragments; a negative balance keeps its sign.
  EXPECT_EQ(outbox_texts(c_receiver),
            (std::vector<std::string>{"9331:" + ledger + " 0 0 0 -500 0 0 0 300 0 90 85"}));
  // Session 6 was passed as the one to leave out, although it qualifies just as session 5 does.
  EXPECT_TRUE(outbox_texts(d_receiver).empty());
  // A's full queue costs one line and does not end the pass, since C, later in order, got its
  // report.
  EXPECT_EQ(lines.lines, (std::vector<std::string>{"KESTRUM_VWB_BACKUP_DEGRADED stage=status "
                                                   "message_type=9331 error_id=outlet-full\n"}));
}

TEST_F(VwbOwnerBindingTest, AReportPassGivesEveryOwnerTheFiguresOfItsOwnReport) {
  // Four owners, one device each, always online: alice has a data port, bob and carol
  // are firewalled (so they never see each other), dave's address is unknown (so nobody
  // is offered his device). The pass reads the devices once; each report must still say
  // what a report built alone for that session says.
  Connection& registry = seeded_.registry.raw();
  seed_owner(registry, 3, "carol", "c3");
  seed_owner(registry, 4, "dave", "d4");
  seed_device(registry, 3, 3, "ee", 4000);
  seed_device(registry, 4, 4, "ff", 2000);
  // Every device gets the same full rate as of 100000, the time given to the fixture, so
  // differences between the reports come from room and reachability.
  run_sql(
      registry,
      "UPDATE backup_devices SET online_rate = 1.0, rate_online = 1, rate_updated_at = 100000;");
  struct Peer {
    std::uint8_t session;
    std::int64_t owner;
    const char* user;
    std::uint8_t pc;
    std::optional<std::uint16_t> port; // none: the address source does not know the session
  };
  const Peer peers[] = {{1, 1, "alice", 0xcd, 6699},
                        {2, 2, "bob", 0xdc, 0},
                        {3, 3, "carol", 0xee, 0},
                        {4, 4, "dave", 0xff, std::nullopt}};
  std::vector<BudgetedReceiver> receivers;
  // Receivers are added in the order of peers, so receivers[i] belongs to peers[i] below.
  for (const Peer& peer : peers) {
    auto [sender, receiver] = make_session_outbox(io_.get_executor(), 1'000'000);
    receivers.push_back(std::move(receiver));
    VwbSessionRecord& record = bind(session_of(peer.session), peer.owner, peer.user);
    record.outlet = sender;
    record.device = key16_of(peer.pc);
    // These sessions sent no inventory, so the index a real one would have filled is set by hand;
    // the holder search starts from it.
    state_.table.device_index[{peer.owner, key16_of(peer.pc)}] = session_of(peer.session);
    if (peer.port) {
      sources_.addresses[session_of(peer.session)] = UserAddress{0x0a000001, *peer.port, 0, {}, {}};
    }
  }

  send_status_reports(state_, call_, std::nullopt);
  std::set<std::string> distinct;
  for (std::size_t i = 0; i < std::size(peers); ++i) {
    const Peer& peer = peers[i];
    // Built for one session from the same state and the same time as the pass, so the two texts
    // have to agree to the last figure.
    const auto alone = build_vwb_status_frame(state_, call_, seeded_.registry,
                                              session_of(peer.session), peer.owner,
                                              key16_of(peer.pc));
    ASSERT_TRUE(alone.has_value()) << peer.user;
    const std::string expected = "9331:" + std::string(alone->payload.view());
    EXPECT_EQ(outbox_texts(receivers[i]), std::vector<std::string>{expected}) << peer.user;
    // Collected because equal reports would hide a pass that hands one owner's figures to all.
    distinct.insert(expected);
  }
  EXPECT_GT(distinct.size(), 2U) << "the owners must differ for the pass to show anything";
}

TEST_F(VwbOwnerBindingTest, HolderCandidatesOfferRoomAndReachPeersCanUse) {
  // Device 2 offers 160 bytes and holds 100; it went online at 0.25 a window ago.
  call_.now = 1'000'000;
  // The last rate change lies exactly one window of seven days back, which keeps the expected rate
  // a short formula.
  run_sql(seeded_.registry.raw(),
          "UPDATE backup_devices SET provided_bytes = 160, online_rate = 0.25, rate_online = 1, "
          "rate_updated_at = 1000000 - 7 * 86400 WHERE id = 2");
  const SessionHandle bob = session_of(2);
  auto [sender, receiver] = make_session_outbox(io_.get_executor(), 1'000'000);
  bind(bob, 2, "bob").outlet = sender;
  state_.table.device_index[{2, key16_of(0xdc)}] = bob;
  state_.table.device_index[{1, key16_of(0xcd)}] = session_of(1); // the requester's own
  bind(session_of(1), 1, "alice");

  struct Case {
    std::optional<std::uint16_t> holder_port; // none: the address source does not know it
    std::uint16_t requester_port;
    std::optional<std::uint8_t> reach; // none: not offered
  };
  // A holder with a port is reached directly (0), one without it has to connect to the requester
  // (1), and two closed sides cannot meet. A holder whose address is unknown is left out even when
  // the requester is reachable.
  for (const Case& c : {Case{6699, 0, 0}, Case{0, 6699, 1}, Case{0, 0, std::nullopt},
                        Case{std::nullopt, 6699, std::nullopt}}) {
    // Removes the address of the case before, so that an unknown address really is unknown.
    sources_.addresses.clear();
    if (c.holder_port) {
      sources_.addresses[bob] = UserAddress{0x01020304, *c.holder_port, 1, {}, {}};
    }
    const auto found = collect_holder_candidates(state_, call_, seeded_.registry, 1, c.requester_port);
    ASSERT_TRUE(found.has_value());
    // Alice's own device is in the index too, but it is not offered to her, so one candidate is
    // the most there can be.
    ASSERT_EQ(found->size(), c.reach ? 1U : 0U);
    if (c.reach) {
      EXPECT_EQ((*found)[0].reach, *c.reach);
      // 160 offered less 100 held.
      EXPECT_EQ((*found)[0].free_bytes, 60U);
      // A whole window online closes the gap to 1 by the factor e: of the 0.75 missing about 0.276
      // is left, so 0.25 has risen to about 0.724.
      EXPECT_NEAR((*found)[0].online_rate, 1 - 0.75 / std::exp(1.0), 1e-9);
      EXPECT_EQ((*found)[0].holder.owner_key, key32_of(0xba));
    }
  }

  // Two reservations of 30 use up the 60 free bytes. The device stays in the list with no room
  // instead of dropping out.
  VwbPendingPlacement reserved;
  reserved.holder.device_id = 2;
  reserved.fragment_size = 30;
  state_.placements[key16_of(1)] = reserved;
  state_.placements[key16_of(2)] = reserved;
  sources_.addresses[bob] = UserAddress{0, 6699, 0, {}, {}};
  EXPECT_EQ(collect_holder_candidates(state_, call_, seeded_.registry, 1, 0)->at(0).free_bytes, 0U);
  state_.placements.clear();

  // Without an outlet the device is reached through the server's own storage.
  state_.table.records.at(bob).outlet.reset();
  call_.settings.server_storage_enabled = true;
  call_.settings.server_storage_bytes = 40;
  // The room is the smaller of two limits: the device has 60 bytes free, but the server's storage
  // allows 40.
  const auto capped = collect_holder_candidates(state_, call_, seeded_.registry, 1, 0);
  ASSERT_EQ(capped->size(), 1U);
  EXPECT_EQ(capped->at(0).reach, 2);
  EXPECT_EQ(capped->at(0).free_bytes, 40U);
  call_.settings.server_storage_enabled = false;
  // With the server's storage switched off the device is still listed, with nothing free.
  EXPECT_EQ(collect_holder_candidates(state_, call_, seeded_.registry, 1, 0)->at(0).free_bytes, 0U);
}

TEST(VwbBaseAllowance, OfferLessWhatIsStoredElsewhereOverTheOverhead) {
  struct Case {
    std::uint64_t provided, consumed, overhead, allowance;
  };
  // The result is (85 x provided - 100 x consumed) / overhead, rounded down: 85,000,000 / 300 =
  // 283,333. 850,001 consumed bytes exceed 85% of the offer and give 0, not a wrapped number. An
  // overhead of 0 also gives 0, and a product beyond 64 bits stops at the largest value.
  for (const Case& c : {Case{1'000'000, 0, 300, 283'333}, Case{1'000'000, 850'001, 300, 0},
                        Case{1'000'000, 0, 0, 0}, Case{UINT64_MAX, 0, 1, UINT64_MAX}}) {
    EXPECT_EQ(base_allowance(c.provided, c.consumed, c.overhead), c.allowance) << c.provided;
  }
}

TEST_F(VwbOwnerBindingTest, SharedUnitsCoveredByOtherHoldersCountAsBackedUp) {
  seed_owner(seeded_.registry.raw(), 3, "carol", "ca");
  seed_device(seeded_.registry.raw(), 3, 3, "ee", 0);
  // A shared unit of 500 bytes beside the seeded one of 300. Its share hash is the link to the
  // announced roots below.
  run_sql(
      seeded_.registry.raw(),
      "INSERT INTO backup_objects (id, owner_id, object_key, kind, share_hash, pc_id, size_bytes, "
      "required_count, created_at) VALUES (2, 1, x'" +
          repeated_hex("e2", 16) + "', 'shared', x'" + repeated_hex("22", 32) + "', x'" + kAlicePc +
          "', 500, 1, 10);");
  bind(session_of(1), 1, "alice").device = key16_of(0xcd);
  bind(session_of(2), 2, "bob");
  bind(session_of(3), 3, "carol");
  ShareRootSet roots;
  // Root 0x22 belongs to the new unit and 0x33 to no unit, so the first adds to capacity and
  // usage, the second to capacity alone.
  roots.roots = {{key32_of(0x22), 500}, {key32_of(0x33), 70}};
  roots.holders = {{key32_of(0x22), session_of(2)}, {key32_of(0x22), session_of(3)},
                   {key32_of(0x33), session_of(2)}, {key32_of(0x33), session_of(3)}};
  sources_.roots = roots;

  struct Case {
    const char* name;
    std::expected<std::map<std::string, double>, std::string> rates;
    VwbAllowanceFigures figures; // capacity, usage, base, fragment-backed, overhead
  };
  const std::map<std::string, double> online{{"bob", 1.0}, {"carol", 1.0}};
  // With both holders online the capacity is 500 + 70 = 570 and the 500 bytes count as usage,
  // leaving the seeded 300 backed by fragments. If a rate is unknown the root falls short of two
  // holders, and the unit moves over: 300 + 500 = 800.
  const Case cases[] = {
      {"two holders always online", online, {570, 500, 0, 300, 0}},
      {"one holder", std::map<std::string, double>{{"bob", 1.0}}, {0, 0, 0, 800, 0}},
      {"rates unknown", std::unexpected(std::string("down")), {0, 0, 0, 800, 0}},
  };
  for (const Case& c : cases) {
    // An error in place of the map stands for a rate source that failed; the figures are still
    // built, with no share counted.
    sources_.rates = c.rates;
    const auto figures = storage_allowance(state_, call_, seeded_.registry, 1, key16_of(0xcd), 0);
    ASSERT_TRUE(figures.has_value()) << c.name;
    EXPECT_EQ(*figures, c.figures) << c.name;
  }
  // With fragments of its own the unit needs more than two such holders.
  run_sql(seeded_.registry.raw(),
          "INSERT INTO backup_fragments (id, object_id, fragment_index, device_id, size_bytes, "
          "merkle_root, created_at, earned_bytes) VALUES (2, 2, 0, 2, 10, x'" +
              repeated_hex("77", 32) + "', 10, 0)");
  // The last case left the rates failing; with them back, the new fragment is the one thing that
  // can change the result.
  sources_.rates = online;
  const auto own = storage_allowance(state_, call_, seeded_.registry, 1, key16_of(0xcd), 0);
  // Two holders no longer suffice, so the 500 bytes leave the share usage and are counted with the
  // fragment-backed ones again.
  EXPECT_EQ(own->share_usage, 0U);
  EXPECT_EQ(own->fragment_backed, 800U);
}

TEST_F(VwbOwnerBindingTest, DevicesOfLinkedServersThatAnnounceARootAreAmongItsHolders) {
  // Dave (4) has a device here, erin (5) none.
  seed_owner(seeded_.registry.raw(), 4, "dave", "da");
  seed_owner(seeded_.registry.raw(), 5, "erin", "e5");
  seed_device(seeded_.registry.raw(), 4, 4, "d4", 0);
  bind(session_of(1), 1, "alice").device = key16_of(0xcd);
  bind(session_of(2), 2, "bob");
  // A root of 70 bytes that only bob shares here: it counts once a second holder joins.
  ShareRootSet roots;
  // Bob alone is one holder too few, so the capacity is 0 until a case adds a second, different
  // owner.
  roots.roots = {{key32_of(0x33), 70}};
  roots.holders = {{key32_of(0x33), session_of(2)}};
  sources_.roots = roots;
  // Everyone has the full rate, zed included, so no case fails for lack of a rate.
  sources_.rates = std::map<std::string, double>{
      {"alice", 1.0}, {"bob", 1.0}, {"dave", 1.0}, {"erin", 1.0}, {"zed", 1.0}};

  struct Case {
    const char* name;
    VwbLinkedDeviceKey device;
    BackupKey32 announced;
    std::uint64_t share_capacity;
  };
  // Just the first row brings in a second owner. Alice cannot back up her own data, bob is one
  // holder however many devices he has, and the others lack a matching owner, a device here or the
  // root.
  const Case cases[] = {
      {"a known owner with a device", {"dave", key32_of(0xda), key16_of(0xd0)}, key32_of(0x33), 70},
      {"another root", {"dave", key32_of(0xda), key16_of(0xd0)}, key32_of(0x44), 0},
      {"an owner unknown here", {"zed", key32_of(0x5e), key16_of(0x5e)}, key32_of(0x33), 0},
      {"dave's name with another key", {"dave", key32_of(0xdb), key16_of(0xd0)}, key32_of(0x33), 0},
      {"an owner without a device", {"erin", key32_of(0xe5), key16_of(0xe0)}, key32_of(0x33), 0},
      {"the owner itself", {"alice", key32_of(0xab), key16_of(0xa0)}, key32_of(0x33), 0},
      {"bob again, counted once", {"bob", key32_of(0xba), key16_of(0xb0)}, key32_of(0x33), 0},
  };
  for (const Case& c : cases) {
    // One announced device at a time, or dave's from the first case would carry all the later
    // ones.
    state_.links.devices.clear();
    // Announced roots count whether or not the device serves storage.
    state_.links.devices[c.device] = VwbLinkedDevice{3, false, 0, 0, std::nullopt, {c.announced}};
    const auto figures = storage_allowance(state_, call_, seeded_.registry, 1, key16_of(0xcd), 0);
    ASSERT_TRUE(figures.has_value()) << c.name;
    EXPECT_EQ(figures->share_capacity, c.share_capacity) << c.name;
  }
}

TEST_F(VwbOwnerBindingTest, PlacementOffersHoldersWithinTheAllowance) {
  // Alice places; bob's device 2 (1,000 offered, 100 held) is the one candidate.
  const SessionHandle alice = session_of(1);
  const SessionHandle bob = session_of(2);
  bind(alice, 1, "alice").device = key16_of(0xcd);
  auto [sender, receiver] = make_session_outbox(io_.get_executor(), 1'000'000);
  bind(bob, 2, "bob").outlet = sender;
  state_.table.records.at(bob).device = key16_of(0xdc);
  state_.table.device_index[{2, key16_of(0xdc)}] = bob;
  sources_.addresses[bob] = UserAddress{0x01020304, 6699, 0, {}, {}};
  std::uint8_t next = 0;
  // Each draw fills its bytes with the next number, so a placement key tells which draw made it.
  call_.random = [&next](std::span<std::uint8_t> bytes) {
    std::ranges::fill(bytes, ++next);
    return true;
  };
  const auto place = [&](const std::string& payload) {
    VwbRequestContext request{state_, call_, alice,
                              protocol::wire(protocol::MessageType::BackupPlaceRequest)};
    const auto answered = handle_place(request, payload);
    EXPECT_TRUE(answered.has_value()) << payload;
    return answered ? texts(*answered) : std::vector<std::string>{};
  };
  const std::string unit = repeated_hex("ef", 16); // stored: 300 bytes, fragment index 3
  const std::string fresh = repeated_hex("ab", 16);
  // Computed as the handler would, from alice's owner key as placer and bob's as holder.
  const std::string mark = [&] {
    const auto mark_key = vwb_records::mark_key(seeded_.registry);
    return hex_encode(key_bytes(placement_mark(*mark_key, key32_of(0xab), key32_of(0xba))));
  }();

  // A payload is the unit key, unit size, fragment size and number of fragments, then optionally
  // "replace" with the indexes of the fragments to be replaced. A refusal names its code, the
  // refused type and the unit.
  struct Case {
    std::string payload;
    std::string reply;
  };
  // The allowance of alice's device: (85 x 1,000 - 100 x 100 stored on bob's) / 100.
  const Case refused[] = {
      {unit + " 999 10 0", "9341:" + unit + " 1800 0"},
      {unit + " 301 10 1", "9339:6 9340 " + unit},
      {unit + " 300 10 2 replace 4", "9339:15 9340 " + unit},
      {fresh + " 10 10 1 replace 0", "9339:15 9340 " + fresh},
      {fresh + " 751 1 1", "9339:7 9340 " + fresh},
      {fresh + " 700 376 2", "9339:7 9340 " + fresh},
      {unit + " 300 0 1", "9339:1 9340 " + unit},
      {unit + " 300 10 1 replace", "9339:1 9340 " + unit},
      {unit + " 300 10 1 replace 3 3", "9339:1 9340 " + unit},
      {unit + " 300 10 2 replace 3 3", "9339:1 9340 " + unit},
      {unit + " 300 10 2 replace 255", "9339:1 9340 " + unit},
      {unit + " 300 10 256", "9339:1 9340 " + unit},
      {unit + " -300 10 1", "9339:1 9340 " + unit},
  };
  // Asking for 0 fragments just reads the terms, whatever the size. Code 6 is a size other than
  // the stored 300, code 15 an index the unit has no fragment for. Code 7 is over the allowance of
  // 750, by the unit's size (751) or by its fragments together (2 x 376 = 752). Code 1 is a
  // payload that does not parse or breaks a range, such as a repeated index, more indexes than
  // fragments, or index 255.
  for (const Case& c : refused) {
    EXPECT_EQ(place(c.payload), (std::vector<std::string>{c.reply})) << c.payload;
  }
  // No refusal may leave a reservation behind, since it would take room from later requests.
  EXPECT_TRUE(state_.placements.empty());

  next = 0; // the draw takes 8 bytes of 1, the placement key 16 bytes of 2
  EXPECT_EQ(place(unit + " 300 50 1 replace 3"),
            (std::vector<std::string>{"9341:" + unit + " 1800 1 " + repeated_hex("02", 16) +
                                      " 16909060 6699 0 0 - " + mark}));
  ASSERT_EQ(state_.placements.size(), 1U);
  const VwbPendingPlacement& offered = state_.placements.begin()->second;
  EXPECT_EQ(offered.holder.device_id, 2);
  EXPECT_EQ(offered.fragment_size, 50U);
  // The offer belongs to this session and not to the owner at large, which the acceptance checks
  // below rely on.
  EXPECT_EQ(offered.placer, alice);
  // Asking again withdraws the offer not yet accepted.
  place(unit + " 300 50 1");
  // One placement instead of two: the earlier offer for the unit was replaced.
  EXPECT_EQ(state_.placements.size(), 1U);

  // A new unit exactly at the allowance; both fragments go to bob's room.
  const auto at_limit = place(fresh + " 750 375 2");
  ASSERT_EQ(at_limit.size(), 1U);
  EXPECT_TRUE(at_limit[0].starts_with("9341:" + fresh + " 1800 2 ")) << at_limit[0];
  // The stored unit's offer stays beside the two new ones, because a request withdraws offers of
  // its own unit alone.
  EXPECT_EQ(state_.placements.size(), 3U);
  std::uint64_t reserved_on_bob = 0;
  for (const auto& [placement_key, placement] : state_.placements) {
    if (placement.holder.device_id == 2) {
      reserved_on_bob += placement.fragment_size;
    }
  }
  // 50 + 2 x 375 = 800, within the 900 bytes bob has free. As the one candidate he gets both
  // fragments of the unit.
  EXPECT_EQ(reserved_on_bob, 800U);

  // The owner accepts the stored unit's offer: the holder is told, the owner is not.
  std::string key;
  // The unit has a single offer left, so the search by unit key is unambiguous.
  for (const auto& [placement_key, placement] : state_.placements) {
    if (placement.unit_key == key16_of(0xef)) {
      key = hex_encode(key_bytes(placement_key));
    }
  }
  const auto accept = [&](const SessionHandle& who, const std::string& payload) {
    VwbRequestContext request{state_, call_, who, 9343};
    const auto answered = handle_accept(request, payload);
    EXPECT_TRUE(answered.has_value()) << payload;
    return answered ? texts(*answered) : std::vector<std::string>{};
  };
  const std::string root = repeated_hex("77", 32);
  bind(session_of(5), 1, "alice"); // another session of alice
  // A signed index, uppercase hex and index 255 are malformed (1), and a key without an offer
  // gives 9. Code 13 is a root the holder already stores under another index: here index 4 with
  // the content of index 3.
  const Case refusals[] = {
      {key + " +5 " + root, "9339:1 9343 " + key},
      {key + " 5 " + repeated_hex("AA", 32), "9339:1 9343 " + key},
      {key + " 255 " + root, "9339:1 9343 " + key},
      {repeated_hex("00", 16) + " 5 " + root, "9339:9 9343 " + repeated_hex("00", 16)},
      {key + " 4 " + kRoot, "9339:13 9343 " + key}, // bob holds that root for index 3
  };
  // None of these refusals uses up the offer, which is accepted further down.
  for (const Case& c : refusals) {
    EXPECT_EQ(accept(alice, c.payload), (std::vector<std::string>{c.reply})) << c.payload;
  }
  EXPECT_EQ(accept(session_of(5), key + " 5 " + root),
            (std::vector<std::string>{"9339:9 9343 " + key}))
      << "only the placing session";
  // The holder's notice ends with the placer's address and port, so the source has to know alice
  // before she accepts.
  sources_.addresses[alice] = UserAddress{7, 6700, 0, {}, {}};
  bind(alice, 1, "alice").device = key16_of(0xcd);
  auto [alice_sender, alice_receiver] = make_session_outbox(io_.get_executor(), 1'000'000);
  state_.table.records.at(alice).outlet = alice_sender;
  // Index 3 with the root already stored there is no duplicate but a renewal of that fragment, so
  // code 13 does not apply.
  EXPECT_TRUE(accept(alice, key + " 3 " + kRoot).empty()) << "the same fragment again";
  // This is all bob received, so neither the offers nor the refused acceptances reached him.
  EXPECT_EQ(outbox_texts(receiver),
            (std::vector<std::string>{"9342:" + key + " 1800 50 " + kRoot + " 0 7 6700 -"}));
  // An accepted offer cannot be accepted twice; it is answered like an unknown one.
  EXPECT_EQ(accept(alice, key + " 3 " + kRoot),
            (std::vector<std::string>{"9339:9 9343 " + key}));

  // A holder that left takes its offers with it.
  std::string other;
  // State 0 picks one of the two offers for the new unit, as the accepted one is in state 1.
  for (const auto& [placement_key, placement] : state_.placements) {
    if (placement.state == 0) {
      other = hex_encode(key_bytes(placement_key));
    }
  }
  state_.table.device_index.clear();
  // The first call finds the holder gone and drops the offer, the second finds no offer; the
  // placer cannot tell the two apart.
  EXPECT_EQ(accept(alice, other + " 0 " + root), (std::vector<std::string>{"9339:9 9343 " + other}));
  EXPECT_EQ(accept(alice, other + " 0 " + root), (std::vector<std::string>{"9339:9 9343 " + other}));
  // One of three went: the accepted placement and the other open offer are not touched by this
  // check.
  EXPECT_EQ(state_.placements.size(), 2U);
}

TEST_F(VwbOwnerBindingTest, AHoldersConfirmationRecordsTheFragmentAndAnswersThePlacer) {
  const SessionHandle alice = session_of(1);
  const SessionHandle bob = session_of(2);
  auto [alice_sender, alice_receiver] = make_session_outbox(io_.get_executor(), 1'000'000);
  bind(alice, 1, "alice").outlet = alice_sender;
  state_.table.records.at(alice).device = key16_of(0xcd);
  bind(bob, 2, "bob").device = key16_of(0xdc);
  state_.table.device_index[{2, key16_of(0xdc)}] = bob;
  // Puts a placement straight into the table in the state asked for, 0 offered or 1 accepted, and
  // returns its key as hex. Bob's session is the holder and alice's the placer, and root 0x77 is
  // the one agreed on.
  const auto offer = [&](std::uint8_t key, std::uint8_t unit, std::uint8_t state) {
    VwbPendingPlacement placement;
    placement.holder = {VwbHolderKind::Session, 0, bob, {}, 2, key32_of(0xba), 2};
    placement.placer = alice;
    placement.placer_owner_id = 1;
    placement.placer_pc_id = key16_of(0xcd);
    placement.unit_key = key16_of(unit);
    placement.unit_size = 500;
    placement.fragment_size = 100;
    placement.created_at = call_.now;
    placement.state = state;
    placement.merkle_root = key32_of(0x77);
    state_.placements[key16_of(key)] = placement;
    return repeated_hex(fmt::format("{:02x}", key), 16);
  };
  const std::string root = repeated_hex("77", 32);
  // Counts through the unit's key, as the confirmation has to create the unit's row as well as the
  // fragment's.
  const auto fragments_of = [&](std::uint8_t unit) {
    return number("SELECT COUNT(*) FROM backup_fragments f JOIN backup_objects o ON o.id = "
                  "f.object_id WHERE o.object_key = x'" +
                  repeated_hex(fmt::format("{:02x}", unit), 16) + "'");
  };

  const std::string offered = offer(0x51, 0xa1, 0);
  EXPECT_EQ(placed(bob, offered + " " + root), (std::vector<std::string>{"9339:9 9344 " + offered}));
  EXPECT_EQ(state_.placements.size(), 1U) << "an offer not yet accepted stays";
  const std::string accepted = offer(0x52, 0xa1, 1);
  EXPECT_EQ(placed(alice, accepted + " " + root),
            (std::vector<std::string>{"9339:9 9344 " + accepted}))
      << "only the holder confirms";
  // One digit short is malformed. The offer survives this and the wrong sender before it, as the
  // next confirmation shows.
  EXPECT_EQ(placed(bob, accepted + " " + root.substr(1)),
            (std::vector<std::string>{"9339:1 9344 " + accepted}));

  // Well formed but not the agreed root: bob gets no reply, the placer gets 9345 with result 1, no
  // row is written and the offer is used up.
  EXPECT_TRUE(placed(bob, accepted + " " + repeated_hex("78", 32)).empty());
  EXPECT_EQ(outbox_texts(alice_receiver), (std::vector<std::string>{"9345:" + accepted + " 1"}));
  EXPECT_EQ(fragments_of(0xa1), 0);
  EXPECT_FALSE(state_.placements.contains(key16_of(0x52)));

  // The mismatch removed the offer, so the same key is set up again for the confirmation that
  // matches.
  offer(0x52, 0xa1, 1);
  EXPECT_TRUE(placed(bob, accepted + " " + root).empty());
  EXPECT_EQ(outbox_texts(alice_receiver), (std::vector<std::string>{"9345:" + accepted + " 0"}));
  // Result 0 goes to the placer together with the row, so what she is told agrees with the file.
  EXPECT_EQ(fragments_of(0xa1), 1);
  EXPECT_EQ(state_.table.challenges.at(bob).next_due, call_.now + 30) << "its first proof";
  // The first confirmation took the offer with it, so a repeat finds none and cannot record the
  // fragment twice.
  EXPECT_EQ(placed(bob, accepted + " " + root),
            (std::vector<std::string>{"9339:9 9344 " + accepted}));

  // The same content for another unit is refused towards the placer.
  const std::string again = offer(0x53, 0xa2, 1);
  EXPECT_TRUE(placed(bob, again + " " + root).empty());
  // Bob's device already stores root 0x77 for unit 0xa1. The refusal names 9343, the placer's own
  // acceptance, since it is her request that failed.
  EXPECT_EQ(outbox_texts(alice_receiver), (std::vector<std::string>{"9339:13 9343 " + again}));

  // A holder device that is gone: the offer goes, nobody is answered.
  run_sql(seeded_.registry.raw(), "DELETE FROM backup_devices WHERE id = 2");
  const std::string gone = offer(0x54, 0xa3, 1);
  // Bob gets the code for an unknown offer, as his session is still bound while the row it relies
  // on is gone. Nothing reaches the placer, and the offer is removed.
  EXPECT_EQ(placed(bob, gone + " " + root), (std::vector<std::string>{"9339:9 9344 " + gone}));
  EXPECT_TRUE(outbox_texts(alice_receiver).empty());
  EXPECT_FALSE(state_.placements.contains(key16_of(0x54)));
}

// A linked server placed a fragment on bob's device here: bob's confirmation has no
// offer here and goes back over the relay's link as he sent it, once.
TEST_F(VwbOwnerBindingTest, AConfirmationOfARelayedPlacementGoesBackOverItsLink) {
  const SessionHandle bob = session_of(2);
  const SessionHandle alice = session_of(1);
  bind(bob, 2, "bob").device = key16_of(0xdc);
  bind(alice, 1, "alice");
  auto outbox = std::make_shared<testing::RecordingLinkOutbox>();
  call_.link_outbox = outbox;
  // A relay remembers the link to answer on, here 7, the session whose answer is awaited and
  // whether a stored fragment is expected from it.
  const auto relay = [&](std::uint8_t key, const SessionHandle& receiver, bool write) {
    VwbPendingRelay entry{7, receiver, write, call_.now};
    entry.expected_size = 100;
    // Key 0x62 is used by two cases; a plain insert would keep the entry of the first.
    state_.relays.insert_or_assign(key16_of(key), entry);
    return repeated_hex(fmt::format("{:02x}", key), 16);
  };
  const std::string root = repeated_hex("77", 32);

  const std::string key = relay(0x61, bob, true);
  EXPECT_TRUE(placed(bob, key + " " + root).empty());
  // The wrapper 8047 names link and relay key, and after it comes type 9344 with the payload
  // unchanged, so the placing server handles it like a confirmation of its own.
  EXPECT_EQ(outbox->sent, (std::vector<std::string>{"7 8047 " + key + " 9344 " + key + " " + root}));
  EXPECT_FALSE(state_.relays.contains(key16_of(0x61)));
  EXPECT_EQ(placed(bob, key + " " + root), (std::vector<std::string>{"9339:9 9344 " + key}))
      << "a repeat finds no relay";

  struct Refused {
    const char* name;
    const SessionHandle* receiver;
    bool write;
  };
  const Refused refused[] = {
      {"a relay for another session", &alice, true},
      {"a relayed provide notice (no write expected)", &bob, false},
  };
  for (const Refused& c : refused) {
    const std::string other = relay(0x62, *c.receiver, c.write);
    // The reply is the one for an unknown offer, so the sender does not learn that a relay with
    // this key exists.
    EXPECT_EQ(placed(bob, other + " " + root), (std::vector<std::string>{"9339:9 9344 " + other}))
        << c.name;
    // The entry stays for the session and the kind of answer it was made for.
    EXPECT_TRUE(state_.relays.contains(key16_of(0x62))) << c.name;
  }
  // Just the first confirmation went out over the link.
  EXPECT_EQ(outbox->sent.size(), 1U);
}

TEST(VwbUniformValues, EightBytesGiveFiftyThreeBits) {
  std::uint8_t fill = 0;
  bool works = true;
  // Captures fill and works by reference, so the assignments below change what the next draw
  // gives.
  const VwbRandomFill random = [&](std::span<std::uint8_t> bytes) {
    std::ranges::fill(bytes, fill);
    return works;
  };
  EXPECT_EQ(draw_uniform_values(random, 1), std::vector<double>{0.0});
  fill = 0xff;
  // Of the 64 drawn bits 53 are used, as many as a double holds exactly. All ones give (2^53 - 1)
  // / 2^53, the largest result, so 1.0 is not reached.
  EXPECT_EQ(draw_uniform_values(random, 2),
            (std::vector<double>{1 - 0x1p-53, 1 - 0x1p-53}));
  // Asking for none gives an empty list, which is a success and differs from the missing value of
  // a failed draw.
  EXPECT_EQ(draw_uniform_values(random, 0), std::vector<double>{});
  works = false;
  EXPECT_FALSE(draw_uniform_values(random, 1).has_value());

  const std::vector<double> drawn{0.25, 0.5};
  // Hands out the drawn values in order and gives 0.0 once they are used up, instead of reading
  // past the end.
  UniformValues values(drawn);
  EXPECT_EQ(values.next_uniform_value(), 0.25);
  EXPECT_EQ(values.next_uniform_value(), 0.5);
  EXPECT_EQ(values.next_uniform_value(), 0.0) << "used up";
}

} // namespace
} // namespace kestrum::testing::vwb_owner_binding_test
