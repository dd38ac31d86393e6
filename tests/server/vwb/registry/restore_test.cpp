// Restores over a real registry file: the providers an owner is offered for an object
// (9360, answered with 9361 and 9362 notices to the providers), and the receipt (9363)
// that credits them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
#include "vwb/registry/restores/provide_receipt.hpp"
#include "vwb/registry/restores/restore_provide.hpp"
#include "vwb/registry/session_leave.hpp"

namespace kestrum::testing::vwb_restore_test {
namespace {

using Texts = std::vector<std::string>;

// The registry seed supplies this object with fragment 3 on bob's device, and the fixture adds
// fragment 4 on carol's. Both belong to alice, so one request can draw two providers.
const std::string kPrivate = repeated_hex("ef", 16); // 300 bytes: fragments 3 (bob), 4 (carol)
const std::string kSmall = repeated_hex("0b", 16);   // 100 bytes: fragments 0 (bob), 1 (carol), 60 each
const std::string kShared = repeated_hex("0d", 16);  // 500 bytes of share 11.., held by bob
constexpr std::uint32_t kAliceIp = 0x0a000001;
constexpr std::uint32_t kBobIp = 0x0a000002;
constexpr std::uint32_t kCarolIp = 0x0a000003;

// The ticket ids the test's random source draws: the n-th is 16 bytes of n.
std::string ticket(std::uint8_t n) {
  // The two digits are the high and low half of n: n = 1 gives "01", repeated to the 32 lowercase
  // hex digits that stand for 16 bytes.
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::string byte{kDigits[n >> 4], kDigits[n & 15]};
  return repeated_hex(byte, 16);
}

// Writes one provider as a 9361 reply lists it. The leading space lets a test append entries
// straight to the reply's head. The address is printed as a decimal number, so kBobIp appears as
// 167772162. A holder has no fragment index and passes "-" for it.
std::string entry(std::uint8_t n, std::string_view kind, std::string_view index,
                  std::string_view content, std::uint32_t ip, std::uint16_t port, int reach) {
  return " " + ticket(n) + " " + std::string(kind) + " " + std::string(index) + " " +
         repeated_hex(content, 32) + " " + std::to_string(ip) + " " + std::to_string(port) + " " +
         std::to_string(reach) + " -";
}

// Alice (owner 1) makes the requests, and bob (owner 2) and carol (owner 3) provide. The handlers
// are called directly, so a test sees three results: the reply returned to alice, the notices in
// the providers' outboxes and the rows in the registry file. Ticket numbers run on through a whole
// test, so an expected ticket(n) depends on the requests made before it.
class VwbRestoreTest : public SeededRegistryTest {
protected:
  VwbRestoreTest() : SeededRegistryTest(50'000) {
    // Carol has to exist before the insert below, whose fragment rows name device 3.
    seed_third_owner(seeded_.registry.raw(), "carol", "ca");
    // Object 3 needs one fragment and has two, while object 4 needs none and has no fragment rows,
    // so only a user sharing its content can provide it. The new fragments start with earned_bytes
    // equal to their size, which is why the receipt test expects 60 + 60 = 120 and 60 + 40 = 100.
    run_sql(seeded_.registry.raw(),
            "INSERT INTO backup_objects (id, owner_id, object_key, kind, share_hash, pc_id, "
                "size_bytes, required_count, created_at) VALUES "
                "(3, 1, x'" + kSmall + "', 'private', NULL, x'" + repeated_hex("cd", 16) +
                "', 100, 1, 10), (4, 1, x'" + kShared + "', 'shared', x'" + repeated_hex("11", 32) +
                "', x'" + repeated_hex("cd", 16) + "', 500, 0, 10);"
                "INSERT INTO backup_fragments (id, object_id, fragment_index, device_id, "
                "size_bytes, merkle_root, created_at, earned_bytes) VALUES "
                "(2, 1, 4, 3, 100, x'" + repeated_hex("88", 32) + "', 10, 100), "
                "(3, 3, 0, 2, 60, x'" + repeated_hex("77", 32) + "', 10, 60), "
                "(4, 3, 1, 3, 60, x'" + repeated_hex("66", 32) + "', 10, 60)");
    call_.sources = &sources_;
    // The counter goes up before each draw, so with draws_ at 0 the first ticket is 16 bytes of 1,
    // matching ticket(1). A further use of this random source in the handlers would shift the
    // expected tickets.
    call_.random = random_bytes_counting(draws_);
    // Alice's receiver is dropped because her answers come back from send(). Bob's and carol's are
    // kept, since their notices can only be read there.
    serve(alice_, 1, 0xcd, "alice", kAliceIp, 6699);
    bob_outbox_.emplace(serve(bob_, 2, 0xdc, "bob", kBobIp, 6699));
    carol_outbox_.emplace(serve(carol_, 3, 0xee, "carol", kCarolIp, 6699));
    // The key equals the share_hash of object 4, which makes bob a holder of kShared. Carol shares
    // nothing.
    sources_.shares[bob_] = {{key32_of(0x11), 500}};
  }

  // Makes a session look like a logged-in device: a table record with an outlet, plus an address
  // in the sources. Tests change these afterwards, for example by setting a port to 0 or resetting
  // the outlet, and the next request sees the change.
  BudgetedReceiver serve(const SessionHandle& session, std::int64_t owner, std::uint8_t pc,
                         std::string user, std::uint32_t ip, std::uint16_t port) {
    auto [sender, receiver] = make_session_outbox(io_.get_executor(), 1'000'000);
    testing::bind_user_serving_session(state_.table, session, owner, key16_of(pc), user, 4096).outlet = sender;
    sources_.addresses[session] = UserAddress{ip, port};
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(receiver);
  }
  // Sends as alice whatever the test. Any type other than the provide request goes to the receipt
  // handler, so a new message type needs its own branch here. An accepted receipt has no reply and
  // gives an empty list.
  Texts send(std::uint16_t type, const std::string& payload) {
    VwbRequestContext context{state_, call_, alice_, type};
    VwbHandlerResult answered = type == protocol::wire(protocol::MessageType::BackupProvideRequest)
                                    ? handle_provide(context, payload)
                                    : handle_provide_receipt(context, payload);
    return answer_texts(answered);
  }
  // Adds up the column over all of the owner's rows. COALESCE turns the NULL sum of an owner
  // without rows into 0, so "no credit" can be compared as a number. The column name goes into the
  // SQL as text.
  std::int64_t tally(std::string_view column, int owner) {
    return number("SELECT COALESCE(SUM(" + std::string(column) +
                  "), 0) FROM backup_owner_tallies WHERE owner_id = " + std::to_string(owner));
  }
  // Writes the notice a provider receives for its ticket. The address and port are those of the
  // requester, alice, not of the provider, while the reach is the one in the matching reply entry.
  // The "9362:" prefix is five characters long, which the linked-server test relies on when it
  // cuts it off.
  std::string notice(std::uint8_t n, std::string_view content, int reach, std::uint16_t port) {
    return "9362:" + ticket(n) + " 1800 " + repeated_hex(content, 32) + " " +
           std::to_string(reach) + " " + std::to_string(kAliceIp) + " " + std::to_string(port) + " -";
  }

  // Number of the last ticket drawn. The random source in call_ holds a reference to it.
  std::uint8_t draws_ = 0;
  // call_.sources points here, so edits to addresses or shares take effect on the next request.
  testing::DirectorySources sources_;
  const SessionHandle alice_ = session_of(1);
  const SessionHandle bob_ = session_of(2);
  const SessionHandle carol_ = session_of(3);
  // Optional because serve() can fill them only in the constructor's body.
  std::optional<BudgetedReceiver> bob_outbox_;
  std::optional<BudgetedReceiver> carol_outbox_;
};

// Follows three requests in a row on one session, so the ticket numbers and the restore tally
// carry over from each to the next.
TEST_F(VwbRestoreTest, EveryReachableProviderGetsATicketUpToTheLimit) {
  // After the object key come the number of fragments needed, the ticket lifetime and the number
  // of entries. The limit of 5 is above the two providers there are, so the count is 2.
  const std::string head = "9361:" + kPrivate + " 2 1800 2";
  EXPECT_EQ(send(protocol::wire(protocol::MessageType::BackupProvideRequest), kPrivate + " 5"),
            (Texts{head + entry(1, "fragment", "3", "99", kBobIp, 6699, 0) +
                   entry(2, "fragment", "4", "88", kCarolIp, 6699, 0)}));
  // Tickets are drawn in the order of the entries, so bob's notice carries ticket 1 and carol's
  // ticket 2.
  EXPECT_EQ(outbox_texts(*bob_outbox_), (Texts{notice(1, "99", 0, 6699)}));
  EXPECT_EQ(outbox_texts(*carol_outbox_), (Texts{notice(2, "88", 0, 6699)}));
  // A restore counts the object's size, 300, and not the sizes of the fragments offered.
  EXPECT_EQ(tally("restore_bytes", 1), 300);

  // Asked again, the session's tickets are replaced and the restore is not counted twice.
  EXPECT_EQ(
      send(protocol::wire(protocol::MessageType::BackupProvideRequest), kPrivate + " 1"),
      (Texts{"9361:" + kPrivate + " 2 1800 1" + entry(3, "fragment", "3", "99", kBobIp, 6699, 0)}));
  // The two tickets of the first request are gone and only ticket 3 is left.
  EXPECT_EQ(state_.tickets.size(), 1U);
  EXPECT_EQ(tally("restore_bytes", 1), 300);

  // A shared object with a holder sharing it now: limit 1 gives the holder alone.
  EXPECT_EQ(
      send(protocol::wire(protocol::MessageType::BackupProvideRequest), kShared + " 1"),
      (Texts{"9361:" + kShared + " 0 1800 1" + entry(4, "holder", "-", "11", kBobIp, 6699, 0)}));
  // Another object is a new restore: 300 + 500 = 800.
  EXPECT_EQ(tally("restore_bytes", 1), 800);
}

// A data port of 0 marks a firewalled user. Reach 0 is a provider with a port, reach 1 a
// firewalled provider for a requester that has one, and reach 2 a server's own storage. When both
// ports are 0 the provider is left out.
TEST_F(VwbRestoreTest, FirewalledPeersAreNeverPaired) {
  struct Case {
    const char* name;
    std::uint16_t alice_port;
    std::uint16_t bob_port;
    int count;
    std::string entries;
  };
  // The cases run in order on one counter: the first uses tickets 1 and 2, and the second starts
  // at 3, since no draw is spent on the provider left out.
  const Case cases[] = {
      {"bob firewalled, alice reachable", 6699, 0, 2,
       entry(1, "fragment", "0", "77", kBobIp, 0, 1) + entry(2, "fragment", "1", "66", kCarolIp, 6699, 0)},
      {"both firewalled", 0, 0, 1, entry(3, "fragment", "1", "66", kCarolIp, 6699, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sources_.addresses[alice_].data_port = c.alice_port;
    sources_.addresses[bob_].data_port = c.bob_port;
    EXPECT_EQ(send(protocol::wire(protocol::MessageType::BackupProvideRequest), kSmall + " 9"),
              (Texts{"9361:" + kSmall + " 1 1800 " + std::to_string(c.count) + c.entries}));
  }
  // A device session without an outbox (the server's own storage) has reach 2, no address.
  state_.table.records.at(bob_).outlet.reset();
  // Alice's port is still 0 from the last case, and so is bob's, yet his fragment is offered
  // again: without an outlet the firewall rule does not apply to it. The limit of 1 keeps carol
  // out.
  EXPECT_EQ(send(protocol::wire(protocol::MessageType::BackupProvideRequest), kSmall + " 1"),
            (Texts{"9361:" + kSmall + " 1 1800 1" + entry(4, "fragment", "0", "77", 0, 0, 2)}));
}

// An absent_at time takes a fragment out of the offer. With both fragments of object 3 absent, the
// known object still gets a 9361 reply with a count of 0 instead of a refusal.
TEST_F(VwbRestoreTest, NothingToOfferIsAnEmptyReplyAndNoRestore) {
  run_sql(seeded_.registry.raw(), "UPDATE backup_fragments SET absent_at = 20 WHERE object_id = 3");
  EXPECT_EQ(send(protocol::wire(protocol::MessageType::BackupProvideRequest), kSmall + " 3"),
            (Texts{"9361:" + kSmall + " 1 1800 0"}));
  EXPECT_EQ(tally("restore_bytes", 1), 0);
  EXPECT_TRUE(state_.tickets.empty());
}

// Shows that the payload budget of the requester's session ends the list early, and that the count
// in the head names the entries really sent.
TEST_F(VwbRestoreTest, TheReplyStopsBeforeTheEntryThatWouldNotFit) {
  const std::string first = entry(1, "fragment", "3", "99", kBobIp, 6699, 0);
  const std::string payload = kPrivate + " 2 1800 1" + first;
  // Leaves room for one entry and for all but the last byte of a second. Both entries are 128
  // characters and the head is 41, so the budget is 41 + 128 + 127 = 296 where two entries need
  // 297.
  state_.table.records.at(alice_).payload_budget = payload.size() + first.size() - 1;
  EXPECT_EQ(send(protocol::wire(protocol::MessageType::BackupProvideRequest), kPrivate + " 5"),
            (Texts{"9361:" + payload}));
  EXPECT_EQ(state_.tickets.size(), 1U);
  EXPECT_EQ(outbox_texts(*carol_outbox_), Texts{}); // not listed: no ticket, no notice
}

// A refusal names its code, the refused message type and the object key. The uppercase key does
// not parse, so that reply carries no key. A bad or missing limit is code 1 and an unknown object
// code 5.
TEST_F(VwbRestoreTest, MalformedOrUnknownRequestsAreRefused) {
  const std::string unknown = repeated_hex("01", 16);
  struct Case {
    std::string payload;
    std::string reply;
  };
  for (const Case& c : {Case{repeated_hex("EF", 16) + " 1", "9339:1 9360"},
                        Case{kPrivate + " 0", "9339:1 9360 " + kPrivate},
                        Case{kPrivate + " +1", "9339:1 9360 " + kPrivate},
                        Case{kPrivate, "9339:1 9360 " + kPrivate},
                        Case{unknown + " 1", "9339:5 9360 " + unknown}}) {
    EXPECT_EQ(send(protocol::wire(protocol::MessageType::BackupProvideRequest), c.payload),
              (Texts{c.reply}))
        << c.payload;
  }
  // Without an owner in the session's record even a valid request for an existing object is
  // refused, with code 2.
  state_.table.records.at(alice_).owner.reset();
  EXPECT_EQ(send(protocol::wire(protocol::MessageType::BackupProvideRequest), kPrivate + " 1"),
            (Texts{"9339:2 9360 " + kPrivate}));
}

// Runs the refused receipts first and the accepted one last, on the same two tickets. This works
// only because a refusal consumes nothing.
TEST_F(VwbRestoreTest, AReceiptCreditsNoMoreThanTheObject) {
  ASSERT_EQ(send(protocol::wire(protocol::MessageType::BackupProvideRequest), kSmall + " 2").size(),
            1U);
  // Ticket 1 is bob's and ticket 2 carol's, each offering 60 bytes. The cases below name them by
  // these numbers.
  ASSERT_EQ(state_.tickets.size(), 2U);
  const std::string refused = "9339:9 9363 " + kSmall;
  struct Case {
    const char* name;
    std::string payload;
    Texts reply;
  };
  // Code 9 answers a well-formed receipt whose tickets do not fit the request: repeated, unknown
  // or made for another object. Code 1 answers text that does not parse, such as a count that
  // promises more tickets than follow.
  const Case refusals[] = {
      {"a repeated ticket", kSmall + " 2 " + ticket(1) + " 10 " + ticket(1) + " 10", {refused}},
      {"an unknown ticket", kSmall + " 1 " + ticket(9) + " 10", {refused}},
      {"a ticket of another object", kPrivate + " 1 " + ticket(1) + " 10", {"9339:9 9363 " + kPrivate}},
      {"two announced, one given", kSmall + " 2 " + ticket(1) + " 10", {"9339:1 9363 " + kSmall}},
      {"a signed count", kSmall + " 1 " + ticket(1) + " -1", {"9339:1 9363 " + kSmall}},
  };
  for (const Case& c : refusals) {
    EXPECT_EQ(send(protocol::wire(protocol::MessageType::BackupProvideReceipt), c.payload), c.reply)
        << c.name;
  }
  // Both tickets survive the five refusals, so the receipt below can still be credited.
  EXPECT_EQ(state_.tickets.size(), 2U);

  // 60 + 60 reported of 100 bytes credit 60 and 40.
  EXPECT_EQ(send(protocol::wire(protocol::MessageType::BackupProvideReceipt),
                 kSmall + " 2 " + ticket(1) + " 60 " + ticket(2) + " 60"),
            Texts{});
  // Credit is given in the receipt's order until the object's size is used up: bob gets his full
  // 60, and carol the remaining 100 - 60 = 40.
  EXPECT_EQ(tally("assist_bytes", 2), 60);
  EXPECT_EQ(tally("assist_bytes", 3), 40);
  // The same amounts are added to the fragments' earned bytes, which started at 60 each.
  EXPECT_EQ(number("SELECT earned_bytes FROM backup_fragments WHERE id = 3"), 120);
  EXPECT_EQ(number("SELECT earned_bytes FROM backup_fragments WHERE id = 4"), 100);
  EXPECT_TRUE(state_.tickets.empty());
  // Consumed: the same receipt again has no ticket left.
  EXPECT_EQ(send(protocol::wire(protocol::MessageType::BackupProvideReceipt), kSmall + " 0"),
            (Texts{refused}));
}

// Two limits apply to a report: the object's size, tested above, and the size of the ticket's own
// offer, tested here.
TEST_F(VwbRestoreTest, AReportIsCutToTheTicketsOfferAndAnEmptyReceiptOnlyEndsTheTickets) {
  ASSERT_EQ(send(protocol::wire(protocol::MessageType::BackupProvideRequest), kSmall + " 2").size(),
            1U);
  EXPECT_EQ(send(protocol::wire(protocol::MessageType::BackupProvideReceipt),
                 kSmall + " 1 " + ticket(2) + " 5000"),
            Texts{});
  // The 5000 reported is cut to the 60 bytes of carol's fragment. The object's limit of 100 alone
  // would have credited more.
  EXPECT_EQ(tally("assist_bytes", 3), 60);
  EXPECT_TRUE(state_.tickets.empty()); // the unnamed ticket went too

  ASSERT_EQ(send(protocol::wire(protocol::MessageType::BackupProvideRequest), kSmall + " 2").size(),
            1U);
  // Naming no tickets is accepted while the session has open tickets for the object. Once they are
  // gone, the same text is refused, as the test above shows.
  EXPECT_EQ(send(protocol::wire(protocol::MessageType::BackupProvideReceipt), kSmall + " 0"),
            Texts{});
  EXPECT_EQ(tally("assist_bytes", 2), 0);
  EXPECT_TRUE(state_.tickets.empty());
}

// Covers the ways a ticket ends without a receipt: its provider leaves, its requester leaves, or
// its lifetime runs out.
TEST_F(VwbRestoreTest, TicketsEndWithTheirSessionOrUnreadAfterTheirLifetime) {
  ASSERT_EQ(send(protocol::wire(protocol::MessageType::BackupProvideRequest), kSmall + " 2").size(),
            1U);
  // Only bob's ticket goes. Carol's stays, and no link notice is queued because neither provider
  // is behind a link.
  release_vwb_session(state_, call_, bob_); // the provider of the first ticket
  ASSERT_EQ(state_.tickets.size(), 1U);
  EXPECT_TRUE(state_.ticket_notices.empty());
  // A provider behind a link is told to forget its ticket when the requester goes.
  state_.tickets.begin()->second.behind_link = true;
  state_.tickets.begin()->second.link = 7;
  release_vwb_session(state_, call_, alice_);
  EXPECT_TRUE(state_.tickets.empty());
  ASSERT_EQ(state_.ticket_notices.size(), 1U);
  EXPECT_EQ(state_.ticket_notices[0].link, 7);

  ASSERT_EQ(send(protocol::wire(protocol::MessageType::BackupProvideRequest), kSmall + " 1").size(),
            1U);
  // Eviction by age applies to tickets in state 0 only, so this one outlives its lifetime until
  // the state is set back below.
  state_.tickets.begin()->second.state = 1; // read once: kept past the lifetime
  evict_stale_entries(state_, call_.now + kProvideTicketLifetime);
  EXPECT_EQ(state_.tickets.size(), 1U);
  state_.tickets.begin()->second.state = 0;
  // The end of the lifetime is exclusive: one second before it the ticket is kept, and at exactly
  // call_.now plus the lifetime it is removed.
  evict_stale_entries(state_, call_.now + kProvideTicketLifetime - 1);
  EXPECT_EQ(state_.tickets.size(), 1U);
  evict_stale_entries(state_, call_.now + kProvideTicketLifetime);
  EXPECT_TRUE(state_.tickets.empty());
}

// Moves both providers from local sessions to linked servers and checks that the reply to alice
// keeps its form, while the notices go out through the link outbox.
TEST_F(VwbRestoreTest, DevicesLoggedInAtLinkedServersProvideThroughTheirLinks) {
  // Bob (firewalled, sharing 11..) is logged in behind link 8, carol behind link 7.
  auto outbox = std::make_shared<testing::RecordingLinkOutbox>();
  call_.link_outbox = outbox;
  // While a local record or index entry remained, the devices would still count as logged in here.
  for (const SessionHandle& gone : {bob_, carol_}) {
    state_.table.records.erase(gone);
  }
  state_.table.device_index.clear();
  // Clearing the index dropped alice's own device too, so it is put back.
  state_.table.device_index[{1, key16_of(0xcd)}] = alice_;
  // A linked device is found by user name, owner key and device key, not by this registry's owner
  // number.
  const VwbLinkedDeviceKey bob{"bob", key32_of(0xba), key16_of(0xdc)};
  const VwbLinkedDeviceKey carol{"carol", key32_of(0xca), key16_of(0xee)};
  // The values used here are the link number first, then the address and port, and last the
  // contents the user shares. Bob's port 0 makes him firewalled.
  state_.links.devices[bob] = VwbLinkedDevice{8, true, kBobIp, 0, std::nullopt, {key32_of(0x11)}};
  state_.links.devices[carol] = VwbLinkedDevice{7, true, kCarolIp, 6699, std::nullopt, {}};
  // Builds the text expected on a link from the local notice `told`: characters 5 to 36 are the
  // ticket id, which also identifies the relayed message, and everything after "9362:" is passed
  // on unchanged behind the role, user, owner key and device.
  const auto relayed = [](std::int32_t link, std::string_view role, std::string_view user,
                          std::string_view owner_key, std::string_view pc, const std::string& told) {
    return std::to_string(link) + " 8046 " + told.substr(5, 32) + " pc 9362 " + std::string(role) +
           " " + std::string(user) + " " + repeated_hex(owner_key, 32) + " " + repeated_hex(pc, 16) +
           " " + told.substr(5);
  };

  EXPECT_EQ(send(protocol::wire(protocol::MessageType::BackupProvideRequest), kSmall + " 9"),
            (Texts{"9361:" + kSmall + " 1 1800 2" + entry(1, "fragment", "0", "77", kBobIp, 0, 1) +
                   entry(2, "fragment", "1", "66", kCarolIp, 6699, 0)}));
  EXPECT_EQ(outbox->sent, (Texts{relayed(8, "fragment", "bob", "ba", "dc", notice(1, "77", 1, 6699)),
                                 relayed(7, "fragment", "carol", "ca", "ee", notice(2, "66", 0, 6699))}));
  // The ticket remembers its link, which is needed to tell the provider's server when the
  // requester leaves.
  EXPECT_TRUE(state_.tickets.at(key16_of(1)).behind_link);
  EXPECT_EQ(state_.tickets.at(key16_of(2)).link, 7);
  // A holder of a shared object provides it from where it shares the content now.
  outbox->sent.clear();
  EXPECT_EQ(send(protocol::wire(protocol::MessageType::BackupProvideRequest), kShared + " 1"),
            (Texts{"9361:" + kShared + " 0 1800 1" + entry(3, "holder", "-", "11", kBobIp, 0, 1)}));
  EXPECT_EQ(outbox->sent, (Texts{relayed(8, "holder", "bob", "ba", "dc", notice(3, "11", 1, 6699))}));
  // With no shared content left bob is no holder, and object 4 has no fragments to fall back on.
  // No ticket is drawn for the empty reply, so the next one is ticket 4.
  state_.links.devices.at(bob).roots.clear();
  EXPECT_EQ(send(protocol::wire(protocol::MessageType::BackupProvideRequest), kShared + " 1"),
            (Texts{"9361:" + kShared + " 0 1800 0"}));

  // A linked server's own storage has no address, and is left out while its link says yes.
  run_sql(seeded_.registry.raw(), "UPDATE backup_owners SET username_key = '!console-ca' WHERE id = 3");
  // The device must be listed again under the new name, because the name is part of its key.
  state_.links.devices.erase(carol);
  // The entry still carries an address and port, but the reply below shows 0 0 with reach 2: the
  // "!console-" name decides how it is offered.
  state_.links.devices[{"!console-ca", key32_of(0xca), key16_of(0xee)}] =
      VwbLinkedDevice{7, true, kCarolIp, 6699, std::nullopt, {}};
  // With bob gone, fragment 0 has no provider, which leaves the storage's fragment 1 as the only
  // possible entry.
  state_.links.devices.erase(bob);
  EXPECT_EQ(send(protocol::wire(protocol::MessageType::BackupProvideRequest), kSmall + " 9"),
            (Texts{"9361:" + kSmall + " 1 1800 1" + entry(4, "fragment", "1", "66", 0, 0, 2)}));
  // Nothing else changes between the two requests, so the link's answer alone removes the entry.
  outbox->answering_yes.insert(7);
  EXPECT_EQ(send(protocol::wire(protocol::MessageType::BackupProvideRequest), kSmall + " 9"),
            (Texts{"9361:" + kSmall + " 1 1800 0"}));
}

TEST_F(VwbRestoreTest, OwnerIdentitiesKeepTheirKeysAndSkipGoneOwners) {
  // Owner 9 does not exist and is skipped. The result keeps the order of the input, and each
  // identity keeps the key it came with: alice still has 0x03 although the entry before hers is
  // missing.
  const vwb_records::OwnerIdentityEntry entries[] = {
      {3, key16_of(0x01)}, {9, key16_of(0x02)}, {1, key16_of(0x03)}};
  const auto identities = vwb_records::collect_owner_identities(seeded_.registry, entries);
  ASSERT_TRUE(identities.has_value());
  EXPECT_EQ(*identities,
            (std::vector<vwb_records::KeyedOwnerIdentity>{
                {{"carol", key32_of(0xca)}, key16_of(0x01)}, {{"alice", key32_of(0xab)}, key16_of(0x03)}}));
}

} // namespace
} // namespace kestrum::testing::vwb_restore_test
