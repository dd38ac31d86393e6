// Guild proofs against answers computed outside this code (RFC 4231, and a transcript
// run through `openssl dgst -sha256 -mac HMAC`), and the capability texts.

#include "protocol/guild/guild_proof.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum::protocol {
namespace {

TEST(GuildProof, HmacKnownAnswers) {
  struct Case {
    std::string key, data, mac;
  };
  // The 131-byte key is longer than the 64-byte block of SHA-256, so HMAC hashes it down to 32
  // bytes first; the keys of 20 and 4 bytes are padded with zeros instead. Both ways of preparing
  // a key are therefore covered.
  const std::vector<Case> cases = {
      // RFC 4231 test cases 1, 2 and 6 (a key longer than the block).
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hmac_sha256_hex(c.key, c.data), c.mac) << c.data;
  }
}

// The bytes count from 0 to 31, so the very first one is NUL. Code that took the key as a C string
// would see an empty key and miss the known answers.
std::string key_0_to_31() {
  std::string key;
  for (int i = 0; i < 32; ++i) {
    key.push_back(static_cast<char>(i));
  }
  return key;
}

// The names are in mixed case so that the known answers depend on the lower-casing. The two sides
// differ in name, nonce, capability list and abbr, so mixing them up changes the result.
HandshakeContext sample_context() {
  return HandshakeContext{"North.Example",
                          "south.EXAMPLE",
                          "0123456789abcdef0123456789abcdef",
                          "fedcba9876543210fedcba9876543210",
                          "chat,im,search,browse,xfer",
                          "chat,im",
                          "-",
                          "N",
                          1};
}

// Key and context are the same in both calls and only the role differs, so the role has to enter
// the computation; a proof made by one side does not pass as the other's.
TEST(GuildProof, TranscriptKnownAnswers) {
  // The transcripts, as openssl was given them, lower-case the two server names only.
  EXPECT_EQ(compute_guild_proof(key_0_to_31(), ProofRole::Initiator, sample_context()),
            "59b70d6db6d10d5ae424105e2b9a63e4a711fbddeac9efd72b76f21cf9746ede");
  EXPECT_EQ(compute_guild_proof(key_0_to_31(), ProofRole::Acceptor, sample_context()),
            "34375a2553fd5d36cf1fe41bb742363992fc6f731c2a80d3de442abc6ff42621");
}

TEST(GuildProof, EveryFieldButNameCaseChangesTheProof) {
  const std::string key = key_0_to_31();
  const std::string base = compute_guild_proof(key, ProofRole::Initiator, sample_context());
  using Change = void (*)(HandshakeContext&);
  // Each entry changes one field. Some change only letter case, as in the initiator's nonce and
  // capability list, to show that folding stops at the two names.
  const std::vector<Change> changes = {
      [](HandshakeContext& c) { c.initiator_name = "north.example2"; },
      [](HandshakeContext& c) { c.acceptor_name = "south.example2"; },
      [](HandshakeContext& c) { c.initiator_nonce = "0123456789ABCDEF0123456789abcdef"; },
      [](HandshakeContext& c) { c.acceptor_nonce = "fedcba9876543210fedcba9876543211"; },
      [](HandshakeContext& c) { c.initiator_capabilities = "Chat,im,search,browse,xfer"; },
      [](HandshakeContext& c) { c.acceptor_capabilities = "chat"; },
      [](HandshakeContext& c) { c.initiator_abbr = "n"; },
      [](HandshakeContext& c) { c.acceptor_abbr = "-"; },
      [](HandshakeContext& c) { c.version = 2; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // A fresh copy per round keeps the changes from adding up, which would hide a field that has
    // no influence.
    HandshakeContext changed = sample_context();
    changes[i](changed);
    EXPECT_NE(compute_guild_proof(key, ProofRole::Initiator, changed), base) << "field " << i;
  }
  EXPECT_NE(compute_guild_proof(key + "x", ProofRole::Initiator, sample_context()), base);

  // The counterpart to the changes above: new capitals in both names must leave the proof as it
  // was.
  HandshakeContext recased = sample_context();
  recased.initiator_name = "NORTH.example";
  recased.acceptor_name = "South.Example";
  EXPECT_EQ(compute_guild_proof(key, ProofRole::Initiator, recased), base);
}

TEST(GuildProof, ConstantTimeEqual) {
  const std::string proof(64, 'a');
  EXPECT_TRUE(constant_time_equal(proof, proof));
  // The difference sits in the last character, which a comparison that ends too early would miss.
  EXPECT_FALSE(constant_time_equal(proof, std::string(63, 'a') + "b"));
  // Lengths of 63 and 64 compare unequal even though the shorter text is a prefix of the longer.
  EXPECT_FALSE(constant_time_equal(std::string(63, 'a'), proof));
}

TEST(GuildCapabilities, TextsAndCommonSets) {
  using C = CapabilityCode;
  const std::vector<C> mixed = {C::Chat, C::Im, C::Search, C::Browse, C::Xfer};
  EXPECT_EQ(format_capabilities(mixed), "chat,im,search,browse,xfer");
  EXPECT_EQ(format_capabilities({}), "-");
  // The unknown word teleport is skipped, and the result does not take the order of the second
  // list, where xfer stands first.
  EXPECT_EQ(common_capabilities("chat,im,search,browse,xfer", "xfer,chat,teleport"),
            (std::vector<C>{C::Chat, C::Xfer}));
  EXPECT_FALSE(capabilities_contain("Chat", C::Chat));
  // The empty item between two commas is passed over and does not end the search.
  EXPECT_TRUE(capabilities_contain("chat,,im", C::Im));
  EXPECT_TRUE(common_capabilities("-", "chat").empty());
  EXPECT_TRUE(common_capabilities("", "chat").empty());
  // Neither the first list's order nor its repeated im reaches the result, which names each common
  // capability once.
  EXPECT_EQ(common_capabilities("im,chat,im", "chat,im"), (std::vector<C>{C::Chat, C::Im}));
}

} // namespace
} // namespace kestrum::protocol
