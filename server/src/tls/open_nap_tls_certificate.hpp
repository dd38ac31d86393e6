#pragma once

// The server certificate of last resort for OpenNap TLS: a self-signed certificate kept
// in the settings section "open_nap_tls_certificate", loaded once per service start and
// replaced when it is missing, unreadable or expired.
//
// Stored document (StoredSelfSigned), compact JSON with the two keys only:
//   {"certificate": B64(seal(certificate DER)), "privateKey": B64(seal(PKCS#8 DER))}
// B64 is padded standard Base64 (canonical form required on reading); seal is
// seal_secret with the application secret (persistence/sealing/app_secret.hpp). Both keys are
// required, unknown keys are skipped, and a two-element array [certificate, privateKey]
// is accepted in place of the object; a repeated key, a missing key, a non-string value
// or trailing characters make the document unreadable.
//
// The generated certificate: a fresh ECDSA P-256 key, signed with ecdsa-with-SHA256 by
// itself; subject and issuer CN=KESTRUM Server; no subject alternative names; valid from
// the start time minus one day to the start time plus 3650 days (whole seconds, UTC);
// basicConstraints CA:FALSE; a random positive 128-bit serial number.
//
// Private keys in the clear exist only inside these functions, in SecretBytes or in
// OpenSSL objects, and are wiped before they are released.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "json/json_document.hpp"
#include "persistence/database/database.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "tls/tls_certified_key.hpp"

namespace kestrum {

inline constexpr std::string_view kOpenNapTlsCertificateSection = "open_nap_tls_certificate";
// The updater name of the rows that load_open_nap_tls writes.
inline constexpr std::string_view kOpenNapTlsCertificateUpdater = "open-nap-tls";
inline constexpr std::string_view kSelfSignedCommonName = "KESTRUM Server";
inline constexpr std::int64_t kSelfSignedBackdateSecs = 86400;
inline constexpr std::int64_t kSelfSignedLifetimeSecs = std::int64_t{3650} * 86400;

struct StoredSelfSigned {
  std::string certificate; // Base64 of the sealed certificate DER
  std::string private_key; // Base64 of the sealed PKCS#8 DER

  friend bool operator==(const StoredSelfSigned&, const StoredSelfSigned&) = default;
  static const JsonDocumentType<StoredSelfSigned>& json_type();
};

// The loaded certificate, handed to the TLS server configuration.
struct SelfSignedCertificate {
  std::string fingerprint;                           // SHA-256 of the DER, 64 lower-case hex
  std::shared_ptr<const CertifiedKey> certified_key; // one-certificate chain and its key
  std::int64_t not_after = 0;                        // validity end, Unix seconds
};

// Why load_open_nap_tls failed. A struct with a `kind` and the message underneath:
//   Store     "the self-signed certificate could not be stored: " + message
//             (the application secret, a connection, the read, sealing or the write)
//   Generate  "the self-signed certificate could not be generated: " + message
//             (key generation, signing, a start time out of range, or the check of the
//             new certificate)
struct OpenNapTlsError {
  enum class Kind : std::uint8_t { Store, Generate };
  Kind kind = Kind::Store;
  std::string message;

  friend bool operator==(const OpenNapTlsError&, const OpenNapTlsError&) = default;
};

[[nodiscard]] std::string error_text(const OpenNapTlsError& error);
// "Store(<message>)" or "Generate(<message>)".
[[nodiscard]] std::string error_debug(const OpenNapTlsError& error);

// Why inspect_self_signed refused a certificate and key.
enum class SelfSignedInspectError : std::uint8_t {
  Certificate, // not one DER certificate (trailing bytes count), or its validity unreadable
  Key,         // not one PKCS#8 DER private key of a kind OpenSSL supports
  KeyMismatch, // the key does not belong to the certificate's public key
};

[[nodiscard]] std::string_view error_text(SelfSignedInspectError error) noexcept;
[[nodiscard]] std::string_view error_debug(SelfSignedInspectError error) noexcept;

// The loaded form of a certificate DER and a PKCS#8 DER private key (RSA, ECDSA and EdDSA
// keys): the fingerprint, the pair as a one-certificate chain, and notAfter as read from
// the certificate. notBefore is not checked. Does not keep either byte string.
[[nodiscard]] std::expected<SelfSignedCertificate, SelfSignedInspectError>
inspect_self_signed(std::string_view certificate_der, std::string_view private_key_der);

// A newly generated certificate: its DER and its private key as PKCS#8 DER.
struct GeneratedSelfSigned {
  std::string certificate_der;
  SecretBytes private_key_der;
};

// Generates the certificate described above for the start time `now` (Unix seconds).
// Fails with OpenSSL's error text, or with a text naming the range, when notBefore or
// notAfter falls outside the years 0000 to 9999 that a certificate can state.
[[nodiscard]] std::expected<GeneratedSelfSigned, std::string> generate_self_signed(std::int64_t now);

// Loads the stored certificate or replaces it, for the start time `now`:
//   - the stored document is used when it reads, both values decode and open with the
//     application secret, inspect_self_signed accepts them and `now` is earlier than its
//     notAfter; nothing is written or logged then;
//   - otherwise (reason "missing", "unreadable" or "expired", in that order of checks) a
//     new certificate is generated, stored under "open-nap-tls" (the row's revision goes
//     up by one; a failed write leaves the old row) and announced with one line
//     "KESTRUM_OPEN_NAP_TLS_SELF_SIGNED_CREATED reason=<reason> fingerprint=<hex>".
// A storage error while reading ends the load with Store and nothing is generated.
// Opens its own connection and blocks; run it once, before connections are accepted.
[[nodiscard]] std::expected<SelfSignedCertificate, OpenNapTlsError>
load_open_nap_tls(const Database& database, std::int64_t now);

} // namespace kestrum
