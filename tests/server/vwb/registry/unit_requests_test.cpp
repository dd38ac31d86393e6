// An owner's unit requests over a real registry file: the listing (9332), the required
// count (9346) and the removals of units and fragments (9347, 9348).

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frames/message_type.hpp"
#include "server/support/captured_lines.hpp"
#include "server/vwb/directory_sources.hpp"
#include "server/vwb/registry/registry_call.hpp"
#include "server/vwb/registry/seeded_registry_test.hpp"
#include "server/vwb/registry_files.hpp"
#include "server/vwb/reply_texts.hpp"
#include "vwb/records/ledger_tallies.hpp"
#include "vwb/registry/holder_candidates.hpp"
#include "vwb/registry/units/fragment_report.hpp"
#include "vwb/registry/units/unit_changes.hpp"
#include "vwb/registry/units/unit_listing.hpp"

namespace kestrum::testing::vwb_unit_requests_test {
namespace {

using Texts = std::vector<std::string>;

// Hands requests straight to the handlers and checks the reply texts together with the rows left
// in a seeded registry. send() picks the handler by message type and passes it the shared session
// table and call state; the handler knows the requester by the session, so unbinding a session
// brings out that refusal. A reply text is a message type, a colon and the payload, and a change
// that succeeds answers with nothing. Case tables run in order on one registry, so a row's
// expected result can depend on the rows before it.
constexpr std::int64_t kNow = 1'000'000;
// The key that seed_two_owners gives alice's object 1. No stored object has kUnknown, though one
// test places pending offers under it.
const std::string kUnit = repeated_hex("ef", 16);
const std::string kUnknown = repeated_hex("01", 16);

// What bob (owner 2) has been charged.
constexpr std::string_view kBobDeducted =
    "SELECT COALESCE(SUM(deducted_bytes), 0) FROM backup_owner_tallies WHERE owner_id = 2";

// Alice (owner 1) owns unit ef.. (private, 300 bytes, required 2) with fragment 3 on
// bob's device; her session is bound, bob's (owner 2) too.
class VwbUnitRequestsTest : public SeededRegistryTest {
protected:
  // call_ keeps a pointer to sources_, so a test can change the rates later and the next request
  // sees them. operator[] creates both session records, which the tests' later at() calls rely on.
  VwbUnitRequestsTest() : SeededRegistryTest(kNow) {
    call_.sources = &sources_;
    for (const auto& [byte, owner] : {std::pair{1, 1}, std::pair{2, 2}}) {
      VwbSessionRecord& record = state_.table.records[session_of(byte)];
      record.owner = owner;
      record.payload_budget = 2048;
    }
  }

  // A type that none of the four comparisons match falls through to handle_forget_fragment, so a
  // new request type needs its own branch before a test can send it.
  Texts send(std::uint8_t session, std::uint16_t type, const std::string& payload) {
    VwbRequestContext request{state_, call_, session_of(session), type};
    VwbHandlerResult answered = type == protocol::wire(protocol::MessageType::BackupFragmentReport)
                                    ? handle_fragment_report(request, payload)
                                : type == protocol::wire(protocol::MessageType::BackupListUnits)
                                    ? handle_list_units(request, payload)
                                : type == protocol::wire(protocol::MessageType::BackupRequiredCount)
                                    ? handle_required_count(request, payload)
                                : type == protocol::wire(protocol::MessageType::BackupForgetUnit)
                                    ? handle_forget_unit(request, payload)
                                    : handle_forget_fragment(request, payload);
    return answer_texts(answered);
  }

  // Alice's shared unit 05.. (content 11.., 900 bytes on her PC cd..) beside ef.., as
  // object 2 with `required_count`.
  void seed_shared_unit(std::uint64_t required_count) {
    // Hash 11.. is the one bob's device already holds from the seeding, so this unit starts out
    // with one holder.
    run_sql(seeded_.registry.raw(),
            "INSERT INTO backup_objects (id, owner_id, object_key, kind, share_hash, pc_id, "
            "size_bytes, required_count, created_at) VALUES (2, 1, x'" +
                repeated_hex("05", 16) + "', 'shared', x'" + repeated_hex("11", 32) + "', x'" +
                repeated_hex("cd", 16) + "', 900, " + std::to_string(required_count) + ", 10)");
  }

  SetSources sources_;
};

TEST_F(VwbUnitRequestsTest, UnitsAreListedByKeyOrPage) {
  // Bob's device was last seen a rate window ago, offline: its stored rate times 1/e.
  run_sql(seeded_.registry.raw(), "UPDATE backup_devices SET online_rate = 1, rate_online = 0, "
                                  "rate_updated_at = " +
                                      std::to_string(kNow - 7 * 86'400) + " WHERE id = 2");
  // The mark depends on a key read from this registry and on the owner keys of alice (ab..) and
  // bob (ba..), so it is computed here, not written out as text.
  const auto mark = placement_mark(*vwb_records::mark_key(seeded_.registry), key32_of(0xab),
                                   key32_of(0xba));
  // After key and kind come the size, the required count and the number of fragments; the one
  // fragment opens with its index 3 and its rate. The last 0 counts share holders.
  const std::string record = "9333:unit " + kUnit + " private 300 2 1 3 " +
                             std::to_string(wire_rate(std::exp(-1.0))) + " 0 " +
                             hex_encode(key_bytes(mark)) + " 0";
  // `record` is built with wire_rate itself, so this line pins the scale: exp(-1) = 0.36788
  // becomes 3678, ten-thousandths with the rest cut off.
  ASSERT_EQ(wire_rate(std::exp(-1.0)), 3678U);

  struct Case {
    const char* name;
    std::uint8_t session;
    std::string payload;
    Texts reply;
  };
  // The closing line counts the unit records sent and names the last one's key, or - without any.
  // An unknown key gets its own error and is not counted, so two keys asked give `end 1`, while a
  // repeated key is sent and counted twice. A page starts strictly after its cursor, so paging
  // from kUnit finds nothing.
  const Case cases[] = {
      {"an unknown key among known ones", 1, "keys " + kUnknown + " " + kUnit,
       {"9339:5 9332 " + kUnknown, record, "9333:end 1 " + kUnit}},
      {"a repeated key", 1, "keys " + kUnit + " " + kUnit, {record, record, "9333:end 2 " + kUnit}},
      {"the first page", 1, "page - 1", {record, "9333:end 1 " + kUnit}},
      {"the page after the last unit", 1, "page " + kUnit + " 5", {"9333:end 0 -"}},
      {"an owner without units", 2, "page - 1", {"9333:end 0 -"}},
      {"limit 0", 1, "page - 0", {"9339:1 9332"}},
      {"keys without a key", 1, "keys", {"9339:1 9332"}},
      {"an upper-case cursor", 1, "page " + repeated_hex("EF", 16) + " 1", {"9339:1 9332"}},
      {"another form", 1, "list - 1", {"9339:1 9332"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(send(c.session, protocol::wire(protocol::MessageType::BackupListUnits), c.payload),
              c.reply)
        << c.name;
  }
  // Unbinding comes last because it holds for the rest of the test. The payload is one that worked
  // above, so the refusal comes from the missing owner.
  state_.table.records.at(session_of(1)).owner.reset();
  EXPECT_EQ(send(1, protocol::wire(protocol::MessageType::BackupListUnits), "page - 1"),
            (Texts{"9339:2 9332"}));
}

TEST_F(VwbUnitRequestsTest, ASharedUnitListsItsHoldersRatesHighestFirstWithinTheBudget) {
  // Alice shares content 11.., which bob's device holds; carol's holding is decaying.
  seed_shared_unit(0);
  seed_owner(seeded_.registry.raw(), 3, "carol", "ca");
  seed_owner(seeded_.registry.raw(), 4, "dave", "da");
  seed_device(seeded_.registry.raw(), 3, 3, "c3", 1);
  seed_device(seeded_.registry.raw(), 4, 4, "d4", 1);
  // Carol's row gets a decay start and dave's gets NULL. With bob's seeded row that makes three
  // holdings, of which two are listed.
  run_sql(seeded_.registry.raw(),
          "INSERT INTO backup_share_holders (share_hash, device_id, pc_id, earned_bytes, "
          "pc_seen_at, decay_started_at) VALUES (x'" +
              repeated_hex("11", 32) + "', 3, x'" + repeated_hex("c3", 16) + "', 5, 10, 20), (x'" +
              repeated_hex("11", 32) + "', 4, x'" + repeated_hex("d4", 16) + "', 5, 10, NULL);");
  // Keyed by username key. Dave's 1.5 is capped at 10000, bob's 0.25 becomes 2500, and carol's 0.9
  // must not show up as 9000.
  sources_.rates = std::map<std::string, double>{{"bob", 0.25}, {"dave", 1.5}, {"carol", 0.9}};
  const std::string head = "9333:unit " + repeated_hex("05", 16) + " shared 900 0 0 2";
  EXPECT_EQ(send(1, protocol::wire(protocol::MessageType::BackupListUnits),
                 "keys " + repeated_hex("05", 16)),
            (Texts{head + " 10000 2500", "9333:end 1 " + repeated_hex("05", 16)}));

  // A failing rate lookup still counts the holders, at rate 0.
  sources_.rates = std::unexpected(std::string("directory down"));
  // Capturing starts after the successful request, so the one line expected below belongs to the
  // failing lookup.
  testing::CapturedLines lines;
  EXPECT_EQ(send(1, protocol::wire(protocol::MessageType::BackupListUnits),
                 "keys " + repeated_hex("05", 16))[0],
            head + " 0 0");
  EXPECT_EQ(lines.lines, (std::vector<std::string>{"KESTRUM_VWB_BACKUP_DEGRADED stage=holder-rates "
                                                   "error_id=directory error=directory down\n"}));
}

// The holder count stays 4 even when rates are cut off, so a reader of the record must expect
// fewer rates than holders.
TEST(VwbUnitRecord, HolderRatesStopAtTheFirstThatWouldPassTheBudget) {
  vwb_records::ObjectRow unit;
  unit.object_key = key16_of(0x05);
  unit.share_hash = key32_of(0x11);
  unit.size_bytes = 10;
  const std::vector<std::uint32_t> rates{10000, 5000, 7, 1};
  const std::string all = format_unit_record(unit, {}, 4, rates, 4096);
  ASSERT_TRUE(all.ends_with(" 0 0 4 10000 5000 7 1")) << all;
  const std::string prefix = all.substr(0, all.size() - std::string(" 7 1").size());
  EXPECT_EQ(format_unit_record(unit, {}, 4, rates, prefix.size()), prefix);
  // A rate costs its digits and the space before them: one spare byte cannot hold " 7", while two
  // can but leave no room for " 1".
  EXPECT_EQ(format_unit_record(unit, {}, 4, rates, prefix.size() + 1), prefix);
  EXPECT_EQ(format_unit_record(unit, {}, 4, rates, prefix.size() + 2), prefix + " 7");
}

TEST_F(VwbUnitRequestsTest, TheRequiredCountIsCheckedAgainstTheTotalAndTheKind) {
  seed_shared_unit(4);
  const std::string shared = repeated_hex("05", 16);
  struct Case {
    std::string payload;
    Texts reply;
    std::int64_t stored; // the unit's required count afterwards
  };
  // `stored` carries over: a refused request leaves the value of the last accepted one, 255 from
  // the third row on. For the private unit 1 <= required <= total <= 255 holds, so 4 of 3 and 1 of
  // 256 are refused. The shared unit is seeded with 4 so that the accepted `0 0` visibly changes
  // it.
  const Case cases[] = {
      {kUnit + " 1 1", {}, 1},
      {kUnit + " 3 255", {}, 3},
      {kUnit + " 255 255", {}, 255},
      {kUnit + " 255 255", {}, 255},
      {kUnit + " 0 5", {"9339:1 9346 " + kUnit}, 255},
      {kUnit + " 4 3", {"9339:1 9346 " + kUnit}, 255},
      {kUnit + " 1 256", {"9339:1 9346 " + kUnit}, 255},
      {kUnit + " 0 0", {"9339:1 9346 " + kUnit}, 255},
      {shared + " 0 0", {}, 0},
      {kUnknown + " 1 1", {"9339:5 9346 " + kUnknown}, 255},
      {kUnit + " 1", {"9339:1 9346 " + kUnit}, 255},
      {kUnit + " -1 1", {"9339:1 9346 " + kUnit}, 255},
  };
  std::int64_t revision = number("SELECT sync_revision FROM backup_objects WHERE id = 1");
  for (const Case& c : cases) {
    EXPECT_EQ(send(1, protocol::wire(protocol::MessageType::BackupRequiredCount), c.payload),
              c.reply)
        << c.payload;
    // kUnknown has no row to read, so its case checks that unit 1 stayed as it was.
    const bool on_shared = c.payload.starts_with(shared);
    EXPECT_EQ(number(on_shared ? "SELECT required_count FROM backup_objects WHERE id = 2"
                               : "SELECT required_count FROM backup_objects WHERE id = 1"),
              c.stored)
        << c.payload;
    if (c.reply.empty() && !on_shared) {
      // Every accepted write stamps the unit anew, a repeated one too.
      const std::int64_t now = number("SELECT sync_revision FROM backup_objects WHERE id = 1");
      // The third and fourth cases both store 255; an equal revision would mean the repeated write
      // had been skipped.
      EXPECT_GT(now, revision) << c.payload;
      revision = now;
    }
  }
  state_.table.records.at(session_of(1)).owner.reset();
  EXPECT_EQ(send(1, protocol::wire(protocol::MessageType::BackupRequiredCount), kUnit + " 1 1"),
            (Texts{"9339:2 9346 " + kUnit}));
}

TEST_F(VwbUnitRequestsTest, ForgettingAUnitWithdrawsItsOffersEvenWhenItIsUnknown) {
  // Offers are stored under a key of their own, so several can name one unit, and a withdrawal has
  // to match placer and unit key together.
  const auto offer = [&](std::uint8_t key, std::int64_t placer, const BackupKey16& unit) {
    VwbPendingPlacement placement;
    placement.placer_owner_id = placer;
    placement.unit_key = unit;
    placement.created_at = kNow;
    state_.placements[key16_of(key)] = placement;
  };
  offer(1, 1, key16_of(0x01)); // alice's offers for a unit never confirmed
  offer(2, 1, key16_of(0x01));
  offer(3, 1, key16_of(0xef)); // and for the stored one
  offer(4, 2, key16_of(0x01)); // bob's unit of the same key

  EXPECT_EQ(send(1, protocol::wire(protocol::MessageType::BackupForgetUnit), kUnknown),
            (Texts{"9339:5 9347 " + kUnknown}));
  // Offers 1 and 2 are gone although the reply was an error. Offer 3 stays because it names
  // another unit, offer 4 because bob placed it.
  EXPECT_EQ(state_.placements.size(), 2U);
  EXPECT_TRUE(state_.placements.contains(key16_of(4)));

  // This takes offer 3 along with the object's row and its fragment, and leaves one object
  // tombstone behind.
  EXPECT_EQ(send(1, protocol::wire(protocol::MessageType::BackupForgetUnit), kUnit), Texts{});
  EXPECT_EQ(state_.placements.size(), 1U);
  EXPECT_EQ(number("SELECT COUNT(*) FROM backup_objects"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM backup_fragments"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM backup_sync_tombstones WHERE kind = 'object'"), 1);

  // The unit no longer exists, so error 1 in place of 5 shows that the payload's form is checked
  // before the unit is looked up.
  EXPECT_EQ(send(1, protocol::wire(protocol::MessageType::BackupForgetUnit), kUnit + " 3"),
            (Texts{"9339:1 9347 " + kUnit}));
  state_.table.records.at(session_of(1)).owner.reset();
  EXPECT_EQ(send(1, protocol::wire(protocol::MessageType::BackupForgetUnit), kUnit),
            (Texts{"9339:2 9347 " + kUnit}));
}

TEST_F(VwbUnitRequestsTest, ForgettingAFragmentKeepsWhatARestoreNeeds) {
  struct Case {
    const char* name;
    std::int64_t required;
    std::string payload;
    Texts reply;
    std::int64_t fragments_left;
  };
  // The unit stores one fragment, index 3, so the case that removes it has to come last. With
  // required 1 the removal would leave 0 fragments, too few for a restore, and is refused;
  // required 0 sets no such floor. The reply writes the index as a number, so 003 comes back as 3.
  const Case cases[] = {
      {"index 255 is malformed", 2, kUnit + " 255", {"9339:1 9348 " + kUnit + " 255"}, 1},
      {"an index the unit does not store", 2, kUnit + " 7", {"9339:15 9348 " + kUnit + " 7"}, 1},
      {"the one fragment a restore needs", 1, kUnit + " 3", {"9339:16 9348 " + kUnit + " 3"}, 1},
      {"an unknown unit", 1, kUnknown + " 3", {"9339:5 9348 " + kUnknown + " 3"}, 1},
      {"leading zeros are read as the index", 1, kUnit + " 003", {"9339:16 9348 " + kUnit + " 3"},
       1},
      {"no required count", 0, kUnit + " 3", {}, 0},
  };
  for (const Case& c : cases) {
    // Set before each request because the answer depends on it. Alice's unit is the one object
    // here, so the update needs no WHERE.
    run_sql(seeded_.registry.raw(),
            "UPDATE backup_objects SET required_count = " + std::to_string(c.required));
    EXPECT_EQ(send(1, protocol::wire(protocol::MessageType::BackupForgetFragment), c.payload),
              c.reply)
        << c.name;
    EXPECT_EQ(number("SELECT COUNT(*) FROM backup_fragments"), c.fragments_left) << c.name;
  }
}

TEST_F(VwbUnitRequestsTest, AFragmentReportRemovesWhatTheDeviceNoLongerNames) {
  // Bob's device holds fragment 1 (root 99..) and fragment 2 (root 88.., earned 40).
  run_sql(seeded_.registry.raw(),
          "INSERT INTO backup_fragments (id, object_id, fragment_index, device_id, size_bytes, "
          "merkle_root, created_at, earned_bytes) VALUES (2, 1, 4, 2, 40, x'" +
              repeated_hex("88", 32) + "', 10, 40)");
  // Both sessions get the same owner and device and differ in generation, which decides whose
  // report is taken: 4 is refused while 5 exists.
  const auto serve = [&](std::uint8_t session, std::uint64_t generation) {
    VwbSessionRecord& record = state_.table.records[session_of(session)];
    record.owner = 2;
    record.device = key16_of(0xdc);
    record.offered = 1000;
    record.generation = generation;
  };
  serve(2, 5);
  serve(3, 4); // an older session of the same device
  const std::string root99 = repeated_hex("99", 32);
  struct Step {
    const char* name;
    std::uint8_t session;
    std::string payload;
    Texts reply;
    std::int64_t fragments; // left on the device
  };
  // Part 0 starts a report, a later part has to continue it in the same mode, and fragments are
  // removed when the last part arrives. The steps share that state, so their order matters: a
  // malformed part drops what was begun. The final two steps name only 99.., so 88.. goes at part
  // 1 of 2, although that part carries no root itself.
  const Step steps[] = {
      {"part 1 before part 0", 2, "1 2", {"9339:1 9353"}, 2},
      {"not the newest session", 3, "0 1 " + root99, {"9339:20 9353"}, 2},
      {"part 0 of 2, an unknown root ignored", 2, "0 2 " + root99 + " " + repeated_hex("77", 32),
       {}, 2},
      {"an upper-case root ends the report", 2, "1 2 " + repeated_hex("AA", 32), {"9339:1 9353"},
       2},
      {"so its part 1 has nothing to continue", 2, "1 2", {"9339:1 9353"}, 2},
      {"part 0 of 2 again", 2, "ledger 0 2 " + root99, {}, 2},
      {"another mode does not continue it", 2, "1 2", {"9339:1 9353"}, 2},
      {"a part number past the count", 2, "2 2", {"9339:1 9353"}, 2},
      {"a report of every root removes nothing", 2, "0 1 " + repeated_hex("88", 32) + " " + root99,
       {}, 2},
      {"a two-part report keeps what it named", 2, "0 2 " + root99, {}, 2},
      {"its last part", 2, "1 2", {}, 1},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(send(step.session, protocol::wire(protocol::MessageType::BackupFragmentReport),
                   step.payload),
              step.reply)
        << step.name;
    EXPECT_EQ(number("SELECT COUNT(*) FROM backup_fragments WHERE device_id = 2"), step.fragments)
        << step.name;
  }
  // A plain report charges bob for the lost fragment.
  EXPECT_EQ(number(kBobDeducted), 40);

  // A report of one part is first and last at once. Naming no root, it gives up everything:
  // fragment 1 goes, and its 100 earned bytes raise the deduction from 40 to 140.
  EXPECT_EQ(send(2, protocol::wire(protocol::MessageType::BackupFragmentReport), "0 1"), Texts{});
  EXPECT_EQ(number("SELECT COUNT(*) FROM backup_fragments"), 0);
  EXPECT_EQ(number(kBobDeducted), 140);

  // The owner stays bound, so this refusal comes from the missing device alone.
  state_.table.records.at(session_of(2)).device.reset();
  EXPECT_EQ(send(2, protocol::wire(protocol::MessageType::BackupFragmentReport), "0 1"),
            (Texts{"9339:2 9353"}));
}

} // namespace
} // namespace kestrum::testing::vwb_unit_requests_test
