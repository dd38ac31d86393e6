#pragma once

// Inspection of a certificate chain and private key before the administration HTTPS
// service stores or serves them.
//
// The validity of the leaf is read by a bounded DER walk of our own, not by a general
// ASN.1 reader, so a provider's certificate cannot lead the parser anywhere the walk
// does not go:
//   element  = tag(1) length content
//   length   = 0x00..0x7F | 0x81..0x84 followed by 1 to 4 big-endian bytes
//              (0x80, the indefinite form, and longer counts are refused)
//   Certificate ::= SEQUENCE { tbs SEQUENCE { [0] version (optional), INTEGER serial,
//                   SEQUENCE signature, SEQUENCE issuer,
//                   SEQUENCE validity { time notBefore, time notAfter }, ... }, ... }
//   time     = UTCTime (tag 23, "YYMMDDhhmmssZ", YY < 50 is 20YY, else 19YY)
//            | GeneralizedTime (tag 24, "YYYYMMDDhhmmssZ", no fraction)
// PEM reading, the host name check and the key pairing are OpenSSL's.
//
// An inspected certificate holds the leaf, the rest of the chain and the key as
// OpenSSL objects shared by reference count; the PEM texts given are not kept.
// Thread-safe; no I/O.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

namespace kestrum {

enum class CertificateRejection : std::uint8_t {
  Unreadable,  // no PEM certificate, an unreadable validity or leaf, no private key
  Rejected,    // the key does not read or does not belong to the leaf
  Expired,     // now at or after the validity end
  NotYetValid, // now before the validity start
  WrongHost,   // the host name is no DNS name, or the leaf is not valid for it
};

// "Unreadable", "Rejected", "Expired", "NotYetValid", "WrongHost".
[[nodiscard]] std::string_view certificate_rejection_name(CertificateRejection reason) noexcept;

// A certificate chain with its signing key, as a TLS configuration serves it.
struct AdminCertifiedKey {
  std::shared_ptr<X509> leaf;
  std::vector<std::shared_ptr<X509>> intermediates; // the rest of the chain, in order
  std::shared_ptr<EVP_PKEY> key;
};

struct InspectedCertificate {
  std::string fingerprint; // SHA-256 of the leaf's DER, 64 lower-case hex digits
  AdminCertifiedKey certified;
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
};

struct DerElement {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> content;
  std::span<const std::uint8_t> rest; // the bytes after the element
};

[[nodiscard]] std::optional<DerElement> parse_der_element(std::span<const std::uint8_t> bytes) noexcept;

// Unix seconds of a UTCTime (23) or GeneralizedTime (24) content; none for another tag,
// another form, a date that does not exist or a leap second.
[[nodiscard]] std::optional<std::int64_t> parse_der_time(std::uint8_t tag,
                                                         std::span<const std::uint8_t> content) noexcept;

struct CertificateValidity {
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
};

// The validity of one DER certificate, by the walk above.
[[nodiscard]] std::optional<CertificateValidity>
read_certificate_validity(std::span<const std::uint8_t> der) noexcept;

// Whether `host` can be a server name: 1 to 253 bytes, dot-separated labels of 1 to 63
// ASCII letters, digits and "-", none starting or ending with "-".
[[nodiscard]] bool is_valid_dns_host_name(std::string_view host) noexcept;

// Checks in this order, the first failure deciding: the chain's PEM certificates (none:
// Unreadable), the leaf's validity (Unreadable), the fingerprint, Expired / NotYetValid
// against `now`, the host name (WrongHost), the leaf as X.509 (Unreadable), the leaf
// for the host by its subject alternative names (WrongHost), the first PEM "PRIVATE
// KEY", "RSA PRIVATE KEY" or "EC PRIVATE KEY" (none: Unreadable), the key read and
// paired with the leaf (Rejected).
[[nodiscard]] std::expected<InspectedCertificate, CertificateRejection>
inspect_certificate(std::string_view chain_pem, std::string_view key_pem, std::string_view host,
                    std::int64_t now);

} // namespace kestrum
