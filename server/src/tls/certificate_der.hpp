#pragma once

// Small readings of X.509 certificates that the certificate code and the certificate
// views share (defined in open_nap_tls_certificate.cpp, beside the calendar they use).
// Pure functions over OpenSSL; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace kestrum {

// Unix seconds of an X.509 time; none when it does not parse.
[[nodiscard]] std::optional<std::int64_t> unix_secs_of_certificate_time(const ASN1_TIME* time);
// The notAfter of exactly one DER certificate (nothing after it); none when the bytes
// are no certificate or its time does not parse.
[[nodiscard]] std::optional<std::int64_t> certificate_der_not_after(std::string_view der);
// The DER bytes of a certificate; empty when OpenSSL cannot encode it.
[[nodiscard]] std::string certificate_der_bytes(X509* certificate);

} // namespace kestrum
