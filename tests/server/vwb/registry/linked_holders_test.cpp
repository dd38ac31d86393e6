// Devices that linked servers announce as serving storage, over a real registry file: who
// of them may hold a new fragment, and how a placement on one reaches its server.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "protocol/frames/message_type.hpp"
#include "server/vwb/directory_sources.hpp"
#include "server/vwb/recording_link_outbox.hpp"
#include "server/vwb/registry/registry_call.hpp"
#include "server/vwb/registry/seeded_registry_test.hpp"
#include "server/vwb/registry_files.hpp"
#include "server/vwb/reply_texts.hpp"
#include "vwb/records/ledger_tallies.hpp"
#include "vwb/registry/holder_candidates.hpp"
#include "vwb/registry/placement_acceptance.hpp"
#include "vwb/registry/placement_request.hpp"

namespace kestrum::testing::vwb_linked_holders_test {
namespace {

using Texts = std::vector<std::string>;

// Replies carry the address as a decimal number, here 16909060.
constexpr std::uint32_t kBobIp = 0x01020304;
constexpr std::int32_t kBobLink = 7;
constexpr std::int32_t kConsoleLink = 9;

// A linked device is known by user name, owner key and device key together. The name and both keys
// have to match the seeded rows for the device to count as bob's.
const VwbLinkedDeviceKey kBob{"bob", key32_of(0xba), key16_of(0xdc)};
const VwbLinkedDeviceKey kConsole{"!console-c0", key32_of(0xc0), key16_of(0xee)};

// Alice (owner 1) is served here; bob's device (owner 2, 1,000 offered, 100 held) is
// logged in at the server behind link 7, and that server's own storage (owner 3, 1,000
// offered) behind link 9.
class VwbLinkedHoldersTest : public SeededRegistryTest {
protected:
  // The console's owner needs a row of its own before its device can count, so it is seeded first.
  // Alice gets a bound session and an address because the notice to a holder carries where she can
  // be reached, here 7 and 6700. Both linked devices start out serving, with the flag set, and a
  // test changes them from there.
  VwbLinkedHoldersTest() : SeededRegistryTest(100'000) {
    seed_third_owner(seeded_.registry.raw(), "!console-c0", "c0");
    call_.sources = &sources_;
    call_.link_outbox = outbox_;
    call_.random = random_bytes_counting(draws_);
    auto [sender, receiver] = make_session_outbox(io_.get_executor(), 1'000'000);
    testing::bind_user_serving_session(state_.table, alice_, 1, key16_of(0xcd), "alice", 4096).outlet = sender;
    sources_.addresses[alice_] = UserAddress{7, 6700};
    state_.links.devices[kBob] = VwbLinkedDevice{kBobLink, true, kBobIp, 6699, std::nullopt, {}};
    state_.links.devices[kConsole] = VwbLinkedDevice{kConsoleLink, true, 5, 6699, std::nullopt, {}};
  }

  // Any type other than the place request goes to the acceptance handler, so the context's type
  // and the handler called agree just for these two requests.
  Texts request(std::uint16_t type, const std::string& payload) {
    VwbRequestContext context{state_, call_, alice_, type};
    VwbHandlerResult answered = type == protocol::wire(protocol::MessageType::BackupPlaceRequest)
                                    ? handle_place(context, payload)
                                    : handle_accept(context, payload);
    return answer_texts(answered);
  }

  std::uint8_t draws_ = 0;
  testing::DirectorySources sources_;
  std::shared_ptr<testing::RecordingLinkOutbox> outbox_ =
      std::make_shared<testing::RecordingLinkOutbox>();
  const SessionHandle alice_ = session_of(1);
};

TEST_F(VwbLinkedHoldersTest, ServingLinkedDevicesOfKnownOwnersAreCandidates) {
  // Neither an owner this registry does not know nor a device that does not serve.
  state_.links.devices[{"zed", key32_of(0x5e), key16_of(0x5e)}] =
      VwbLinkedDevice{kBobLink, true, 1, 6699, std::nullopt, {}};
  state_.links.devices[{"bob", key32_of(0xba), key16_of(0xd0)}] =
      VwbLinkedDevice{kBobLink, false, 1, 6699, std::nullopt, {}};
  // Four devices are announced, two of which qualify: zed has no owner row, and bob's second
  // device has its flag off.
  const auto participants = collect_linked_participants(state_.links, seeded_.registry);
  ASSERT_TRUE(participants.has_value());
  std::vector<std::tuple<std::int64_t, BackupKey16, std::int32_t, bool>> seen;
  for (const VwbLinkedParticipant& participant : *participants) {
    seen.emplace_back(participant.owner_id, participant.pc_id, participant.link, participant.console);
  }
  EXPECT_EQ(seen, (std::vector<std::tuple<std::int64_t, BackupKey16, std::int32_t, bool>>{
                      {2, key16_of(0xdc), kBobLink, false}, {3, key16_of(0xee), kConsoleLink, true}}));

  // A pending placement reserves 50 bytes of bob's room.
  VwbPendingPlacement reserved;
  // The reservation is matched by the local row id alone; the holder's kind is left at its
  // default. Bob's room becomes 1,000 - 100 held - 50 reserved = 850.
  reserved.holder.device_id = 2;
  reserved.fragment_size = 50;
  state_.placements[key16_of(0x01)] = reserved;
  struct Offered {
    std::int64_t owner;
    std::uint8_t reach;
    std::uint32_t address;
    std::uint16_t port;
    std::uint64_t free_bytes;
    std::int32_t link;
    bool operator==(const Offered&) const = default;
  };
  // The ports decide who can open a connection to whom, and the link's answer decides whether its
  // server's own storage is on offer.
  struct Case {
    const char* name;
    std::uint16_t bob_port;
    std::uint16_t requester_port;
    bool console_link_says_yes;
    std::vector<Offered> offered;
  };
  // Reach is 0 when the holder has a port, 1 when just the requester has one, and 2 for the linked
  // storage, which comes with neither address nor port. A yes from link 9 takes that storage off
  // the list, so with both sides firewalled nothing is left.
  const Case cases[] = {
      {"bob reachable, the linked storage offered without an address", 6699, 0, false,
       {{2, 0, kBobIp, 6699, 850, kBobLink}, {3, 2, 0, 0, 1000, kConsoleLink}}},
      {"bob firewalled, the requester reachable, the link says yes", 0, 6699, true,
       {{2, 1, kBobIp, 0, 850, kBobLink}}},
      {"both firewalled", 0, 0, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_.links.devices.at(kBob).port = c.bob_port;
    // Cleared so that a yes from the case before does not carry over.
    outbox_->answering_yes.clear();
    if (c.console_link_says_yes) {
      outbox_->answering_yes.insert(kConsoleLink);
    }
    const auto candidates = collect_holder_candidates(state_, call_, seeded_.registry, 1, c.requester_port);
    ASSERT_TRUE(candidates.has_value());
    std::vector<Offered> offered;
    for (const HolderCandidate& candidate : *candidates) {
      EXPECT_EQ(candidate.holder.kind, VwbHolderKind::LinkedDevice);
      offered.push_back({candidate.holder.owner_id, candidate.reach, candidate.address,
                         candidate.data_port, candidate.free_bytes, candidate.holder.link});
    }
    EXPECT_EQ(offered, c.offered);
  }
  // For the linked storage's own owner: alice's device here, then bob's.
  const auto others = collect_holder_candidates(state_, call_, seeded_.registry, 3, 6699);
  ASSERT_TRUE(others.has_value());
  ASSERT_EQ(others->size(), 2U);
  EXPECT_EQ(others->at(0).holder.kind, VwbHolderKind::Session);
  // A linked holder carries the keys by which its own server finds the device and also the row id
  // here, against which reservations are counted.
  const VwbPlacementHolder& bob = others->at(1).holder;
  EXPECT_EQ(bob.owner_key, key32_of(0xba));
  EXPECT_EQ(bob.pc_id, key16_of(0xdc));
  EXPECT_EQ(bob.device_id, 2);
}

TEST_F(VwbLinkedHoldersTest, AnAcceptedOfferOnALinkedDeviceIsRelayedToItsServer) {
  // With the console gone bob is the one candidate, so the reply can be written out in full.
  state_.links.devices.erase(kConsole);
  // The mark is derived from the registry's mark key, the placer's owner key and the holder's
  // owner key, in that order.
  const std::string mark = [&] {
    const auto mark_key = vwb_records::mark_key(seeded_.registry);
    return hex_encode(key_bytes(placement_mark(*mark_key, key32_of(0xab), key32_of(0xba))));
  }();
  // Each placement draws 8 bytes for the holder, then 16 for its key.
  const auto place = [&](std::uint8_t unit) {
    const std::string unit_hex = hex_encode(key_bytes(key16_of(unit)));
    // Asks for one fragment of 50 bytes for a unit of 100 bytes.
    const Texts offers =
        request(protocol::wire(protocol::MessageType::BackupPlaceRequest), unit_hex + " 100 50 1");
    // The placement key is the latest draw, so draws_ now holds its repeated byte.
    const std::string key = hex_encode(key_bytes(key16_of(draws_)));
    EXPECT_EQ(offers, (Texts{"9341:" + unit_hex + " 1800 1 " + key + " " + std::to_string(kBobIp) +
                             " 6699 0 0 - " + mark}));
    return key;
  };
  const std::string root = repeated_hex("77", 32);
  const std::string key = place(0x31);
  ASSERT_EQ(state_.placements.size(), 1U);
  EXPECT_EQ(state_.placements.begin()->second.holder.kind, VwbHolderKind::LinkedDevice);
  // An empty answer means success: the placer hears nothing until the holder confirms.
  EXPECT_EQ(request(protocol::wire(protocol::MessageType::BackupAcceptRequest), key + " 0 " + root),
            Texts{});
  // The outbox text starts with link 7 and the relay type 8046, then names the device by user,
  // owner key and device key. From the second placement key on it is the 9342 notice a holder
  // logged in here would get, ending in alice's address and port.
  EXPECT_EQ(outbox_->sent,
            (Texts{"7 8046 " + key + " pc 9342 fragment bob " + repeated_hex("ba", 32) + " " +
                   repeated_hex("dc", 16) + " " + key + " 1800 50 " + root + " 0 7 6700 -"}));
  // The accepted placement stays, now in state 1, to wait for the confirmation.
  EXPECT_EQ(state_.placements.begin()->second.state, 1);

  // Once its link no longer announces the device as serving there, the offer goes.
  struct Gone {
    const char* name;
    std::int32_t link;
    bool flag;
  };
  // Units 0x41 and 0x42 follow, so neither offer replaces the accepted one for 0x31.
  std::uint8_t unit = 0x40;
  for (const Gone& gone : {Gone{"announced by another link", 8, true},
                           Gone{"no longer serving", kBobLink, false}}) {
    SCOPED_TRACE(gone.name);
    // Undoes the change of the case before, since a device that does not serve would not be
    // offered at all.
    state_.links.devices[kBob] = VwbLinkedDevice{kBobLink, true, kBobIp, 6699, std::nullopt, {}};
    const std::string offered = place(++unit);
    // The change comes after the offer and before the acceptance, so it is the acceptance that has
    // to look at the device again.
    state_.links.devices.at(kBob).link = gone.link;
    state_.links.devices.at(kBob).flag = gone.flag;
    EXPECT_EQ(
        request(protocol::wire(protocol::MessageType::BackupAcceptRequest), offered + " 0 " + root),
        (Texts{"9339:9 9343 " + offered}));
    // The refused offer is removed, not kept for another try.
    EXPECT_FALSE(state_.placements.contains(key16_of(draws_)));
  }
  // Just the first acceptance reached the link; neither refused one was relayed.
  EXPECT_EQ(outbox_->sent.size(), 1U);
}

} // namespace
} // namespace kestrum::testing::vwb_linked_holders_test
