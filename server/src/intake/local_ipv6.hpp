#pragma once

// LocalIpv6 lives with the external address checks that feed it (dyndns/local_ipv6.hpp);
// this name stays for the callers that still include it from here.

#include "dyndns/local_ipv6.hpp"
