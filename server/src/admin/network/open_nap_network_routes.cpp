#include "admin/network/open_nap_network_routes.hpp"

#include <utility>

#include "admin/network/guild_peer_routes.hpp"
#include "admin/network/link_settings_routes.hpp"
#include "admin/network/linked_server_change_routes.hpp"
#include "links/server_link_control.hpp"
#include "links/store/link_settings_store.hpp"
#include "links/store/linked_server_repository.hpp"
#include "runtime/hook_slot.hpp"
#include "runtime/session_runtime.hpp"
#include "service/open_nap_service.hpp"
#include "service/service_link_wiring.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

ConnectOutcome connect_outcome_of(LinkRequestOutcome outcome) {
  switch (outcome) {
  case LinkRequestOutcome::Requested:
    return ConnectOutcome::Started;
  case LinkRequestOutcome::AlreadyLinked:
    return ConnectOutcome::AlreadyLinked;
  case LinkRequestOutcome::NoSuchServer:
    return ConnectOutcome::NotConfigured;
  case LinkRequestOutcome::Unavailable:
    break;
  }
  return ConnectOutcome::Unavailable;
}

LinkedServerRouteState linked_server_state(const std::shared_ptr<const OpenNapService>& service,
                                           const Database& database, BlockingPool& pool) {
  LinkedServerRouteState state;
  state.pool = &pool;
  const std::shared_ptr<ServiceLinks>& links = service->links();
  if (links && links->repository) {
    state.repository = links->repository;
  } else {
    state.repository = std::make_shared<const LinkedServerRepository>(
        database, std::make_shared<const LinkSettingsStore>(database));
  }
  if (links && links->link_settings_applier) {
    state.applier = [apply = links->link_settings_applier]() -> asio::awaitable<bool> {
      co_await apply();
      co_return true;
    };
  }
  state.connector = [service](std::string host, std::uint16_t port) -> asio::awaitable<ConnectOutcome> {
    // The link layer finds the stored server by its address: the host as given and the
    // port (an address with colons in brackets).
    std::string address = host.find(':') == std::string::npos ? host : "[" + host + "]";
    address += ':';
    address += std::to_string(port);
    const std::shared_ptr<const SessionRuntime>& runtime = service->session_runtime();
    const std::shared_ptr<ServerLinkControl> control =
        runtime ? installed_hook(runtime->server_link_control) : nullptr;
    if (!control) {
      co_return ConnectOutcome::Unavailable;
    }
    co_return connect_outcome_of(co_await control->request_link(std::move(address)));
  };
  return state;
}

} // namespace

AdminRouter open_nap_network_routes(std::shared_ptr<const OpenNapService> service, Database database,
                                    BlockingPool& pool) {
  LinkedServerRouteState links = linked_server_state(service, database, pool);
  // The repository's settings store publishes to the running links.
  LinkSettingsRouteState settings{links.repository->settings(), &pool};
  AdminRouter router = linked_server_change_router(std::move(links));
  router.merge(link_settings_router(std::move(settings)));
  GuildPeerRouteState guild{database, &pool, service->links() ? service->links()->guild : nullptr};
  router.merge(guild_peers_router(std::move(guild)));
  return router;
}

} // namespace kestrum
