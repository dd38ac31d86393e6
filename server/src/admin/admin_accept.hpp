#pragma once

// Whether the administration listener serves an accepted connection, and how.
//
// Loopback peers (IPv4 127.0.0.0/8, ::1, and IPv4-mapped 127.x) and every peer under
// loopback or lan exposure are served plain HTTP. Under external exposure a remote peer
// is served only over TLS with a valid installed certificate: it is closed when the
// stored HTTPS state could not be read, when HTTPS is off, or when no installed entry is
// valid after `now`; otherwise its TLS handshake starts. Pure.

#include <cstdint>

#include <boost/asio/ip/address.hpp>

#include "admin_https/admin_https_runtime.hpp"
#include "persistence/admin/admin_credential.hpp"

namespace kestrum {

enum class AdminAcceptDecision : std::uint8_t { Plain, Close, Handshake };

[[nodiscard]] bool is_loopback_admin_peer(const boost::asio::ip::address& peer) noexcept;

[[nodiscard]] AdminAcceptDecision decide_admin_accept(AdminExposure exposure,
                                                      const boost::asio::ip::address& peer,
                                                      const AdminHttpsRecord& https,
                                                      std::int64_t now) noexcept;

} // namespace kestrum
