#include "admin/admin_accept.hpp"

#include <algorithm>

namespace kestrum {

bool is_loopback_admin_peer(const boost::asio::ip::address& peer) noexcept {
  if (peer.is_v4()) {
    return peer.to_v4().to_bytes()[0] == 127;
  }
  const auto v6 = peer.to_v6();
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes()[0] == 127;
  }
  return v6.is_loopback();
}

AdminAcceptDecision decide_admin_accept(AdminExposure exposure,
                                        const boost::asio::ip::address& peer,
                                        const AdminHttpsRecord& https, std::int64_t now) noexcept {
  if (exposure != AdminExposure::External || is_loopback_admin_peer(peer)) {
    return AdminAcceptDecision::Plain;
  }
  if (https.remote_access_refused || !https.enabled || !https.installed ||
      !https.installed->tls) {
    return AdminAcceptDecision::Close;
  }
  const auto& entries = https.installed->entries;
  const bool valid = std::any_of(entries.begin(), entries.end(),
                                 [now](const AdminInstalledEntry& e) { return e.not_after > now; });
  return valid ? AdminAcceptDecision::Handshake : AdminAcceptDecision::Close;
}

} // namespace kestrum
