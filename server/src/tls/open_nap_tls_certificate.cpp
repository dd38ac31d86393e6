/*
 * Creates, checks, seals and reloads the self-signed certificate. load_open_nap_tls drives it: it
 * reads the sealed pair from the settings database and lets check_stored judge it, and if the pair
 * is unusable it generates, seals and writes a new one. Stored and new pairs both pass through
 * inspect_self_signed, so a certificate is handed out only with a key that matches it. OpenSSL
 * reports failures in a per-thread queue, which the failure paths clear or turn into text.
 */
#include "tls/open_nap_tls_certificate.hpp"
#include "tls/certificate_der.hpp"

#include <array>
#include <climits>
#include <ctime>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "admin_https/sha256_hex.hpp"
#include "core/diagnostic_line.hpp"
#include "core/unix_time.hpp"
#include "encoding/base64.hpp"
#include "json/json_codec.hpp"
#include "persistence/settings/side_section_store.hpp"

namespace kestrum {

namespace {

// These deleters let std::unique_ptr own OpenSSL objects, each of which needs its own free
// function, so the many early returns below release them.
struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* info) const noexcept { PKCS8_PRIV_KEY_INFO_free(info); }
};
struct X509NameFree {
  void operator()(X509_NAME* name) const noexcept { X509_NAME_free(name); }
};
struct BignumFree {
  void operator()(BIGNUM* number) const noexcept { BN_free(number); }
};
struct BasicConstraintsFree {
  void operator()(BASIC_CONSTRAINTS* constraints) const noexcept {
    BASIC_CONSTRAINTS_free(constraints);
  }
};
struct Asn1TimeFree {
  void operator()(ASN1_TIME* time) const noexcept { ASN1_TIME_free(time); }
};

// The first queued OpenSSL error as text (or `fallback` when none is queued); the queue
// is emptied so that a later failure does not report this one.
std::string openssl_failure(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return std::string(fallback);
  }
  // ERR_error_string_n cuts the text to the buffer and terminates it, so it can be read as a C
  // string.
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return fmt::format("{}: {}", fallback, text.data());
}

// The span of times a certificate can state: 0000-01-01T00:00:00Z to 9999-12-31T23:59:59Z.
constexpr std::int64_t kEarliestCertificateTime = days_from_civil(0, 1, 1) * 86400;
// Midnight at the start of year 10000 less one second is the last second of year 9999.
constexpr std::int64_t kLatestCertificateTime = days_from_civil(10000, 1, 1) * 86400 - 1;

// An X.509 time for `secs` (UTCTime from 1950 to 2049, GeneralizedTime otherwise, as
// RFC 5280 asks); the caller has checked the range.
std::unique_ptr<ASN1_TIME, Asn1TimeFree> certificate_time(std::int64_t secs) {
  const CalendarTime civil = calendar_time(secs);
  // The text has a four-digit year, as in "20300102030405Z". ASN1_TIME_set_string_X509 turns it
  // into UTCTime itself when the year lies between 1950 and 2049.
  const std::string text =
      fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}Z", civil.date.year, civil.date.month,
                  civil.date.day, civil.hour, civil.minute, civil.second);
  std::unique_ptr<ASN1_TIME, Asn1TimeFree> time(ASN1_TIME_new());
  if (time == nullptr || ASN1_TIME_set_string_X509(time.get(), text.c_str()) != 1) {
    return nullptr;
  }
  return time;
}


// Lets inspect_self_signed refuse keys that parse but cannot sign a handshake, such as X25519,
// which only does key exchange.
bool is_signing_key_type(const EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
  case EVP_PKEY_RSA:
  case EVP_PKEY_RSA_PSS:
  case EVP_PKEY_EC:
  case EVP_PKEY_ED25519:
  case EVP_PKEY_ED448:
    return true;
  default:
    return false;
  }
}

// The private key as PKCS#8 DER, in wiped-on-release memory.
std::expected<SecretBytes, std::string> pkcs8_der(EVP_PKEY* key) {
  const std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(EVP_PKEY2PKCS8(key));
  if (info == nullptr) {
    return std::unexpected(openssl_failure("PKCS#8 encoding failed"));
  }
  // With a null output the encoder only reports the length, which sizes the buffer exactly.
  const int size = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  if (size <= 0) {
    return std::unexpected(openssl_failure("PKCS#8 encoding failed"));
  }
  SecretBytes der(static_cast<std::size_t>(size));
  // The encoder moves the pointer it is given past the bytes written, so it gets a separate
  // variable and not the buffer's own pointer.
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out) != size) {
    return std::unexpected(openssl_failure("PKCS#8 encoding failed"));
  }
  return der;
}

// Measures and then writes, as pkcs8_der does, but into an ordinary string because a certificate
// is public.
std::expected<std::string, std::string> certificate_der(X509* certificate) {
  const int size = i2d_X509(certificate, nullptr);
  if (size <= 0) {
    return std::unexpected(openssl_failure("certificate encoding failed"));
  }
  std::string der(static_cast<std::size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(certificate, &out) != size) {
    return std::unexpected(openssl_failure("certificate encoding failed"));
  }
  return der;
}

// The kind records which half of load_open_nap_tls failed, storage or generation; error_text
// chooses its wording from it.
OpenNapTlsError store_error(std::string message) {
  return OpenNapTlsError{OpenNapTlsError::Kind::Store, std::move(message)};
}
OpenNapTlsError generate_error(std::string message) {
  return OpenNapTlsError{OpenNapTlsError::Kind::Generate, std::move(message)};
}

// The stored certificate when it is readable and still valid at `now`; otherwise the
// reason word of the replacement. A storage error is returned as Store.
struct StoredOutcome {
  // When this is set, `reason` is empty. Otherwise `reason` views a string literal, so it stays
  // valid until it is written to the diagnostic line.
  std::optional<SelfSignedCertificate> usable;
  std::string_view reason;
};

StoredOutcome check_stored(const std::optional<std::string>& text, const ApplicationCipher& cipher,
                           std::int64_t now) {
  if (!text) {
    return {std::nullopt, "missing"};
  }
  // Bad JSON, bad base64, a seal that does not open and a key that does not match all share this
  // one reason; the caller replaces the pair in each case.
  const StoredOutcome unreadable{std::nullopt, "unreadable"};
  const auto stored = json_from_text<StoredSelfSigned>(*text);
  if (!stored) {
    return unreadable;
  }
  const auto sealed_certificate = encoding::decode_base64(stored->certificate);
  const auto sealed_key = encoding::decode_base64(stored->private_key);
  if (!sealed_certificate || !sealed_key) {
    return unreadable;
  }
  // Sealing was applied before base64, so the layers come off in the opposite order.
  const auto certificate = open_sealed_secret(cipher, *sealed_certificate);
  const auto key = open_sealed_secret(cipher, *sealed_key);
  if (!certificate || !key) {
    return unreadable;
  }
  auto loaded = inspect_self_signed(certificate->view(), key->view());
  if (!loaded) {
    return unreadable;
  }
  // The end itself counts as expired: with not_after 1000, a `now` of 999 is usable and 1000 is
  // not. The resolver draws the same boundary.
  if (now >= loaded->not_after) {
    return {std::nullopt, "expired"};
  }
  return {std::move(*loaded), {}};
}

} // namespace

std::optional<std::int64_t> unix_secs_of_certificate_time(const ASN1_TIME* time) {
  std::tm parts{};
  // The null test matters because ASN1_TIME_to_tm fills in the current time for a null input
  // instead of failing.
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0: tm_year 130 with tm_mon 0 is January 2030.
  const std::int64_t days =
      days_from_civil(std::int64_t{parts.tm_year} + 1900, static_cast<unsigned>(parts.tm_mon + 1),
                      static_cast<unsigned>(parts.tm_mday));
  // The fields are in UTC, so they are added up directly; mktime would apply the local time zone.
  // A time of 01:02:03 adds 3600 + 120 + 3 = 3723 seconds to the day's start.
  return days * 86400 + parts.tm_hour * 3600 + parts.tm_min * 60 + parts.tm_sec;
}

std::optional<std::int64_t> certificate_der_not_after(std::string_view der) {
  // d2i_X509 takes its length as a long, so a larger size must be refused before the cast.
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) {
    return std::nullopt;
  }
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  const auto* const end = cursor + der.size();
  X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  // The parser moves `cursor` past what it read; stopping short of `end` means that bytes follow
  // the certificate.
  if (certificate == nullptr || cursor != end) {
    ERR_clear_error();
    return std::nullopt;
  }
  // X509_get0_notAfter returns a pointer that the certificate still owns, so it must be read while
  // `certificate` is alive and must not be freed.
  return unix_secs_of_certificate_time(X509_get0_notAfter(certificate.get()));
}

std::string certificate_der_bytes(X509* certificate) {
  // Starting from null makes i2d_X509 allocate the buffer itself, which is why it is freed with
  // OPENSSL_free after the copy.
  unsigned char* der = nullptr;
  // A null certificate is given a failing size so that it takes the same path as an encoding
  // error.
  const int size = certificate == nullptr ? -1 : i2d_X509(certificate, &der);
  if (size <= 0) {
    ERR_clear_error();
    return {};
  }
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return bytes;
}

// The member names must match those load_open_nap_tls writes by hand, or its own stored pair would
// read back as unreadable. Unknown members are skipped.
const JsonDocumentType<StoredSelfSigned>& StoredSelfSigned::json_type() {
  using D = StoredSelfSigned;
  static const JsonDocumentType<D> type("StoredSelfSigned", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::certificate>("certificate"),
                                            json_field<&D::private_key>("privateKey"),
                                        });
  return type;
}

std::string error_text(const OpenNapTlsError& error) {
  switch (error.kind) {
  case OpenNapTlsError::Kind::Store:
    return "the self-signed certificate could not be stored: " + error.message;
  case OpenNapTlsError::Kind::Generate:
    return "the self-signed certificate could not be generated: " + error.message;
  }
  // Reached only for a value outside the enum; the switch has no default, so compilers can warn
  // when a new kind is not handled.
  return error.message;
}

// Gives the kind and the bare message, as in "Store(message)", without the sentence error_text
// adds.
std::string error_debug(const OpenNapTlsError& error) {
  const std::string_view name = error.kind == OpenNapTlsError::Kind::Store ? "Store" : "Generate";
  return fmt::format("{}({})", name, error.message);
}

std::string_view error_text(SelfSignedInspectError error) noexcept {
  switch (error) {
  case SelfSignedInspectError::Certificate:
    return "the certificate or its validity cannot be read";
  case SelfSignedInspectError::Key:
    return "the private key cannot be read";
  case SelfSignedInspectError::KeyMismatch:
    return "the private key does not belong to the certificate";
  }
  return "the certificate cannot be used";
}

std::string_view error_debug(SelfSignedInspectError error) noexcept {
  switch (error) {
  case SelfSignedInspectError::Certificate:
    return "Certificate";
  case SelfSignedInspectError::Key:
    return "Key";
  case SelfSignedInspectError::KeyMismatch:
    return "KeyMismatch";
  }
  return "Unknown";
}

// Checks the certificate, then the key, then that they belong together, and reports the first
// failure. Expiry is not judged here: not_after is only returned, and check_stored compares it
// with the time.
std::expected<SelfSignedCertificate, SelfSignedInspectError>
inspect_self_signed(std::string_view certificate_der, std::string_view private_key_der) {
  if (certificate_der.empty() || certificate_der.size() > static_cast<std::size_t>(LONG_MAX)) {
    return std::unexpected(SelfSignedInspectError::Certificate);
  }
  const auto* cursor = reinterpret_cast<const unsigned char*>(certificate_der.data());
  const auto* const certificate_end = cursor + certificate_der.size();
  X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(certificate_der.size())));
  if (certificate == nullptr || cursor != certificate_end) {
    ERR_clear_error();
    return std::unexpected(SelfSignedInspectError::Certificate);
  }
  const auto not_after = unix_secs_of_certificate_time(X509_get0_notAfter(certificate.get()));
  if (!not_after) {
    return std::unexpected(SelfSignedInspectError::Certificate);
  }

  if (private_key_der.empty() || private_key_der.size() > static_cast<std::size_t>(LONG_MAX)) {
    return std::unexpected(SelfSignedInspectError::Key);
  }
  // The same cursor now walks the key bytes, with the same rule that nothing may follow the
  // structure.
  cursor = reinterpret_cast<const unsigned char*>(private_key_der.data());
  const auto* const key_end = cursor + private_key_der.size();
  const std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(private_key_der.size())));
  if (info == nullptr || cursor != key_end) {
    ERR_clear_error();
    return std::unexpected(SelfSignedInspectError::Key);
  }
  // The key built here is independent of `info`, which is released when the function returns.
  EvpPkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (key == nullptr || !is_signing_key_type(key.get())) {
    ERR_clear_error();
    return std::unexpected(SelfSignedInspectError::Key);
  }
  // Compares the public key in the certificate with that of the private key; a mismatched pair
  // would only fail later, during a handshake.
  if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(SelfSignedInspectError::KeyMismatch);
  }

  SelfSignedCertificate loaded;
  // The hash covers the input bytes as given, and the cursor test above has shown that they are
  // exactly one certificate.
  loaded.fingerprint = sha256_hex(certificate_der);
  loaded.not_after = *not_after;
  std::vector<X509Ptr> chain;
  chain.push_back(std::move(certificate));
  // The chain holds this single certificate. Ownership of it and of the key moves into a const
  // shared object, so several handshakes can hold it at once.
  loaded.certified_key = std::make_shared<const CertifiedKey>(std::move(chain), std::move(key));
  return loaded;
}

std::expected<GeneratedSelfSigned, std::string> generate_self_signed(std::int64_t now) {
  // The margins are applied to the fixed limits and not to `now`, so an extreme `now` cannot
  // overflow before it is refused.
  if (now < kEarliestCertificateTime + kSelfSignedBackdateSecs ||
      now > kLatestCertificateTime - kSelfSignedLifetimeSecs) {
    return std::unexpected(
        std::string("the validity would fall outside the years 0000 to 9999"));
  }
  // Validity begins before `now`, so a peer whose clock runs behind by up to the backdate still
  // finds the certificate valid.
  const auto not_before = certificate_time(now - kSelfSignedBackdateSecs);
  const auto not_after = certificate_time(now + kSelfSignedLifetimeSecs);
  if (not_before == nullptr || not_after == nullptr) {
    return std::unexpected(openssl_failure("the validity cannot be encoded"));
  }

  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (key == nullptr) {
    return std::unexpected(openssl_failure("key generation failed"));
  }
  X509Ptr certificate(X509_new());
  if (certificate == nullptr) {
    return std::unexpected(openssl_failure("certificate allocation failed"));
  }

  // A random positive 128-bit serial number (the top bit cleared keeps the DER integer
  // within 16 bytes and positive; the low bit set keeps it from being zero).
  std::array<unsigned char, 16> serial_bytes{};
  if (RAND_bytes(serial_bytes.data(), static_cast<int>(serial_bytes.size())) != 1) {
    return std::unexpected(openssl_failure("random serial number failed"));
  }
  serial_bytes[0] &= 0x7F;
  serial_bytes[15] |= 0x01;
  // BN_bin2bn reads the bytes as big-endian, which is why the sign bit is cleared in byte 0 and
  // the lowest bit set in byte 15.
  const std::unique_ptr<BIGNUM, BignumFree> serial(
      BN_bin2bn(serial_bytes.data(), static_cast<int>(serial_bytes.size()), nullptr));

  const std::unique_ptr<X509_NAME, X509NameFree> name(X509_NAME_new());
  const std::unique_ptr<BASIC_CONSTRAINTS, BasicConstraintsFree> constraints(BASIC_CONSTRAINTS_new());
  if (serial == nullptr || name == nullptr || constraints == nullptr) {
    return std::unexpected(openssl_failure("certificate allocation failed"));
  }
  // Marks the certificate as an end-entity one that may not issue others; the extension is added
  // as critical below.
  constraints->ca = 0;
  // The length -1 passed below makes OpenSSL measure the name up to its terminating NUL, which
  // this copy provides.
  const std::string common_name(kSelfSignedCommonName);
  // The chain stops at the first call that fails, so the queued error belongs to that step.
  // Subject and issuer get the same name, as a self-signed certificate requires. The setters copy
  // the name and times, so the smart pointers here still own theirs.
  const bool built =
      X509_set_version(certificate.get(), X509_VERSION_3) == 1 &&
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) != nullptr &&
      X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                 -1, 0) == 1 &&
      X509_set_subject_name(certificate.get(), name.get()) == 1 &&
      X509_set_issuer_name(certificate.get(), name.get()) == 1 &&
      X509_set1_notBefore(certificate.get(), not_before.get()) == 1 &&
      X509_set1_notAfter(certificate.get(), not_after.get()) == 1 &&
      X509_set_pubkey(certificate.get(), key.get()) == 1 &&
      X509_add1_ext_i2d(certificate.get(), NID_basic_constraints, constraints.get(), 1,
                        X509V3_ADD_DEFAULT) == 1;
  if (!built) {
    return std::unexpected(openssl_failure("certificate building failed"));
  }
  // The signature covers all the fields set above, so it has to come last. X509_sign returns the
  // signature's length on success, hence the test against zero and not for 1.
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) {
    return std::unexpected(openssl_failure("signing failed"));
  }

  auto der = certificate_der(certificate.get());
  if (!der) {
    return std::unexpected(std::move(der.error()));
  }
  auto private_key = pkcs8_der(key.get());
  if (!private_key) {
    return std::unexpected(std::move(private_key.error()));
  }
  return GeneratedSelfSigned{std::move(*der), std::move(*private_key)};
}

std::expected<SelfSignedCertificate, OpenNapTlsError> load_open_nap_tls(const Database& database,
                                                                        std::int64_t now) {
  // A failure to get the cipher, open the database or read the section returns at once. Generation
  // starts only after a successful read, so a storage fault does not cause a stored certificate to
  // be replaced.
  auto cipher = get_or_create_application_secret(database);
  if (!cipher) {
    return std::unexpected(store_error(error_text(cipher.error())));
  }
  auto connection = database.open_connection();
  if (!connection) {
    return std::unexpected(store_error(error_text(connection.error())));
  }
  const auto text = read_side_section_text(*connection, kOpenNapTlsCertificateSection);
  if (!text) {
    return std::unexpected(store_error(error_text(text.error())));
  }
  StoredOutcome stored = check_stored(*text, *cipher, now);
  if (stored.usable) {
    return std::move(*stored.usable);
  }

  auto generated = generate_self_signed(now);
  if (!generated) {
    return std::unexpected(generate_error(std::move(generated.error())));
  }
  // Both parts are sealed, and the results are binary, so they are base64-encoded to fit into JSON
  // strings.
  auto sealed_certificate = seal_secret(*cipher, generated->certificate_der);
  if (!sealed_certificate) {
    return std::unexpected(store_error(error_text(sealed_certificate.error())));
  }
  auto sealed_key = seal_secret(*cipher, generated->private_key_der.view());
  if (!sealed_key) {
    return std::unexpected(store_error(error_text(sealed_key.error())));
  }
  JsonValue::Object document;
  document.emplace("certificate", JsonValue(encoding::encode_base64(*sealed_certificate)));
  document.emplace("privateKey", JsonValue(encoding::encode_base64(*sealed_key)));
  // The pair is stored before it is handed out; if the write fails the caller gets an error and
  // not a certificate that a later load could not find.
  const auto written = upsert_settings_section(*connection, kOpenNapTlsCertificateSection,
                                               document, kOpenNapTlsCertificateUpdater);
  if (!written) {
    return std::unexpected(store_error(error_text(written.error())));
  }

  // The new pair is rebuilt from its encoded bytes by the same check as a stored one, which also
  // supplies the fingerprint and end time.
  auto loaded = inspect_self_signed(generated->certificate_der, generated->private_key_der.view());
  if (!loaded) {
    return std::unexpected(generate_error("the generated key does not match the certificate"));
  }
  // Written only once the new pair is stored and checked; `reason` tells why the old one was not
  // used: "missing", "unreadable" or "expired".
  DiagnosticLine("KESTRUM_OPEN_NAP_TLS_SELF_SIGNED_CREATED")
      .field("reason", stored.reason)
      .field("fingerprint", loaded->fingerprint)
      .emit();
  // The plaintext key bytes are wiped as `generated` is released.
  return std::move(*loaded);
}

} // namespace kestrum
