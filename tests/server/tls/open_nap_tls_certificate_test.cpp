/*
 * Covers the whole life of the self-signed certificate: making it, reading a stored pair back with
 * its checks, and the start-up routine that reuses or replaces the stored one. Generated pairs are
 * examined with OpenSSL directly, so the expectations do not rest on the code under test alone.
 * The start-up tests run against a database and judge each load by three things: the fingerprint
 * returned, the diagnostic lines written, and the revision of the stored row. Start times are
 * passed in as seconds since 1970, which lets the tests hit the exact second of expiry.
 */
#include "tls/open_nap_tls_certificate.hpp"

#include <array>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "encoding/base64.hpp"
#include "json/json_codec.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "server/support/side_section_fixture.hpp"

namespace kestrum::testing {
namespace {

constexpr std::int64_t kIssueTime = 1'700'000'000; // 2023-11-14T22:13:20Z
constexpr std::int64_t kDay = 86400;
// 3650 days are 315,360,000 seconds; leap days are not added, so this falls slightly short of ten
// calendar years.
constexpr std::int64_t kLifetime = 3650 * kDay;
// 9999-12-31T23:59:59Z and 0000-01-01T00:00:00Z.
constexpr std::int64_t kLatest = 253'402'300'799;
// Together these two bound what a certificate can state, as its times have four-digit years.
constexpr std::int64_t kEarliest = -62'167'219'200;

X509Ptr parse_certificate(std::string_view der) {
  // d2i_X509 moves the pointer it is given, so it gets a local one. It returns null on bytes it
  // cannot parse, which callers must check, and it does not object to bytes left over behind the
  // certificate.
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

GeneratedSelfSigned generate_or_fail(std::int64_t now) {
  auto generated = generate_self_signed(now);
  if (!generated) {
    // ASSERT macros work only in functions that return void. This helper records the failure
    // instead and returns an empty pair, so callers carry on and stop at their own check.
    ADD_FAILURE() << generated.error();
    return {};
  }
  return std::move(*generated);
}

std::string common_name(X509_NAME* name) {
  std::array<char, 128> text{};
  // The call returns the length without the terminating null, or a negative number when the name
  // has no such entry; the latter becomes an empty string.
  const int size = X509_NAME_get_text_by_NID(name, NID_commonName, text.data(), text.size());
  return size < 0 ? std::string() : std::string(text.data(), static_cast<std::size_t>(size));
}

// A certificate for `subject`'s public key signed by `signer` (no digest for EdDSA),
// valid until kIssueTime + one day, as DER; for key kinds the generator does not make.
std::string certificate_for(EVP_PKEY* subject, EVP_PKEY* signer, const EVP_MD* digest) {
  X509Ptr certificate(X509_new());
  X509_set_version(certificate.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 7);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("other"), -1, -1, 0);
  // The issuer is the subject's own name even when another key signs, so in that case the names
  // match although the signature is not the certificate's own.
  X509_set_issuer_name(certificate.get(), name);
  ASN1_TIME_set(X509_getm_notBefore(certificate.get()), kIssueTime - kDay);
  ASN1_TIME_set(X509_getm_notAfter(certificate.get()), kIssueTime + kDay);
  X509_set_pubkey(certificate.get(), subject);
  // Signing comes last, because the signature covers all the fields set above; a later change
  // would make it invalid.
  EXPECT_GT(X509_sign(certificate.get(), signer, digest), 0);
  // A null output pointer makes OpenSSL allocate the buffer. The bytes are copied into the string
  // before that buffer is freed with OPENSSL_free.
  unsigned char* out = nullptr;
  const int size = i2d_X509(certificate.get(), &out);
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(size));
  OPENSSL_free(out);
  return der;
}

std::string pkcs8_of(EVP_PKEY* key) {
  // Creates a separate structure that is freed below; the key itself still belongs to the caller.
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  unsigned char* out = nullptr;
  const int size = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(size));
  OPENSSL_free(out);
  PKCS8_PRIV_KEY_INFO_free(info);
  return der;
}

TEST(SelfSignedGeneration, CertificateHasTheStatedPropertiesAndVerifiesWithItsOwnKey) {
  const GeneratedSelfSigned generated = generate_or_fail(kIssueTime);
  const X509Ptr certificate = parse_certificate(generated.certificate_der);
  ASSERT_NE(certificate, nullptr);

  EVP_PKEY* public_key = X509_get0_pubkey(certificate.get());
  ASSERT_NE(public_key, nullptr);
  // Verifying with the certificate's own public key is what proves that it is self-signed; equal
  // names alone, checked further down, would not.
  EXPECT_EQ(X509_verify(certificate.get(), public_key), 1);
  EXPECT_EQ(EVP_PKEY_get_base_id(public_key), EVP_PKEY_EC);
  std::array<char, 64> group{};
  std::size_t group_size = 0;
  // group_size comes back without the terminating null, so the text can be cut to it. prime256v1
  // is OpenSSL's name for the curve P-256.
  ASSERT_EQ(EVP_PKEY_get_group_name(public_key, group.data(), group.size(), &group_size), 1);
  EXPECT_EQ(std::string(group.data(), group_size), "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(certificate.get()), NID_ecdsa_with_SHA256);

  EXPECT_EQ(common_name(X509_get_subject_name(certificate.get())), "KESTRUM Server");
  // One entry means that the common name is the whole subject.
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(certificate.get())), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(certificate.get()),
                          X509_get_issuer_name(certificate.get())),
            0);
  // The search returns a position, and a negative one when the extension is absent; the -1 passed
  // in makes it start at the first extension.
  EXPECT_LT(X509_get_ext_by_NID(certificate.get(), NID_subject_alt_name, -1), 0);
  // 0 means that the certificate may not act as a certificate authority.
  EXPECT_EQ(X509_check_ca(certificate.get()), 0);

  // The stored key is PKCS#8 and belongs to the certificate.
  const auto loaded = inspect_self_signed(generated.certificate_der, generated.private_key_der.view());
  ASSERT_TRUE(loaded.has_value()) << error_debug(loaded.error());
  // 1,700,000,000 + 315,360,000 = 2,015,360,000.
  EXPECT_EQ(loaded->not_after, kIssueTime + kLifetime);
  std::array<unsigned char, 32> digest{};
  unsigned int digest_size = 0;
  ASSERT_EQ(X509_digest(certificate.get(), EVP_sha256(), digest.data(), &digest_size), 1);
  std::string expected_hex;
  for (unsigned int i = 0; i < digest_size; ++i) {
    // The fingerprint is the SHA-256 digest of the certificate in lower-case hex. Two digits per
    // byte keep leading zeros, so byte 10 becomes "0a" and the whole is 64 characters long.
    expected_hex += fmt::format("{:02x}", digest[i]);
  }
  EXPECT_EQ(loaded->fingerprint, expected_hex);
  EXPECT_EQ(X509_cmp(loaded->certified_key->leaf(), certificate.get()), 0);
  EXPECT_EQ(loaded->certified_key->chain().size(), 1U);

  // Every certificate gets a fresh key and serial number.
  const GeneratedSelfSigned second = generate_or_fail(kIssueTime);
  // Both were made for the same start time, so any difference has to come from the key, the serial
  // number or the signature.
  EXPECT_NE(second.certificate_der, generated.certificate_der);
  const X509Ptr second_certificate = parse_certificate(second.certificate_der);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(certificate.get()),
                             X509_get0_serialNumber(second_certificate.get())),
            0);
}

// The validity is the start time minus a day to the start time plus 3650 days, to the
// second, across both X.509 time forms (UTCTime 1950-2049, GeneralizedTime otherwise)
// and up to the last second a certificate can state.
TEST(SelfSignedGeneration, ValidityFollowsTheStartTimeOverTheWholeRange) {
  struct Case {
    const char* name;
    std::int64_t now;
  };
  // "epoch" puts the start of validity before 1970, as a negative time. "before 1950" is in 1938
  // and ends in 1948, so both ends need GeneralizedTime. 2'400'000'000 is in 2046 and ends in
  // 2056, so one certificate uses both forms. The last two rows land exactly on the latest and the
  // earliest time that can be stated.
  const std::vector<Case> cases = {
      {"epoch", 0},
      {"typical", kIssueTime},
      {"odd second", kIssueTime + 12'345},
      {"before 1950", -1'000'000'000},
      {"not after crosses 2050", 2'400'000'000},
      {"latest start", kLatest - kLifetime},
      {"earliest start", kEarliest + kDay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GeneratedSelfSigned generated = generate_or_fail(c.now);
    const X509Ptr certificate = parse_certificate(generated.certificate_der);
    ASSERT_NE(certificate, nullptr);
    // The comparison gives 0 only for equal times; a time that cannot be read gives -2 and fails
    // as well.
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(certificate.get()), c.now - kDay), 0);
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(certificate.get()), c.now + kLifetime), 0);
    const auto loaded =
        inspect_self_signed(generated.certificate_der, generated.private_key_der.view());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->not_after, c.now + kLifetime);
  }
}

TEST(SelfSignedGeneration, StartTimesWhoseValidityCannotBeStatedFail) {
  // The first two values are one second outside the range tested above. With the last two, adding
  // the lifetime or subtracting the day would overflow 64 bits, so the result must be an error and
  // not a wrapped date.
  for (const std::int64_t now :
       {kLatest - kLifetime + 1, kEarliest + kDay - 1, std::numeric_limits<std::int64_t>::max(),
        std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(now);
    EXPECT_FALSE(generate_self_signed(now).has_value());
  }
}

TEST(InspectSelfSigned, RefusesBytesThatDoNotFormOneMatchingPair) {
  const GeneratedSelfSigned generated = generate_or_fail(kIssueTime);
  const GeneratedSelfSigned other = generate_or_fail(kIssueTime);
  // Copied into plain strings so that the rows can cut and extend the bytes.
  const std::string certificate = generated.certificate_der;
  const std::string key(generated.private_key_der.view());

  struct Case {
    const char* name;
    std::string certificate;
    std::string key;
    SelfSignedInspectError expected;
  };
  // The certificate is judged before the key: with key bytes in both places the error is
  // Certificate. KeyMismatch needs both parts to be readable. The rows with a trailing byte
  // require the parser to use up its whole input, not just to find a valid structure at the front.
  const std::vector<Case> cases = {
      {"empty certificate", "", key, SelfSignedInspectError::Certificate},
      {"truncated certificate", certificate.substr(0, certificate.size() - 1), key,
       SelfSignedInspectError::Certificate},
      {"certificate with a trailing byte", certificate + '\0', key,
       SelfSignedInspectError::Certificate},
      {"key in the certificate's place", key, key, SelfSignedInspectError::Certificate},
      {"empty key", certificate, "", SelfSignedInspectError::Key},
      {"truncated key", certificate, key.substr(0, key.size() - 1), SelfSignedInspectError::Key},
      {"key with a trailing byte", certificate, key + '\0', SelfSignedInspectError::Key},
      {"certificate in the key's place", certificate, certificate, SelfSignedInspectError::Key},
      {"another certificate's key", certificate, std::string(other.private_key_der.view()),
       SelfSignedInspectError::KeyMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto loaded = inspect_self_signed(c.certificate, c.key);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), c.expected);
  }
}

TEST(InspectSelfSigned, TakesEdDsaKeysButNotKeysThatCannotSign) {
  EVP_PKEY* ed25519 = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  EVP_PKEY* x25519 = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  ASSERT_NE(ed25519, nullptr);
  ASSERT_NE(x25519, nullptr);

  // EdDSA does its own hashing, so OpenSSL wants a null digest for signing.
  const auto eddsa = inspect_self_signed(certificate_for(ed25519, ed25519, nullptr), pkcs8_of(ed25519));
  ASSERT_TRUE(eddsa.has_value()) << error_debug(eddsa.error());
  // One day, not 3650: the end is read from the certificate and not derived from the generator's
  // lifetime.
  EXPECT_EQ(eddsa->not_after, kIssueTime + kDay);

  // A key-agreement key in a certificate (issued by another key) is no signing key.
  const auto agreement =
      inspect_self_signed(certificate_for(x25519, ed25519, nullptr), pkcs8_of(x25519));
  // The pair itself matches, so what is refused is the kind of key: X25519 can agree on secrets
  // but not sign. That is also why its certificate had to be signed with the other key.
  ASSERT_FALSE(agreement.has_value());
  EXPECT_EQ(agreement.error(), SelfSignedInspectError::Key);
  // The helpers above only borrow the keys, so they are freed here, after the last use.
  EVP_PKEY_free(ed25519);
  EVP_PKEY_free(x25519);
}

TEST(OpenNapTlsError, DisplayTexts) {
  // The full sentence depends on the kind and ends with the detail; the debug form below is just
  // the kind with the detail in parentheses.
  EXPECT_EQ(error_text(OpenNapTlsError{OpenNapTlsError::Kind::Store, "disk full"}),
            "the self-signed certificate could not be stored: disk full");
  EXPECT_EQ(error_text(OpenNapTlsError{OpenNapTlsError::Kind::Generate, "no entropy"}),
            "the self-signed certificate could not be generated: no entropy");
  EXPECT_EQ(error_debug(OpenNapTlsError{OpenNapTlsError::Kind::Generate, "x"}), "Generate(x)");
}

// ---- load_open_nap_tls ----

std::string created_line(std::string_view reason, std::string_view fingerprint) {
  // The line break belongs to the captured line, so it is part of the comparison.
  return fmt::format("KESTRUM_OPEN_NAP_TLS_SELF_SIGNED_CREATED reason={} fingerprint={}\n", reason,
                     fingerprint);
}

std::optional<SelfSignedCertificate> load_or_fail(const Database& database, std::int64_t now) {
  auto loaded = load_open_nap_tls(database, now);
  if (!loaded) {
    // Records the failure and returns no value, as ASSERT cannot be used here. Callers have to
    // check the result before they read it.
    ADD_FAILURE() << error_text(loaded.error());
    return std::nullopt;
  }
  return std::move(*loaded);
}

TEST(LoadOpenNapTls, FirstStartCreatesTheCertificateAndLaterStartsReuseIt) {
  AccountDatabase db;
  // Set up before the load, so that the line written during it is caught.
  CapturedLines captured;
  const auto first = load_or_fail(db.database(), kIssueTime);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->not_after, kIssueTime + kLifetime);
  // 32 digest bytes as two hex digits each.
  EXPECT_EQ(first->fingerprint.size(), 64U);
  EXPECT_EQ(captured.lines, std::vector<std::string>{created_line("missing", first->fingerprint)});

  const auto row = stored_row(db, "open_nap_tls_certificate");
  ASSERT_TRUE(row.has_value());
  // The first write of the row; each replacement adds one, which the later tests use to tell
  // whether a load has written.
  EXPECT_EQ(row->revision, 1);
  EXPECT_EQ(row->updated_by, "open-nap-tls");

  // The row holds exactly the two sealed values; the certificate opens to the one loaded.
  EXPECT_TRUE(std::regex_match(
      row->json_value,
      std::regex(R"(\{"certificate":"[A-Za-z0-9+/]+=*","privateKey":"[A-Za-z0-9+/]+=*"\})")))
      << row->json_value;
  const auto stored = json_from_text<StoredSelfSigned>(row->json_value);
  ASSERT_TRUE(stored.has_value());
  // By now the secret exists, so this returns the one the load sealed with; a fresh secret could
  // not open the stored value.
  const auto cipher = get_or_create_application_secret(db.database());
  ASSERT_TRUE(cipher.has_value());
  const auto sealed_certificate = encoding::decode_base64(stored->certificate);
  ASSERT_TRUE(sealed_certificate.has_value());
  // Undoes the two layers in reverse order: Base64 outside, the sealed bytes inside, and the
  // certificate's DER within those.
  const auto certificate = open_sealed_secret(*cipher, *sealed_certificate);
  ASSERT_TRUE(certificate.has_value());
  const X509Ptr parsed = parse_certificate(certificate->view());
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(X509_cmp(parsed.get(), first->certified_key->leaf()), 0);

  // Later starts, up to the last valid second, load it silently and write nothing.
  for (const std::int64_t later : {kIssueTime, kIssueTime + kLifetime - 1}) {
    // The second value, 2,015,359,999, is one second before the end and still counts as valid.
    const auto again = load_or_fail(db.database(), later);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->fingerprint, first->fingerprint);
    EXPECT_EQ(again->not_after, first->not_after);
  }
  // Still the one line from the first start. The row is compared as a whole, so a rewrite with the
  // same content would show in its revision.
  EXPECT_EQ(captured.lines.size(), 1U);
  EXPECT_EQ(stored_row(db, "open_nap_tls_certificate"), row);
}

TEST(LoadOpenNapTls, CertificateExpiringAtTheStartTimeIsReplaced) {
  AccountDatabase db;
  CapturedLines captured;
  const auto first = load_or_fail(db.database(), kIssueTime);
  ASSERT_TRUE(first.has_value());

  // A start at exactly not_after, 2,015,360,000, already counts as expired. The new lifetime runs
  // from that start, so the new end is 2,330,720,000.
  const auto renewed = load_or_fail(db.database(), first->not_after);
  ASSERT_TRUE(renewed.has_value());
  EXPECT_NE(renewed->fingerprint, first->fingerprint);
  EXPECT_EQ(renewed->not_after, first->not_after + kLifetime);
  // An assertion, because the next line reads the second element.
  ASSERT_EQ(captured.lines.size(), 2U);
  EXPECT_EQ(captured.lines[1], created_line("expired", renewed->fingerprint));
  // The existing row is updated, so its revision goes from 1 to 2.
  EXPECT_EQ(stored_row(db, "open_nap_tls_certificate")->revision, 2);
}

// The documents a start may find, built from one valid stored pair: the forms the reader
// accepts are used as they are; every other one is replaced with reason "unreadable".
TEST(LoadOpenNapTls, StoredDocumentsAreUsedOrReplacedAsUnreadable) {
  AccountDatabase db;
  // Fetched first, so that the pairs sealed below can be opened by the loads, which use the same
  // database.
  const auto cipher = get_or_create_application_secret(db.database());
  ASSERT_TRUE(cipher.has_value());
  const GeneratedSelfSigned generated = generate_or_fail(kIssueTime);
  const GeneratedSelfSigned other = generate_or_fail(kIssueTime);
  const auto expected = inspect_self_signed(generated.certificate_der, generated.private_key_der.view());
  ASSERT_TRUE(expected.has_value());
  // Builds a value in its stored form: sealed with the application secret, then Base64.
  const auto sealed = [&](std::string_view bytes) {
    return encoding::encode_base64(seal_secret(*cipher, bytes).value());
  };
  const std::string certificate = sealed(generated.certificate_der);
  const std::string key = sealed(generated.private_key_der.view());
  const std::string other_key = sealed(other.private_key_der.view());
  // Another 32-byte key. What it seals is well formed, but cannot be opened with the database's
  // own secret.
  const auto foreign_cipher = ApplicationCipher::from_key(std::string(32, '\x42'));
  ASSERT_TRUE(foreign_cipher.has_value());
  const std::string foreign_key =
      encoding::encode_base64(seal_secret(*foreign_cipher, generated.private_key_der.view()).value());
  const auto object = [](std::string_view c, std::string_view k) {
    // Doubled braces are fmt's way to write a literal one.
    return fmt::format(R"({{"certificate":"{}","privateKey":"{}"}})", c, k);
  };
  std::string damaged = certificate;
  // Swaps one character in the middle for another valid Base64 character. Decoding still works, so
  // the damage comes to light only when the sealed value is opened.
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::string json;
    bool used; // else replaced as unreadable
  };
  // Each refused row breaks at a different depth: JSON syntax, shape of the document, Base64,
  // opening the seal, or the pair itself. Swapped values open correctly but hold the wrong kind of
  // bytes. A repeated key is refused even when both values are equal, whereas an unknown key,
  // another order and surrounding white space are accepted.
  const std::vector<Case> cases = {
      {"object", object(certificate, key), true},
      {"object with an unknown key and white space",
       fmt::format(R"( {{"note":[1,2], "privateKey":"{}", "certificate":"{}"}} )", key, certificate),
       true},
      {"two-element array", fmt::format(R"(["{}","{}"])", certificate, key), true},
      {"swapped values", object(key, certificate), false},
      {"swapped array", fmt::format(R"(["{}","{}"])", key, certificate), false},
      {"Base64 without its padding", object(certificate.substr(0, certificate.size() - 1), key),
       false},
      {"Base64 with a stray character", object("*" + certificate, key), false},
      {"a sealed byte altered", object(damaged, key), false},
      {"key sealed under another secret", object(certificate, foreign_key), false},
      {"another certificate's key", object(certificate, other_key), false},
      {"missing private key", fmt::format(R"({{"certificate":"{}"}})", certificate), false},
      {"repeated key",
       fmt::format(R"({{"certificate":"{0}","certificate":"{0}","privateKey":"{1}"}})", certificate,
                   key),
       false},
      {"number in place of a string", fmt::format(R"({{"certificate":1,"privateKey":"{}"}})", key),
       false},
      {"trailing characters", object(certificate, key) + "x", false},
      {"one-element array", fmt::format(R"(["{}"])", certificate), false},
      {"not JSON", "certificate", false},
      {"empty object", "{}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored with revision 4, so that afterwards 4 means left alone and 5 means replaced.
    store_section(db, "open_nap_tls_certificate", c.json, 4);
    // New for each case, so it holds the lines of this load alone.
    CapturedLines captured;
    const auto loaded = load_or_fail(db.database(), kIssueTime);
    ASSERT_TRUE(loaded.has_value());
    const auto row = stored_row(db, "open_nap_tls_certificate");
    ASSERT_TRUE(row.has_value());
    if (c.used) {
      EXPECT_EQ(loaded->fingerprint, expected->fingerprint);
      EXPECT_TRUE(captured.lines.empty());
      // A usable document is not rewritten in a standard form: even the array and the one with an
      // extra key stay as they were, character for character.
      EXPECT_EQ(row->revision, 4);
      EXPECT_EQ(row->json_value, c.json);
    } else {
      // The key pair cannot be recovered from an unreadable document, so a new certificate with
      // another fingerprint takes its place.
      EXPECT_NE(loaded->fingerprint, expected->fingerprint);
      EXPECT_EQ(captured.lines,
                std::vector<std::string>{created_line("unreadable", loaded->fingerprint)});
      EXPECT_EQ(row->revision, 5);
      EXPECT_EQ(row->updated_by, "open-nap-tls");
    }
  }
}

TEST(LoadOpenNapTls, FailuresLeaveTheStoredRowAsItWas) {
  {
    SCOPED_TRACE("start time beyond what a certificate can state");
    AccountDatabase db;
    // An empty array is unreadable, which forces the load to make a new certificate.
    store_section(db, "open_nap_tls_certificate", "[]", 4);
    CapturedLines captured;
    // At this start time the end would lie 3650 days past the latest one that can be stated, so
    // generation fails.
    const auto loaded = load_open_nap_tls(db.database(), kLatest);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, OpenNapTlsError::Kind::Generate);
    EXPECT_TRUE(captured.lines.empty());
    // The old content is still there, so a failed generation does not clear or overwrite the row.
    EXPECT_EQ(stored_row(db, "open_nap_tls_certificate")->json_value, "[]");
  }
  {
    SCOPED_TRACE("unusable application secret");
    AccountDatabase db;
    // Inserted before the load, which would otherwise create a usable secret of its own. This one
    // is just two bytes long.
    db.exec("INSERT INTO application_secrets (name, secret, created_at) VALUES "
            "('application-secret-v1', X'0102', 0)");
    CapturedLines captured;
    const auto loaded = load_open_nap_tls(db.database(), kIssueTime);
    ASSERT_FALSE(loaded.has_value());
    // Without the secret nothing can be sealed, and that is reported as a storage failure, not as
    // a failed generation.
    EXPECT_EQ(loaded.error().kind, OpenNapTlsError::Kind::Store);
    EXPECT_TRUE(error_text(loaded.error())
                    .starts_with("the self-signed certificate could not be stored: "));
    EXPECT_TRUE(captured.lines.empty());
    // There was no row before, and the failed start must not leave one behind.
    EXPECT_FALSE(stored_row(db, "open_nap_tls_certificate").has_value());
  }
}

} // namespace
} // namespace kestrum::testing
