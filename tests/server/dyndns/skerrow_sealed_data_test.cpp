/*
 * Seals values with a database's application secret and opens them again, then opens password
 * envelopes made for a device key. The two kinds of sealing need different things: a stored value
 * must go back to the database that sealed it, while an envelope needs the device's private key
 * and the registration id it was made with. Refusals are tables with one spoiled input per row,
 * and the error is compared as well as the failure. The last test covers the step before opening,
 * which reads an envelope from JSON.
 */
#include "dyndns/skerrow_sealed_data.hpp"

#include "dyndns/sealed_password.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "encoding/base64.hpp"
#include "json/json_codec.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "server/dyndns/sealed_envelope_maker.hpp"
#include "server/support/side_section_fixture.hpp"

namespace kestrum {
namespace {

using testing::AccountDatabase;

using testing::EnvelopeMaker;

TEST(SkerrowSealedData, StoredValuesOpenOnlyWhenWhole) {
  AccountDatabase db;
  const auto sealed = seal_provider_text(db.database(), "pa:ss word");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->find("pa:ss"), std::string::npos);
  const auto credentials =
      unseal_provider_text(db.database(), skerrow::StoredAccount{"a@b.example", *sealed});
  ASSERT_TRUE(credentials.has_value());
  EXPECT_EQ(credentials->email, "a@b.example");
  EXPECT_EQ(credentials->password, "pa:ss word");

  const auto cipher = get_or_create_application_secret(db.database());
  ASSERT_TRUE(cipher.has_value());
  // Sealed with the secret of the same database, so decryption has nothing to object to and the
  // refusal has to come from the text check: the byte 0xff cannot occur in UTF-8.
  const std::string not_text = encoding::encode_base64(seal_secret(*cipher, "\xff\xfe").value());
  AccountDatabase other_installation;
  const std::string foreign = seal_provider_text(other_installation.database(), "pw").value();
  struct RefusedCase {
    const char* name;
    std::string sealed;
  };
  // The rows go from outside to inside: too short to hold the 12-byte nonce, a nonce with nothing
  // after it, a value under a foreign secret, a value that decrypts to non-text, and Base64 that
  // lost its last character. They share one error kind, so a caller cannot tell them apart by it.
  const std::vector<RefusedCase> cases = {
      {"11 bytes", encoding::encode_base64(std::string(11, 'n'))},
      {"12 bytes, nonce only", encoding::encode_base64(std::string(12, 'n'))},
      {"another installation secret", foreign},
      {"not UTF-8 text", not_text},
      {"not canonical Base64", sealed->substr(0, sealed->size() - 1)},
  };
  for (const RefusedCase& c : cases) {
    const auto opened =
        unseal_provider_text(db.database(), skerrow::StoredAccount{"a@b.example", c.sealed});
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error().kind, SkerrowError::Kind::Storage) << c.name;
  }

  const std::string key = seal_provider_text(db.database(), std::string(32, 'k')).value();
  EXPECT_EQ(open_sealed_private_key(db.database(), key).value().view(), std::string(32, 'k'));
  // This value opens as text, as shown above, but yields the 10 bytes of "pa:ss word" where a
  // private key needs 32.
  EXPECT_FALSE(open_sealed_private_key(db.database(), *sealed).has_value());
}

TEST(SkerrowSealedData, OpensTheProvidersEnvelopeAndNamesEachRefusal) {
  const EnvelopeMaker maker;
  const SealedPassword good = maker.seal("pässword", "reg-1");
  const auto opened = open_sealed_password(maker.device_private, good, "reg-1");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->view(), "pässword");

  // Changes a copy, so the spoiled members of one row do not leak into the next and `good` stays
  // usable for the registration id row.
  const auto with = [&good](auto change) {
    SealedPassword changed = good;
    change(changed);
    return changed;
  };
  struct EnvelopeCase {
    const char* name;
    SealedPassword sealed;
    std::string associated;
    std::optional<SealedPasswordError> error; // none: opens
  };
  // The expected error shows how far opening got. A nonce of the wrong size counts as Encoding
  // even when its Base64url is well formed, and a 5-byte ciphertext, too short for the 16-byte GCM
  // tag, is reported as Decrypt like a wrong registration id.
  const std::vector<EnvelopeCase> cases = {
      {"lower-case algorithm", with([](SealedPassword& s) { s.alg = "x25519-hkdf-sha256-aes256gcm"; }),
       "reg-1", SealedPasswordError::Algorithm},
      {"padded members", with([](SealedPassword& s) {
         s.nonce += "==";
         // Padding is tolerated: 32 key bytes take 43 Base64url characters, and one '=' fills the
         // last group of four.
         s.ephemeral_public_key += "=";
       }),
       "reg-1", std::nullopt},
      {"16-byte nonce",
       with([](SealedPassword& s) { s.nonce = encoding::encode_base64url(std::string(16, 'n')); }),
       "reg-1", SealedPasswordError::Encoding},
      {"standard alphabet", with([](SealedPassword& s) { s.ciphertext += "+/"; }), "reg-1",
       SealedPasswordError::Encoding},
      {"zero ephemeral key",
       with([](SealedPassword& s) {
         s.ephemeral_public_key = encoding::encode_base64url(std::string(32, '\0'));
       }),
       "reg-1", SealedPasswordError::WeakKey},
      {"another registration id", good, "reg-2", SealedPasswordError::Decrypt},
      {"shorter than the tag",
       with([](SealedPassword& s) { s.ciphertext = encoding::encode_base64url("short"); }), "reg-1",
       SealedPasswordError::Decrypt},
      {"not UTF-8", maker.seal("\xc3\x28", "reg-1"), "reg-1", SealedPasswordError::NotText},
  };
  for (const EnvelopeCase& c : cases) {
    const auto result = open_sealed_password(maker.device_private, c.sealed, c.associated);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name << ": " << error_debug(result.error());
    } else {
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(result->view(), "pässword") << c.name;
    }
  }
}

TEST(SkerrowSealedData, ReadsTheEnvelopeDocument) {
  // Members may come in another order and unknown ones are skipped. The nonce "bg" decodes to a
  // single byte and still reads, because sizes are checked when the envelope is opened.
  const auto read = json_from_text<SealedPassword>(
      R"({"nonce":"bg","extra":{"a":[1]},"alg":"A","ciphertext":"Yw","ephemeral_public_key":"ZQ"})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (SealedPassword{"A", "ZQ", "bg", "Yw"}));
  // The array form has no names, so its values must follow the member order: algorithm, ephemeral
  // key, nonce, ciphertext.
  EXPECT_TRUE(json_from_text<SealedPassword>(R"(["A","ZQ","bg","Yw"])").has_value());
  // The second "alg" is refused instead of replacing the first.
  EXPECT_FALSE(json_from_text<SealedPassword>(R"({"alg":"A","alg":"B","ephemeral_public_key":"",)"
                                              R"("nonce":"","ciphertext":""})")
                   .has_value());
}

} // namespace
} // namespace kestrum
