#pragma once

// The dynamic DNS administration routes under /api/v1/admin/skerrow (the steps every
// handler shares are in skerrow_route_support.hpp):
//   GET    ""              status document
//   PUT    /account        {email, password}: link_account, 200 host list
//   DELETE /account        unlink, 200 status tree with "aaaaMayRemain" (keys sorted)
//   POST   /registration   {email, locale}: start_registration, then status
//   DELETE /registration   clear_registration, then status
//   GET    /hosts          the provider's host list
//   POST   /hosts          {hostname, domain}: create_host, then the host answer
//   PUT    /host           {fqdns}: select_hosts, then the host answer
//   GET    /domains        the provider's domains and label rule
//   GET    /availability   ?name&domain (others ignored): {available, reason}
//   POST   /update         update_now, then status
//   PUT    /ipv6           {registerIpv6}: set_ipv6_registration, then status
//   DELETE /ipv6           withdraw_ipv6, then status
// Routes without a document ignore any body. The account password lives only in the
// request and its document, both wiped once the link has sealed it.

#include "admin/admin_router.hpp"
#include "admin/skerrow/skerrow_host_answer.hpp"
#include "admin/skerrow/skerrow_route_support.hpp"

namespace kestrum {

struct SkerrowAdminRouteState {
  SkerrowRouteState base;
  // Tests only: runs between the server name's load and save.
  BeforeServerNameSave before_server_name_save;
};

[[nodiscard]] AdminRouter skerrow_admin_routes(SkerrowAdminRouteState state);

} // namespace kestrum
