// Shared objects over a real registry file: register-roots requests (9334) that are
// answered, refused or parked until the session proves the content, the settling of
// parked registrations by a proof outcome, and whether a share is held well enough.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
#include "vwb/registry/device_allowance.hpp"
#include "vwb/registry/holders/holder_steps.hpp"
#include "vwb/registry/holders/shared_objects.hpp"

namespace kestrum::testing::vwb_shared_objects_test {
namespace {

using Texts = std::vector<std::string>;

const std::string kKey = repeated_hex("0a", 16);
const std::string kOther = repeated_hex("0b", 16);
const std::string kHash = repeated_hex("44", 32);

std::string frame_text(const protocol::Frame& frame) {
  return std::to_string(frame.message_type) + ":" + std::string(frame.payload.view());
}
Texts frame_texts(const std::vector<protocol::Frame>& frames) {
  Texts out;
  for (const protocol::Frame& frame : frames) {
    out.push_back(frame_text(frame));
  }
  return out;
}

// Alice (owner 1, pc cd..) shares content 44.. of 100 bytes; bob (owner 2, pc dc..)
// shares it too and is online all the time. Both sessions serve their devices.
class VwbSharedObjectsTest : public SeededRegistryTest {
protected:
  VwbSharedObjectsTest() : SeededRegistryTest(50'000) {
    call_.sources = &sources_;
    call_.random = testing::random_bytes_of(0);
    serve(alice_, 1, 0xcd, "alice");
    // Bob's device is the one candidate holder: online here with a data port.
    auto [sender, receiver] = make_session_outbox(io_.get_executor(), 1'000'000);
    serve(bob_, 2, 0xdc, "bob").outlet = sender;
    bob_outbox_.emplace(std::move(receiver));
    sources_.addresses[bob_] = UserAddress{0x0a000002, 6699};
    sources_.shares[alice_] = {{key32_of(0x44), 100}};
    sources_.shares[bob_] = {{key32_of(0x44), 100}};
    sources_.rates = {{"bob", 1.0}};
  }

  VwbSessionRecord& serve(const SessionHandle& session, std::int64_t owner, std::uint8_t pc,
                          std::string user) {
    return testing::bind_user_serving_session(state_.table, session, owner, key16_of(pc), user, 2048);
  }
  VwbRequestOutcome request(const std::string& payload) {
    VwbRequestContext context{state_, call_, alice_,
                              protocol::wire(protocol::MessageType::BackupRegisterRoots)};
    VwbHandlerResult answered = handle_register_roots(context, payload);
    EXPECT_TRUE(answered.has_value()) << (answered ? "" : error_text(answered.error()));
    return answered ? std::move(*answered) : VwbRequestOutcome{};
  }
  VwbSessionRecord& alice() { return state_.table.records.at(alice_); }
  std::int64_t shared_objects() {
    return number("SELECT COUNT(*) FROM backup_objects WHERE kind = 'shared'");
  }

  std::optional<BudgetedReceiver> bob_outbox_;
  testing::DirectorySources sources_;
  const SessionHandle alice_ = session_of(1);
  const SessionHandle bob_ = session_of(2);
};

TEST_F(VwbSharedObjectsTest, ARequestIsRefusedParkedOrRegistered) {
  const std::string registered = "9335:" + kKey + " " + kHash + " 1 10000";
  struct Case {
    const char* name;
    std::string payload;
    bool proved;
    Texts reply;
    std::uint8_t flag;
    std::int64_t objects;
  };
  const Case cases[] = {
      {"upper-case hash", kKey + " " + repeated_hex("4A", 32) + " 100", true, {"9339:1 9334 " + kKey}, 0, 0},
      {"size 0", kKey + " " + kHash + " 0", true, {"9339:1 9334 " + kKey}, 0, 0},
      {"two fields", kKey + " " + kHash, true, {"9339:1 9334 " + kKey}, 0, 0},
      {"a size one byte off", kKey + " " + kHash + " 101", true, {"9339:10 9334 " + kKey}, 0, 0},
      {"a file not shared", kKey + " " + repeated_hex("45", 32) + " 100", true, {"9339:10 9334 " + kKey}, 0, 0},
      {"shared, not proved yet", kKey + " " + kHash + " 100", false, {}, 1, 0},
      {"proved", kKey + " " + kHash + " 100", true, {registered}, 0, 1},
      {"the same again", kKey + " " + kHash + " 100", true, {registered}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.proved) {
      alice().proved_roots.insert(key32_of(0x44));
    } else {
      alice().proved_roots.clear();
    }
    const VwbRequestOutcome outcome = request(c.payload);
    EXPECT_EQ(reply_texts(outcome), c.reply);
    EXPECT_EQ(outcome.flag, c.flag);
    EXPECT_EQ(shared_objects(), c.objects);
  }
  // Both devices hold the share: alice's own and bob's, who shares it now.
  EXPECT_EQ(number("SELECT COUNT(*) FROM backup_share_holders WHERE share_hash = x'" + kHash + "'"), 2);
  EXPECT_TRUE(alice().holder_roots.contains(key32_of(0x44)));
  EXPECT_TRUE(state_.table.records.at(bob_).holder_roots.contains(key32_of(0x44)));

  // The key is taken: another size of the same content is code 6, a private object's key 10.
  auto six = register_shared_object(state_, call_, alice_, key16_of(0x0a), key32_of(0x44), 99);
  ASSERT_TRUE(six.has_value());
  EXPECT_EQ(frame_text(*six), "9339:6 9334 " + kKey);
  auto ten = register_shared_object(state_, call_, alice_, key16_of(0xef), key32_of(0x44), 100);
  ASSERT_TRUE(ten.has_value());
  EXPECT_EQ(frame_text(*ten), "9339:10 9334 " + repeated_hex("ef", 16));
}

TEST_F(VwbSharedObjectsTest, ARegistrationNeedsADeviceRowAndRoom) {
  alice().proved_roots.insert(key32_of(0x44));
  // A record on a PC without a device row: code 7; a record without a device: code 2.
  alice().device = key16_of(0x77);
  EXPECT_EQ(reply_texts(request(kKey + " " + kHash + " 100")), (Texts{"9339:7 9334 " + kKey}));
  alice().device.reset();
  EXPECT_EQ(reply_texts(request(kKey + " " + kHash + " 100")), (Texts{"9339:2 9334 " + kKey}));
  alice().device = key16_of(0xcd);
  // Alice offers 1000 bytes and keeps 100 on bob's device: with one candidate holder her
  // base allowance is 750, her share capacity 0 (one holder is not enough): 750 fit, 751 not.
  sources_.shares[alice_] = {{key32_of(0x44), 751}};
  EXPECT_EQ(reply_texts(request(kKey + " " + kHash + " 751")), (Texts{"9339:7 9334 " + kKey}));
  sources_.shares[alice_] = {{key32_of(0x44), 750}};
  EXPECT_EQ(reply_texts(request(kKey + " " + kHash + " 750")).size(), 1U);
  EXPECT_EQ(shared_objects(), 1);
}

TEST_F(VwbSharedObjectsTest, AnsweredRatesStayWithinTheBudget) {
  const std::vector<std::uint32_t> rates{10000, 9000, 5};
  const std::string head = kKey + " " + kHash + " 3";
  struct Case {
    std::uint64_t budget;
    std::string payload;
  };
  for (const Case& c : {Case{head.size(), head}, Case{head.size() + 6, head + " 10000"},
                        Case{head.size() + 10, head + " 10000"},
                        Case{head.size() + 13, head + " 10000 9000 5"}}) {
    EXPECT_EQ(format_registered_object(key16_of(0x0a), key32_of(0x44), 3, rates, c.budget),
              c.payload)
        << c.budget;
  }
}

TEST_F(VwbSharedObjectsTest, AProofSettlesTheRegistrationsParkedForItsRoot) {
  sources_.shares[alice_] = {{key32_of(0x44), 100}, {key32_of(0x55), 100}};
  for (const std::string& payload : {kKey + " " + kHash + " 100", kOther + " " + kHash + " 100",
                                     repeated_hex("0c", 16) + " " + repeated_hex("55", 32) + " 100",
                                     // replaces the first one, which moves to the end
                                     kKey + " " + kHash + " 100"}) {
    EXPECT_EQ(request(payload).flag, 1);
  }
  ASSERT_EQ(alice().parked.size(), 3U);
  // The session is asked to prove the oldest parked root, whatever else it shares.
  const auto check = check_vwb_holder(state_, call_, alice_);
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(check->root, key32_of(0x44));
  EXPECT_EQ(check->size, 100U);

  const Texts settled = frame_texts(
      register_vwb_holder_proof(state_, call_, alice_, key32_of(0x44), HolderProofVerdict::Proven));
  EXPECT_EQ(settled, (Texts{"9335:" + kOther + " " + kHash + " 1 10000",
                            "9335:" + kKey + " " + kHash + " 1 10000"}));
  ASSERT_EQ(alice().parked.size(), 1U);
  EXPECT_EQ(alice().parked[0].root, key32_of(0x55));
  EXPECT_EQ(shared_objects(), 2);

  // A failed proof refuses what waited for it.
  EXPECT_EQ(frame_texts(register_vwb_holder_proof(state_, call_, alice_, key32_of(0x55),
                                                  HolderProofVerdict::Missing)),
            (Texts{"9339:10 9334 " + repeated_hex("0c", 16)}));
  EXPECT_TRUE(alice().parked.empty());
}

TEST_F(VwbSharedObjectsTest, WithTheFeatureOffParkedRegistrationsAreRefusedAndTheSessionLeaves) {
  EXPECT_EQ(request(kKey + " " + kHash + " 100").flag, 1);
  call_.settings.enabled = false;
  EXPECT_EQ(frame_texts(register_vwb_holder_proof(state_, call_, alice_, key32_of(0x44),
                                                  HolderProofVerdict::Proven)),
            (Texts{"9339:4 9334 " + kKey}));
  EXPECT_FALSE(state_.table.records.contains(alice_));
  // Nothing was parked for bob: nothing to answer, and he stays.
  EXPECT_TRUE(
      register_vwb_holder_proof(state_, call_, bob_, key32_of(0x44), HolderProofVerdict::Proven)
          .empty());
  EXPECT_TRUE(state_.table.records.contains(bob_));
}

TEST_F(VwbSharedObjectsTest, AShareIsHeldWhenItsHoldersAreReachableEnough) {
  const SessionHandle carol = session_of(3);
  seed_owner(seeded_.registry.raw(), 3, "carol", "ca");
  seed_device(seeded_.registry.raw(), 3, 3, "ee", 1000);
  serve(carol, 3, 0xee, "carol");
  struct Case {
    const char* name;
    bool carol_shares;
    double carol_rate;
    bool rates_fail;
    bool held;
    std::size_t lines;
  };
  const Case cases[] = {
      {"one holder always online", false, 0, false, false, 0},
      {"two holders always online", true, 1.0, false, true, 0},
      {"the second one never online", true, 0.0, false, false, 0},
      {"the rates cannot be read", true, 1.0, true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sources_.shares.erase(carol);
    if (c.carol_shares) {
      sources_.shares[carol] = {{key32_of(0x44), 100}};
    }
    sources_.rates = {{"bob", 1.0}, {"carol", c.carol_rate}};
    sources_.rates_fail = c.rates_fail;
    testing::CapturedLines lines;
    const auto held = share_is_held(state_, call_, seeded_.registry, 1, key16_of(0xcd),
                                    key32_of(0x44));
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(*held, c.held);
    EXPECT_EQ(lines.lines.size(), c.lines);
  }
  // Once an object carries the share, its registered holders count, not who shares now:
  // bob's holding of share 11.. alone is not enough.
  sources_.rates_fail = false;
  testing::run_sql(seeded_.registry.raw(),
                   "INSERT INTO backup_objects (owner_id, object_key, kind, share_hash, pc_id, "
                   "size_bytes, required_count, created_at) VALUES (1, x'" + kOther +
                       "', 'shared', x'" + repeated_hex("11", 32) + "', x'" + repeated_hex("cd", 16) +
                       "', 10, 0, 10)");
  sources_.shares[carol] = {{key32_of(0x11), 10}};
  sources_.shares[bob_] = {{key32_of(0x11), 10}};
  const auto registered =
      share_is_held(state_, call_, seeded_.registry, 1, key16_of(0xcd), key32_of(0x11));
  ASSERT_TRUE(registered.has_value());
  EXPECT_FALSE(*registered);
}

} // namespace
} // namespace kestrum::testing::vwb_shared_objects_test
