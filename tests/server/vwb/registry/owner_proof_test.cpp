// Owner proofs and clears with a fixed Ed25519 key, key shares and catalog fetches,
// through the dispatcher over a real registry file.

#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "encoding/base64.hpp"
#include "server/vwb/directory_sources.hpp"
#include "server/vwb/owner_signing_key.hpp"
#include "server/vwb/registry/registry_call.hpp"
#include "server/vwb/registry_files.hpp"
#include "server/vwb/reply_texts.hpp"
#include "vwb/registry/owner_documents.hpp"
#include "vwb/registry/vwb_registry.hpp"
#include "vwb/requests/owner_proof.hpp"

namespace kestrum::testing::vwb_owner_proof_test {
namespace {

std::vector<std::string> texts(const VwbRequestOutcome& outcome) {
  return testing::reply_texts(outcome);
}

using Texts = std::vector<std::string>;

class VwbOwnerProofTest : public ::testing::Test {
protected:
  VwbOwnerProofTest() : connection_(testing::opened_registry(dir_.path())) {
    testing::set_registry_call(call_, dir_.path(), 1'000'000);
    call_.random = [this](std::span<std::uint8_t> bytes) {
      std::ranges::fill(bytes, challenge_byte_);
      return true;
    };
    ledger_ = *parse_key_hex<16>(sql("SELECT lower(hex(ledger_key)) FROM backup_ledger"));
  }

  VwbSessionIdentity who(std::uint8_t session, std::string name = "Alice") {
    VwbSessionIdentity identity;
    identity.username = std::move(name);
    identity.session = session_of(session);
    identity.flag = 1;
    identity.payload_limit = 2048;
    return identity;
  }
  VwbRequestOutcome send(const VwbSessionIdentity& identity, std::uint16_t type,
                         std::string payload) {
    return registry_.handle_client_request(
        call_, identity, protocol::Frame{type, protocol::SharedBytes::freeze(std::move(payload))});
  }
  Texts send_texts(const VwbSessionIdentity& identity, std::uint16_t type, std::string payload) {
    return texts(send(identity, type, std::move(payload)));
  }
  // The owner proof of the challenge the next 9330 hands out.
  std::string proof(const SigningKey& key, OwnerProofMode mode,
                    std::optional<std::string> credential = std::nullopt) {
    BackupKey32 challenge{};
    challenge.fill(challenge_byte_);
    std::string payload = key.public_hex() + " " +
                          key.sign_hex(owner_proof_message(mode, ledger_, challenge, credential));
    if (credential) {
      payload += " " + *credential;
    }
    return payload;
  }
  // 9330 from `identity` on PC `pc` offering `offered`, then the proof as `type`.
  Texts prove(const VwbSessionIdentity& identity, const std::string& pc, const SigningKey& key,
              std::uint16_t type = 9337, std::string offered = "1000") {
    ++challenge_byte_;
    send(identity, 9330, pc + " " + offered);
    return send_texts(identity, type,
                      proof(key, type == 9337 ? OwnerProofMode::Proof : OwnerProofMode::Clear));
  }
  std::string sql(std::string_view query) { return text_of(connection_.raw(), query); }
  std::int64_t number(std::string_view query) { return count_of(connection_.raw(), query); }

  testing::ScratchDir dir_;
  VwbConnection connection_;
  VwbRegistryContext call_;
  VwbRegistry registry_;
  BackupKey16 ledger_{};
  std::uint8_t challenge_byte_ = 1;
  const SigningKey alice_key_{0x11};
  const SigningKey other_key_{0x22};
  const std::string pc_one_ = repeated_hex("c1", 16);
  const std::string pc_two_ = repeated_hex("c2", 16);
};

TEST_F(VwbOwnerProofTest, AProvenSessionIsBoundAndGetsStatusShareAndInventory) {
  const VwbSessionIdentity alice = who(1);
  EXPECT_EQ(send_texts(alice, 9337, proof(alice_key_, OwnerProofMode::Proof)),
            (Texts{"9339:2 9337"}));

  const Texts bound = prove(alice, pc_one_, alice_key_);
  ASSERT_EQ(bound.size(), 3U) << ::testing::PrintToString(bound);
  EXPECT_TRUE(bound[0].starts_with("9331:"));
  EXPECT_EQ(bound[1], "9375:0");
  EXPECT_EQ(bound[2], "9352:end 0");
  EXPECT_EQ(sql("SELECT lower(hex(owner_key)) FROM backup_owners WHERE username_key = 'alice'"),
            alice_key_.public_hex());
  EXPECT_EQ(number("SELECT provided_bytes FROM backup_devices"), 1000);

  // A bound session's 9330 gets its status; the challenge was used up.
  EXPECT_EQ(send_texts(alice, 9330, pc_one_ + " 1000").size(), 1U);
  EXPECT_EQ(send_texts(alice, 9337, proof(alice_key_, OwnerProofMode::Proof)),
            (Texts{"9339:17 9337"}));
}

TEST_F(VwbOwnerProofTest, AStatusResendForABoundSessionReachesTheBoundSessions) {
  boost::asio::io_context io;
  auto [sender, receiver] = make_session_outbox(io.get_executor(), 1'000'000);
  VwbSessionIdentity alice = who(1);
  alice.outbox = sender;
  ASSERT_EQ(prove(alice, pc_one_, alice_key_).size(), 3U);
  (void)testing::outbox_texts(receiver);
  const VwbSessionIdentity stranger = who(2, "Bob");
  send(stranger, 9330, pc_two_ + " -");

  registry_.resend_status(call_, stranger.session);
  EXPECT_TRUE(testing::outbox_texts(receiver).empty()) << "an unbound session asks for nothing";
  registry_.resend_status(call_, alice.session);
  const std::vector<std::string> sent = testing::outbox_texts(receiver);
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_TRUE(sent[0].starts_with("9331:"));
}

TEST_F(VwbOwnerProofTest, ChallengesSignaturesAndCredentialsThatAreRefused) {
  const VwbSessionIdentity alice = who(1);
  send(alice, 9330, pc_one_ + " -");
  const std::string used_up = "9339:17 9337";

  struct Case {
    const char* name;
    std::uint16_t type;
    std::function<std::string()> payload;
    std::string reply;
  };
  const std::string credential_1023 = encoding::encode_base64url(std::string(1023, 'x'));
  const std::string credential_1024 = encoding::encode_base64url(std::string(1024, 'x'));
  const Case cases[] = {
      {"swapped label", 9337, [&] { return proof(alice_key_, OwnerProofMode::Clear); },
       "9339:17 9337"},
      {"swapped the other way", 9376, [&] { return proof(alice_key_, OwnerProofMode::Proof); },
       "9339:17 9376"},
      {"another key's signature", 9337,
       [&] {
         std::string payload = proof(other_key_, OwnerProofMode::Proof);
         return alice_key_.public_hex() + payload.substr(64);
       },
       "9339:17 9337"},
      {"credential of 1,024 bytes", 9337,
       [&] { return proof(alice_key_, OwnerProofMode::Proof, credential_1024); }, "9339:1 9337"},
      {"padded credential", 9337,
       [&] { return proof(alice_key_, OwnerProofMode::Proof, "eHg="); }, "9339:1 9337"},
      {"upper-case key", 9337,
       [&] {
         std::string payload = proof(alice_key_, OwnerProofMode::Proof);
         for (std::size_t i = 0; i < 64; ++i) {
           payload[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(payload[i])));
         }
         return payload;
       },
       "9339:1 9337"},
  };
  for (const Case& c : cases) {
    ++challenge_byte_;
    send(alice, 9330, pc_one_ + " -");
    EXPECT_EQ(send_texts(alice, c.type, c.payload()), (Texts{c.reply})) << c.name;
    // Whatever the outcome, the challenge is gone.
    EXPECT_EQ(send_texts(alice, 9337, proof(alice_key_, OwnerProofMode::Proof)),
              (Texts{used_up}))
        << c.name;
  }
  EXPECT_EQ(number("SELECT COUNT(*) FROM backup_owners"), 0);

  ++challenge_byte_;
  send(alice, 9330, pc_one_ + " -");
  EXPECT_EQ(send_texts(alice, 9337, proof(alice_key_, OwnerProofMode::Proof, credential_1023))[1],
            "9375:0");
  EXPECT_EQ(sql("SELECT credential_id FROM backup_owners"), credential_1023);
}

TEST_F(VwbOwnerProofTest, AClearSupersedesTheOtherOwnersAndAProofCancelsIt) {
  // The old owner's device on PC one stays from a session that left; another of its
  // sessions runs on PC two.
  const VwbSessionIdentity first = who(1);
  const VwbSessionIdentity second = who(2);
  const VwbSessionIdentity newcomer = who(3);
  prove(first, pc_one_, alice_key_);
  send(first, 9377, "");
  prove(second, pc_two_, alice_key_);
  const std::int64_t old_owner = number("SELECT id FROM backup_owners");

  call_.now += 100;
  const Texts cleared = prove(newcomer, pc_one_, other_key_, 9376);
  EXPECT_TRUE(cleared.front().starts_with("9331:"));
  const std::int64_t new_owner =
      number("SELECT id FROM backup_owners WHERE lower(hex(owner_key)) = '" +
             other_key_.public_hex() + "'");
  EXPECT_EQ(number("SELECT clear_due_at FROM backup_owners WHERE id = " +
                   std::to_string(old_owner)),
            call_.now + 864'000);
  EXPECT_EQ(number("SELECT owner_id FROM backup_devices WHERE pc_id = x'" + pc_one_ + "'"),
            new_owner);
  // The old owner's session on PC two is unbound: it needs an owner again.
  EXPECT_EQ(send_texts(second, 9374, "1 share"), (Texts{"9339:2 9374 1"}));

  // Proving the old owner again cancels its clear, with the time it was asked for.
  call_.now += 100;
  const Texts back = prove(second, pc_two_, alice_key_);
  EXPECT_EQ(back.back(), "9378:" + std::to_string(call_.now - 100));
  EXPECT_EQ(number("SELECT COALESCE(clear_due_at, -1) FROM backup_owners WHERE id = " +
                   std::to_string(old_owner)),
            -1);
}

TEST_F(VwbOwnerProofTest, KeySharesKeepTheHighestRevision) {
  const VwbSessionIdentity alice = who(1);
  send(alice, 9330, pc_one_ + " -");
  EXPECT_EQ(send_texts(alice, 9374, "1 abc"), (Texts{"9339:2 9374 1"})) << "not bound yet";
  prove(alice, pc_one_, alice_key_, 9337, "-");

  const std::string binary = std::string("a b\xff\x80 ", 7);
  struct Case {
    std::string payload;
    Texts reply;
  };
  const Case cases[] = {
      {"5 " + binary, {"9375:5 " + binary}},
      {"3 older", {"9375:5 " + binary}},
      {"5 same revision", {"9375:5 " + binary}},
      {"6 newer", {"9375:6 newer"}},
      {"7 ", {"9339:1 9374 7"}},
      {"nospace", {"9339:1 9374"}},
      {"0 zero", {"9339:1 9374 0"}},
      {"+8 sign", {"9339:1 9374"}},
      {"9223372036854775808 big", {"9339:1 9374 9223372036854775808"}},
  };
  for (const Case& c : cases) {
    const VwbRequestOutcome outcome = send(alice, 9374, c.payload);
    EXPECT_EQ(texts(outcome), c.reply) << c.payload;
    const bool handed = c.reply[0].starts_with("9375:");
    ASSERT_EQ(outcome.handovers.size(), handed ? 1U : 0U) << c.payload;
    if (handed) {
      EXPECT_EQ(outcome.handovers[0].kind, VwbHandoverEvent::Kind::KeyShare);
      // The handover names whose share it was: the owner, not the share's revision.
      EXPECT_EQ(outcome.handovers[0].revision,
                static_cast<std::uint64_t>(number("SELECT owner_id FROM backup_key_shares")))
          << c.payload;
    }
  }
}

TEST_F(VwbOwnerProofTest, CatalogsAreFetchedInPartsByPc) {
  const VwbSessionIdentity alice = who(1);
  send(alice, 9330, pc_one_ + " -");
  EXPECT_EQ(send_texts(alice, 9372, ""), (Texts{"9339:2 9372"}));
  prove(alice, pc_one_, alice_key_, 9337, "-");
  EXPECT_EQ(send_texts(alice, 9372, "x"), (Texts{"9339:1 9372"}));
  const VwbRequestOutcome none = send(alice, 9372, "");
  EXPECT_EQ(texts(none), (Texts{"9373:end 0"}));
  EXPECT_TRUE(none.handovers.empty());

  const std::int64_t owner = number("SELECT id FROM backup_owners");
  run_sql(connection_.raw(), "INSERT INTO backup_catalogs (owner_id, pc_id, revision, body, "
                             "updated_at) VALUES (" + std::to_string(owner) + ", x'" + pc_two_ +
                                 "', 7, CAST('tenbytes!!' AS BLOB), 1), (" + std::to_string(owner) + ", x'" +
                                 pc_one_ + "', 2, CAST('one' AS BLOB), 1)");
  const VwbRequestOutcome two = send(alice, 9372, "");
  EXPECT_EQ(texts(two), (Texts{"9373:part " + pc_one_ + " 2 0 1 one",
                               "9373:part " + pc_two_ + " 7 0 1 tenbytes!!", "9373:end 2"}));
  ASSERT_EQ(two.handovers.size(), 1U);
  EXPECT_EQ(two.handovers[0].pcs, 2U);
}

TEST(VwbCatalogParts, PartsFitTheBudgetLessTheHeaderAllowance) {
  const BackupKey16 pc = key16_of(0xab);
  struct Case {
    std::string body;
    std::uint64_t budget;
    std::vector<std::string> parts; // the bytes after the part header
  };
  // The allowance for revision 7 and 10 bytes: 41 + 1 + 2 x 2 = 46.
  const Case cases[] = {
      {"0123456789", 100, {"0123456789"}},
      {"0123456789", 49, {"012", "345", "678", "9"}},
      {"0123456789", 10, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
      {"", 100, {}},
  };
  for (const Case& c : cases) {
    const auto frames = catalog_part_frames(pc, 7, c.body, c.budget);
    ASSERT_EQ(frames.size(), c.parts.size()) << c.budget;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].payload.view(),
                "part " + repeated_hex("ab", 16) + " 7 " + std::to_string(i) + " " +
                    std::to_string(c.parts.size()) + " " + c.parts[i]);
    }
  }
}

} // namespace
} // namespace kestrum::testing::vwb_owner_proof_test
