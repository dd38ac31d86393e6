#pragma once

// The service's dynamic DNS link: built once at start with the transport and origins of
// this run, the shared port-check limiter and detected external address, and the
// listener knowledge (the OpenNap settings read afresh from the main store, the local
// IPv6 selection and observation of LocalIpv6); its update and registration tasks are
// started at once and end with the service's shutdown watch.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "async/blocking_pool.hpp"
#include "async/watch_value.hpp"
#include "dyndns/detected_external_address.hpp"
#include "dyndns/local_ipv6.hpp"
#include "dyndns/skerrow_link.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

struct SkerrowLinkStartInputs {
  Database database;
  boost::asio::any_io_executor executor;
  BlockingPool* pool = nullptr; // null: the link is built, its tasks are not started
  std::shared_ptr<DetectedExternalAddress> detected_external_address;
  std::shared_ptr<LocalIpv6> local_ipv6;
  std::shared_ptr<WatchValue<bool>> shutdown;
};

// The listener knowledge of the link, over the stored OpenNap settings and `local`.
[[nodiscard]] std::shared_ptr<SkerrowHostAddresses>
service_skerrow_host_addresses(Database database, std::shared_ptr<LocalIpv6> local);

// Builds the link (its halt code loaded from the stored document) and spawns its tasks.
[[nodiscard]] std::shared_ptr<SkerrowLink> start_skerrow_link(SkerrowLinkStartInputs inputs);

} // namespace kestrum
