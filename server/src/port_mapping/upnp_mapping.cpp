#include "port_mapping/upnp_mapping.hpp"

namespace kestrum {

boost::asio::awaitable<void> run_upnp_mapping(OpenNapService, std::shared_ptr<ShutdownWatch>) {
  co_return;
}

} // namespace kestrum
