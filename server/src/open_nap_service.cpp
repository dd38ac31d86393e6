/*
 * Builds the service object around the moved-in database handle; starting the shutdown sets the
 * shared flag to true, and the last step reports success at once.
 */
#include "open_nap_service.hpp"

#include <utility>

namespace kestrum {

boost::asio::awaitable<std::expected<OpenNapService, OpenNapServiceError>>
start_open_nap_service(OpenNapServiceInputs inputs) {
  co_return OpenNapService(std::move(inputs.database));
}

boost::asio::awaitable<void> begin_service_shutdown(const OpenNapService& service) {
  service.shutdown_signal()->set(true);
  co_return;
}

boost::asio::awaitable<bool> shutdown_open_nap_service(const OpenNapService&) {
  co_return true;
}

} // namespace kestrum
