#pragma once

// Why a link was refused by a TLS or legacy check (the codes of the link login exchange
// on both sides); the values are fixed. Their lines are link_tls.hpp's.

#include <cstdint>

namespace kestrum {

enum class LinkRejectionCode : std::uint8_t {
  CertificateUnavailable = 0, // "link-tls-certificate-unavailable"
  TlsRequired = 1,            // "link-tls-required"
  SignalMalformed = 2,        // "link-tls-signal-malformed"
  HandshakeFailed = 3,        // "link-tls-handshake-failed"
  PeerCertificateMissing = 4, // "link-tls-peer-certificate-missing"
  FingerprintMismatch = 5,    // "link-tls-fingerprint-mismatch"
  CertificateUntrusted = 6,   // "link-tls-certificate-untrusted"
  LegacyRefusedVwb = 7,       // "legacy-link-refused-vwb"
  LegacyKestrumRefused = 8,   // "legacy-kestrum-refused"
};

} // namespace kestrum
