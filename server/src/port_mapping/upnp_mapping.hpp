#pragma once

// The UPnP port-mapping task: keeps the router's port mappings of the OpenNap listener
// in line with the settings while the server runs, and ends when the ShutdownWatch
// turns true. The serve body awaits its end after the service shutdown has begun.
//
// Port mapping comes with the dynamic-DNS and port-mapping feature; until then the task
// ends at once.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "async/shutdown_watch.hpp"
#include "service/open_nap_service.hpp"

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<void>
run_upnp_mapping(OpenNapService service, std::shared_ptr<ShutdownWatch> shutdown);

} // namespace kestrum
