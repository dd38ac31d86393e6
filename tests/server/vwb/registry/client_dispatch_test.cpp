// The dispatcher of client backup requests over a real registry file, and the owner
// listing a session gets for its 9330.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/support/captured_lines.hpp"
#include "server/vwb/directory_sources.hpp"
#include "server/vwb/registry_files.hpp"
#include "server/vwb/reply_texts.hpp"
#include "vwb/registry/vwb_registry.hpp"

namespace kestrum::testing::vwb_client_dispatch_test {
namespace {

// The byte selects the session, so two identities with the same byte speak for the same session
// and share its record. Flag 1 lets a 9330 through; with 0 it is refused with code 3.
VwbSessionIdentity identity_of(std::uint8_t byte, std::string name = "Alice") {
  VwbSessionIdentity identity;
  identity.username = std::move(name);
  identity.session = session_of(byte);
  identity.flag = 1;
  return identity;
}

protocol::Frame frame(std::uint16_t type, std::string payload) {
  return protocol::Frame{type, protocol::SharedBytes::freeze(std::move(payload))};
}

std::vector<std::string> texts(const VwbRequestOutcome& outcome) {
  return testing::reply_texts(outcome);
}

using Texts = std::vector<std::string>;

const std::string kPc(32, 'c');
const std::string kKey(32, 'e');

class VwbClientDispatchTest : public ::testing::Test {
protected:
  VwbClientDispatchTest() : connection_(testing::opened_registry(dir_.path())) {
    call_.settings.enabled = true;
    call_.registry_path = dir_.path() / "vwb-backup.sqlite";
    call_.now = 1'000'000;
    call_.link_outbox = std::make_shared<NoLinkOutbox>();
    // One call fills the whole span with a single value and then counts up, so the first challenge
    // is 01 repeated, the second 02 repeated, and the tests can spell them out. The lambda holds
    // this, which ties call_ to the fixture's lifetime.
    call_.random = [this](std::span<std::uint8_t> bytes) {
      std::fill(bytes.begin(), bytes.end(), next_random_++);
      return random_works_;
    };
  }

  // Records made by one request persist in registry_ and decide how the next one is answered, so
  // the order of the send calls is part of what a test checks.
  Texts send(const VwbSessionIdentity& who, std::uint16_t type, std::string payload) {
    return texts(registry_.handle_client_request(call_, who, frame(type, std::move(payload))));
  }
  std::string ledger_hex() {
    return testing::text_of(connection_.raw(), "SELECT lower(hex(ledger_key)) FROM backup_ledger");
  }

  // Declared ahead of connection_, whose initialiser needs the directory's path. The connection
  // stays open beside the registry under test, so tests can read and alter the same file.
  testing::ScratchDir dir_;
  VwbConnection connection_;
  VwbRegistryContext call_;
  VwbRegistry registry_;
  std::uint8_t next_random_ = 1;
  bool random_works_ = true;
};

TEST_F(VwbClientDispatchTest, RequestsBeforeTheFirst9330AndOutsideTheTable) {
  const VwbSessionIdentity alice = identity_of(1);
  // A refusal repeats the first word of the payload, so the client can tell which request failed:
  // the key here, the 3 of "3 share" below.
  EXPECT_EQ(send(alice, 9340, kKey + " 10"), (Texts{"9339:2 9340 " + kKey}));
  EXPECT_EQ(send(alice, 9374, "3 share"), (Texts{"9339:2 9374 3"}));
  EXPECT_EQ(send(alice, 9331, ""), Texts{}) << "a reply type is no request";
  EXPECT_EQ(send(alice, 9389, "x"), Texts{});
  EXPECT_EQ(send(alice, 9377, ""), Texts{}) << "nothing to leave";

  ASSERT_EQ(send(alice, 9330, kPc + " -").size(), 1U);
  // A 9377 takes an empty payload; with anything in it the request is malformed and gets code 1
  // instead of silence.
  EXPECT_EQ(send(alice, 9377, "x"), (Texts{"9339:1 9377"}));
  // With a record but no owner yet, a request reaches its handler.
  EXPECT_EQ(send(alice, 9364, kKey), (Texts{"9339:2 9364 " + kKey})) << "the record stayed";
  EXPECT_EQ(send(alice, 9377, ""), Texts{});
  EXPECT_EQ(send(alice, 9360, kKey), (Texts{"9339:2 9360 " + kKey})) << "9377 left";
}

TEST_F(VwbClientDispatchTest, AnExchangeThatIsOffOrNotOpenRefusesWithCode4AndKeepsNoRecord) {
  const VwbSessionIdentity alice = identity_of(1);
  call_.settings.enabled = false;
  EXPECT_EQ(send(alice, 9330, kPc + " 5"), (Texts{"9339:4 9330"}));
  call_.settings.enabled = true;
  EXPECT_EQ(send(alice, 9340, kKey), (Texts{"9339:2 9340 " + kKey}));

  ASSERT_EQ(send(alice, 9330, kPc + " 5").size(), 1U);
  // A missing path counts as an exchange that is not open. The code 4 also ends the session's part
  // in it, so restoring the path is not enough: the session has to begin again with a 9330.
  call_.registry_path.reset();
  EXPECT_EQ(send(alice, 9340, kKey), (Texts{"9339:4 9340 " + kKey}));
  call_.registry_path = dir_.path() / "vwb-backup.sqlite";
  EXPECT_EQ(send(alice, 9340, kKey), (Texts{"9339:2 9340 " + kKey})) << "code 4 left";
}

TEST_F(VwbClientDispatchTest, AFailingHandlerLogsOnceAnswersCode4AndLeaves) {
  const VwbSessionIdentity alice = identity_of(1);
  // The answer to a 9330 carries the ledger key, so without this row the handler fails on an
  // otherwise good request.
  testing::run_sql(connection_.raw(), "DELETE FROM backup_ledger");
  {
    testing::CapturedLines captured;
    EXPECT_EQ(send(alice, 9330, kPc + " 5"), (Texts{"9339:4 9330"}));
    ASSERT_EQ(captured.lines.size(), 1U);
    EXPECT_TRUE(captured.lines[0].starts_with("KESTRUM_VWB_BACKUP_DEGRADED stage=answer "
                                              "message_type=9330 error_id=sqlite error="))
        << captured.lines[0];
  }
  EXPECT_EQ(send(alice, 9340, kKey), (Texts{"9339:2 9340 " + kKey}));

  // The ledger row is still missing here, yet the logged error names the random source: the
  // challenge is drawn before the ledger is read.
  random_works_ = false;
  testing::CapturedLines captured;
  EXPECT_EQ(send(alice, 9330, kPc + " 5"), (Texts{"9339:4 9330"}));
  ASSERT_EQ(captured.lines.size(), 1U);
  EXPECT_EQ(captured.lines[0], "KESTRUM_VWB_BACKUP_DEGRADED stage=answer message_type=9330 "
                               "error_id=sqlite error=random source failed\n");
}

TEST_F(VwbClientDispatchTest, InventoryPayloadsAndTheAdmissionFlag) {
  // The second field is "-" or an unsigned 64-bit decimal without a sign: 18446744073709551615 is
  // the largest value that fits, and one more is refused. The PC has to be 32 lower-case hex
  // digits, with a single space after it and nothing behind the number.
  const struct {
    std::string payload;
    bool accepted;
  } cases[] = {
      {kPc + " -", true},
      {kPc + " 0", true},
      {kPc + " 18446744073709551615", true},
      {kPc + " 18446744073709551616", false},
      {kPc + " +5", false},
      {kPc + " -5", false},
      {std::string(32, 'C') + " 5", false},
      {std::string(30, 'c') + " 5", false},
      {kPc, false},
      {kPc + " 5 6", false},
      {kPc + "  5", false},
  };
  std::uint8_t session = 1;
  // Every case gets a session of its own, because a session is tied to the PC of its first
  // accepted 9330 and a shared one could be refused for that reason instead. The eleven cases use
  // 1 to 11, well clear of the 99 below.
  for (const auto& c : cases) {
    const Texts replies = send(identity_of(session++), 9330, c.payload);
    ASSERT_EQ(replies.size(), 1U) << c.payload;
    EXPECT_EQ(replies[0].starts_with("9336:"), c.accepted) << c.payload << " -> " << replies[0];
    if (!c.accepted) {
      EXPECT_EQ(replies[0], "9339:1 9330") << c.payload;
    }
  }
  VwbSessionIdentity unadmitted = identity_of(99);
  unadmitted.flag = 0;
  EXPECT_EQ(send(unadmitted, 9330, kPc + " 5"), (Texts{"9339:3 9330"}));
}

TEST_F(VwbClientDispatchTest, EachInventoryRequestOfAnUnboundSessionGetsANewChallenge) {
  const VwbSessionIdentity alice = identity_of(1, "AlIcE");
  // After the challenge come the ledger key, the user name in lower case, and two dashes for a
  // user who has no owner yet. The ledger key is read from the file because the test does not
  // choose it.
  const std::string tail = " " + ledger_hex() + " alice - -";
  EXPECT_EQ(send(alice, 9330, kPc + " 5"),
            (Texts{"9336:" + testing::repeated_hex("01", 32) + tail}));
  EXPECT_EQ(send(alice, 9330, kPc + " 7"),
            (Texts{"9336:" + testing::repeated_hex("02", 32) + tail}));
  EXPECT_EQ(send(alice, 9330, std::string(32, 'd') + " 7"), (Texts{"9339:1 9330"}))
      << "another PC than the session's";
}

TEST_F(VwbClientDispatchTest, TheOwnerListingNamesTheUsersCurrentOwner) {
  // The row is keyed by the lower-case name, while the session calls itself "Alice". The reply
  // shows the first eight bytes of the owner key as 16 hex digits, followed by the credential id,
  // where a user without an owner has two dashes.
  testing::run_sql(connection_.raw(),
                   "INSERT INTO backup_owners (username_key, owner_key, credential_id, "
                   "last_seen_at, created_at) VALUES ('alice', "
                   "x'0102030405060708abababababababababababababababababababababababab', "
                   "'cred-1', 10, 10)");
  const Texts replies = send(identity_of(1), 9330, kPc + " 5");
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_TRUE(replies[0].ends_with(" alice 0102030405060708 cred-1")) << replies[0];
}

} // namespace
} // namespace kestrum::testing::vwb_client_dispatch_test
