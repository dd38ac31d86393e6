// The holder steps of a serving session over a real registry file: the root it proves
// next, the holdings it stopped sharing, the outcomes of its proofs and its attached files.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "server/support/captured_lines.hpp"
#include "server/vwb/directory_sources.hpp"
#include "server/vwb/recording_link_outbox.hpp"
#include "server/vwb/registry/registry_call.hpp"
#include "server/vwb/registry/seeded_registry_test.hpp"
#include "server/vwb/registry_files.hpp"
#include "vwb/registry/holders/holder_steps.hpp"

namespace kestrum::testing::vwb_holder_steps_test {
namespace {

// What bob (owner 2) has been charged.
constexpr std::string_view kBobDeducted =
    "SELECT COALESCE(SUM(deducted_bytes), 0) FROM backup_owner_tallies WHERE owner_id = 2";

// Alice (owner 1) shares content 11.. as unit 05..; bob's device (owner 2, pc dc..) holds
// it, never proved, and bob's session serves that device.
class VwbHolderStepsTest : public SeededRegistryTest {
protected:
  // The inserted object gives root 11.. a size of 900, the amount a failed proof charges bob
  // further down. The clock of 50'000 set here is the value a decay start is compared with.
  VwbHolderStepsTest() : SeededRegistryTest(50'000) {
    run_sql(seeded_.registry.raw(),
            "INSERT INTO backup_objects (id, owner_id, object_key, kind, share_hash, pc_id, "
            "size_bytes, required_count, created_at) VALUES (2, 1, x'" +
                repeated_hex("05", 16) + "', 'shared', x'" + repeated_hex("11", 32) + "', x'" +
                repeated_hex("cd", 16) + "', 900, 0, 10)");
    call_.sources = &sources_;
    call_.random = testing::random_bytes_of(0);
    // Bob's root goes into the session record by hand, so each test starts with the holding
    // registered in memory as well as stored in the file.
    serve(bob_, 2, 0xdc).holder_roots.insert(key32_of(0x11));
  }

  // Indexing creates the record when the session has none, so a test can add a sibling or another
  // owner's session in one call. Only owner and device are set; the other fields keep their
  // defaults.
  VwbSessionRecord& serve(const SessionHandle& session, std::int64_t owner, std::uint8_t pc) {
    VwbSessionRecord& record = state_.table.records[session];
    record.owner = owner;
    record.device = key16_of(pc);
    return record;
  }
  // -1 stands for a null column, a holding that is not decaying. The COALESCE does not cover a
  // missing row, so ask this only while bob's device still has a holding.
  std::int64_t decay_started() {
    return number("SELECT COALESCE(decay_started_at, -1) FROM backup_share_holders "
                  "WHERE device_id = 2");
  }

  DirectorySources sources_;
  const SessionHandle bob_ = session_of(2);
};

TEST_F(VwbHolderStepsTest, TheRootToProveIsAHoldingTheSessionStillShares) {
  // Bob shares two roots, but only 11.. is among his holder roots. The 22.. entry is there to show
  // that a shared file that is no holding is not picked for a proof.
  sources_.shares[bob_] = {{key32_of(0x11), 900}, {key32_of(0x22), 5}};
  const auto check = check_vwb_holder(state_, call_, bob_);
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(check->root, key32_of(0x11));
  EXPECT_EQ(check->size, 900U);

  struct Case {
    const char* name;
    bool off;
    bool unbound;
    bool failing;
  };
  // Each case breaks one condition and leaves the others good, so an empty answer can have only
  // that one cause.
  for (const Case& c : {Case{"feature off", true, false, false},
                        Case{"no owner", false, true, false},
                        Case{"directory down", false, false, true}}) {
    // The copy keeps the change of settings inside one case. It still points at the same sources_,
    // so directory_fails set on the member reaches it.
    VwbRegistryContext call = call_;
    call.settings.enabled = !c.off;
    sources_.directory_fails = c.failing;
    if (c.unbound) {
      state_.table.records.at(bob_).owner.reset();
    }
    testing::CapturedLines lines;
    EXPECT_FALSE(check_vwb_holder(state_, call, bob_).has_value()) << c.name;
    // A failing directory is reported with one line, while a switched-off feature and a session
    // without an owner are normal states and stay silent.
    EXPECT_EQ(lines.lines.size(), c.failing ? 1U : 0U) << c.name;
    // The owner is put back and the directory mended, or the next case would start with two
    // faults.
    state_.table.records.at(bob_).owner = 2;
    sources_.directory_fails = false;
  }
}

TEST_F(VwbHolderStepsTest, AHoldingNoLongerSharedDecaysUnlessASiblingSharesIt) {
  // A sibling session on the same PC still shares it: nothing decays, but the session
  // is no longer its registered holder.
  const SessionHandle sibling = session_of(3);
  serve(sibling, 2, 0xdc);
  sources_.shares[sibling] = {{key32_of(0x11), 900}};
  // bob_ himself has no entry in shares, so his registered root counts as no longer shared by him.
  // The sibling on the same owner and device keeps the stored holding from decaying.
  EXPECT_FALSE(check_vwb_holder(state_, call_, bob_).has_value());
  EXPECT_EQ(decay_started(), -1);
  EXPECT_TRUE(state_.table.records.at(bob_).holder_roots.empty());

  state_.table.records.erase(sibling);
  // The first check took the root out of the record. Without putting it back, the second check
  // would have no registered holding to find unshared.
  state_.table.records.at(bob_).holder_roots.insert(key32_of(0x11));
  EXPECT_FALSE(check_vwb_holder(state_, call_, bob_).has_value());
  EXPECT_EQ(decay_started(), call_.now);
}

TEST_F(VwbHolderStepsTest, ProofOutcomesChangeTheHolding) {
  struct Case {
    HolderProofVerdict verdict;
    std::int64_t holdings; // of bob's device afterwards
    std::int64_t decay;
    bool registered;
  };
  using V = HolderProofVerdict;
  // The cases run in this order on one registry, each starting from what the last one left.
  // Missing starts the decay at 50'000 and unregisters the root, Proven clears the decay and
  // registers it again, Mismatch deletes the row, and NothingRemoved then finds no row to change.
  for (const Case& c : {Case{V::Missing, 1, 50'000, false}, Case{V::Proven, 1, -1, true},
                        Case{V::Mismatch, 0, -1, false}, Case{V::NothingRemoved, 0, -1, false}}) {
    SCOPED_TRACE(static_cast<int>(c.verdict));
    EXPECT_TRUE(register_vwb_holder_proof(state_, call_, bob_, key32_of(0x11), c.verdict).empty());
    EXPECT_EQ(number("SELECT COUNT(*) FROM backup_share_holders WHERE device_id = 2"), c.holdings);
    if (c.holdings > 0) {
      EXPECT_EQ(decay_started(), c.decay);
    }
    EXPECT_EQ(state_.table.records.at(bob_).holder_roots.contains(key32_of(0x11)), c.registered);
  }
  // The root is in proved_roots although the holding itself is gone, so the two sets of a record
  // must not be taken to move together.
  EXPECT_TRUE(state_.table.records.at(bob_).proved_roots.contains(key32_of(0x11)));
  // The failed proof charged the share's size to bob.
  EXPECT_EQ(number(kBobDeducted), 900);
}

TEST_F(VwbHolderStepsTest, AttachedFilesThatAnObjectSharesBecomeHoldings) {
  const SessionHandle alice = session_of(1);
  serve(alice, 1, 0xcd);
  // An object shares 11.. but none shares 33.., so of the two roots only the first gets a row and
  // a place in holder_roots.
  attach_vwb_holder(state_, call_, alice, std::vector{key32_of(0x11), key32_of(0x33)});
  EXPECT_EQ(number("SELECT COUNT(*) FROM backup_share_holders WHERE device_id = 1"), 1);
  EXPECT_EQ(state_.table.records.at(alice).holder_roots, (std::set<BackupKey32>{key32_of(0x11)}));

  // Nothing without the database, and a failure is a line, not a change.
  call_.registry_path = seeded_.dir.path() / "missing" / "vwb-backup.sqlite";
  testing::CapturedLines lines;
  const SessionHandle carol = session_of(4);
  serve(carol, 2, 0xdc);
  attach_vwb_holder(state_, call_, carol, std::vector{key32_of(0x11)});
  EXPECT_TRUE(state_.table.records.at(carol).holder_roots.empty());
  ASSERT_EQ(lines.lines.size(), 1U);
  EXPECT_TRUE(lines.lines[0].starts_with(
      "KESTRUM_VWB_BACKUP_DEGRADED stage=holder-attach message_type=9334 error_id=sqlite"));
}

TEST_F(VwbHolderStepsTest, AttachedRootsAreAnnouncedToLinkedServers) {
  const SessionHandle alice = session_of(1);
  serve(alice, 1, 0xcd);
  auto outbox = std::make_shared<testing::RecordingLinkOutbox>();
  call_.link_outbox = outbox;
  // The header "roots alice <owner key> <pc>" is 109 bytes: one root fits a message.
  outbox->budget = 109 + 65;
  // A root adds a space and 64 hex digits, 65 bytes. Both would need 109 + 130 = 239 bytes against
  // a budget of 174, so they must go out as two messages.
  const std::vector roots{key32_of(0x11), key32_of(0x33)};
  attach_vwb_holder(state_, call_, alice, roots);
  EXPECT_TRUE(outbox->batches.empty()) << "the device was never announced";

  // The key is the owner id with the device. The name and the key ab.. stored here are the ones
  // expected in the message header.
  state_.links.announced[{1, key16_of(0xcd)}] =
      VwbAnnouncedDevice{{"alice", key32_of(0xab)}, alice, false, false};
  const std::string header = "0 0 8045 roots alice " + repeated_hex("ab", 32) + " " + repeated_hex("cd", 16);
  const std::vector<std::string> announced{header + " " + repeated_hex("11", 32),
                                           header + " " + repeated_hex("33", 32)};
  struct Case {
    const char* name;
    bool links;
    bool database;
    std::vector<BackupKey32> roots;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"every root given, stored object or not", true, true, roots, announced},
      {"also when the write failed", true, false, roots, announced},
      {"no link up", false, true, roots, {}},
      {"no roots", true, true, {}, {}},
  };
  // The cases share one outbox, because each copy of the call holds the same pointer; its batches
  // are emptied first so that a case sees its own messages only.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    outbox->batches.clear();
    outbox->links = c.links;
    VwbRegistryContext call = call_;
    if (!c.database) {
      call.registry_path = seeded_.dir.path() / "missing" / "vwb-backup.sqlite";
    }
    // Keeps the line that the missing database causes out of the test output; its text is checked
    // in the test above.
    testing::CapturedLines lines;
    attach_vwb_holder(state_, call, alice, c.roots);
    EXPECT_EQ(outbox->batches, c.sent);
  }
}

} // namespace
} // namespace kestrum::testing::vwb_holder_steps_test
