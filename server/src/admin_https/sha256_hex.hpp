#pragma once

// The SHA-256 of some bytes as 64 lower-case hexadecimal digits: the fingerprint by which
// a certificate's DER bytes are stored, shown and compared, here and for the OpenNap TLS
// certificates, and the digest the import records of each file it read. Pure and
// thread-safe.

#include <string>
#include <string_view>

namespace kestrum {

// Empty when OpenSSL cannot hash (its error queue is then cleared, so that a later
// failure does not report this one).
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

} // namespace kestrum
