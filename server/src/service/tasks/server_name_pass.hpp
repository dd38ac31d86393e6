#pragma once

// The server-name check over what the server knows now, shared by the periodic check and
// the administration's check on request. The configured server host name is resolved (an
// address literal is its own answer, without a lookup; a failed lookup counts as no
// address) and its addresses compared (service/shared/server_name_check.hpp for the verdicts):
// the IPv4 ones with the expected external address (the configured local-to-global
// address, which makes it "fixed", else the detected one, else none), the IPv6 ones with
// the local global IPv6 address chosen for the configured listeners now. The interface
// listing and the lookup run on the blocking-work pool. The caller records the result
// with ServerNameCheckService.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/network_address.hpp"
#include "service/shared/server_name_check.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

class BlockingPool;
class LocalIpv6;
struct DetectedExternalAddress;

// Resolves a host name: its addresses, or none when it does not resolve. The name is
// taken by value (the lookup may run after the caller's expression).
using ServerNameLookup =
    std::function<boost::asio::awaitable<std::optional<std::vector<IpAddress>>>(std::string)>;

struct ServerNameCheckSources {
  BlockingPool* pool = nullptr;                            // not null
  std::shared_ptr<LocalIpv6> local_ipv6;                   // not null
  std::shared_ptr<const DetectedExternalAddress> detected; // not null
  ServerNameLookup lookup;                                 // empty: the system resolver on `pool`
};

struct ServerNameCheckOutcome {
  ServerNameCheckResult result;
  bool external_fixed = false; // the external address is the configured one
};

// Both taken by value: the comparison waits on the pool after the caller's expression.
[[nodiscard]] boost::asio::awaitable<ServerNameCheckOutcome>
compare_server_name(ServerNameCheckSources sources, OpenNapRuntimeSettings runtime);

} // namespace kestrum
