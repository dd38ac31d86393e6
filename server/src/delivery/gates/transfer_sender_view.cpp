#include "delivery/gates/transfer_sender_view.hpp"

namespace kestrum {

std::optional<PublicEndpoint> public_endpoint_of(const SessionSnapshot& terminal) {
  const auto endpoint = public_ipv4(terminal);
  if (!endpoint) {
    return std::nullopt;
  }
  return PublicEndpoint{endpoint->first, endpoint->second};
}

std::uint32_t advertised_ipv4_of(const SessionSnapshot& terminal) {
  const std::optional<Ipv4Octets>& advertised = terminal.identity.ipv4_address;
  return advertised ? protocol_ipv4_number(*advertised) : 0;
}

SenderView build_sender_view(SessionSnapshot snapshot, bool utf8, bool points_exempt) {
  SenderView view;
  view.level = snapshot.identity.level;
  view.nick = snapshot.identity.name;
  view.public_endpoint = public_endpoint_of(snapshot);
  view.advertised_ipv4 = advertised_ipv4_of(snapshot);
  view.data_port = snapshot.identity.data_port;
  view.utf8 = utf8;
  view.points_exempt = points_exempt;
  view.link_speed = snapshot.identity.link_speed;
  std::string key = nick_key(snapshot.identity.name);
  view.location = local_location_of(std::move(snapshot), std::move(key));
  return view;
}

} // namespace kestrum
