#include "admin/skerrow/skerrow_admin_routes.hpp"

#include <memory>
#include <span>
#include <string>
#include <utility>

#include "admin/admin_services.hpp"
#include "documents/admin_api/dyndns_documents.hpp"
#include "documents/admin_api/query_documents.hpp"
#include "documents/admin_api/query_string.hpp"
#include "documents/admin_api/secret_text.hpp"
#include "json/json_value.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using admin_api::AccountDocument;
using admin_api::AvailabilityQuery;
using admin_api::HostDocument;
using admin_api::NewHostDocument;
using admin_api::RegisterIpv6Document;
using admin_api::RegistrationDocument;

constexpr std::string_view kSkerrowBase = "/api/v1/admin/skerrow";

// Steps 1 and 2: the administrator, then the link.
struct SkerrowFront {
  AuthenticatedAdmin admin;
  std::shared_ptr<SkerrowLink> link;
};

std::expected<SkerrowFront, AdminResponse> skerrow_front(const AdminRequest& request) {
  std::optional<AuthenticatedAdmin> admin = authenticated_admin_from_request(request);
  if (!admin) {
    return std::unexpected(admin_missing_administrator());
  }
  auto link = skerrow_link_of(request);
  if (!link) {
    return std::unexpected(std::move(link.error()));
  }
  return SkerrowFront{std::move(*admin), std::move(*link)};
}

template <class D>
std::expected<D, AdminResponse> skerrow_document(const AdminRequest& request) {
  auto document = admin_api::read_request_body<D>(request.request_body());
  if (!document) {
    return std::unexpected(AdminResponse::refusal(document.error()));
  }
  return std::move(*document);
}

asio::awaitable<AdminResponse> get_status(SkerrowRouteState state, AdminRequest request) {
  auto front = skerrow_front(request);
  if (!front) {
    co_return std::move(front.error());
  }
  auto answer = skerrow_status_response(*state.pool, front->link);
  co_return co_await std::move(answer);
}

asio::awaitable<AdminResponse> put_account(SkerrowRouteState state, AdminRequest request) {
  auto front = skerrow_front(request);
  if (!front) {
    co_return std::move(front.error());
  }
  auto document = skerrow_document<AccountDocument>(request);
  admin_api::wipe_text(request.body);
  if (!document) {
    co_return std::move(document.error());
  }
  auto link_account = [link = front->link, document = std::move(*document)]() mutable {
    auto linked = link->link_account(document.email, document.password.reveal());
    document.password = admin_api::SecretText();
    return linked;
  };
  auto hosts_step = run_link_blocking(*state.pool, std::move(link_account));
  auto hosts = co_await std::move(hosts_step);
  if (!hosts) {
    co_return skerrow_error_response(hosts.error());
  }
  co_return AdminResponse::json(200, host_list_json_text(*hosts));
}

asio::awaitable<AdminResponse> delete_account(SkerrowRouteState state, AdminRequest request) {
  auto front = skerrow_front(request);
  if (!front) {
    co_return std::move(front.error());
  }
  auto unlink = [link = front->link, clock = state.clock] { return link->unlink(clock()); };
  auto may_remain_step = run_link_blocking(*state.pool, std::move(unlink));
  auto may_remain = co_await std::move(may_remain_step);
  if (!may_remain) {
    co_return skerrow_error_response(may_remain.error());
  }
  auto status = [link = front->link] { return link->status_view(); };
  auto view_step = run_link_blocking(*state.pool, std::move(status));
  auto view = co_await std::move(view_step);
  if (!view) {
    co_return skerrow_error_response(view.error());
  }
  JsonValue document = view->to_json_value();
  document.if_object()->insert_or_assign("aaaaMayRemain", JsonValue(*may_remain));
  co_return AdminResponse::json(200, document.to_json_text());
}

asio::awaitable<AdminResponse> post_registration(SkerrowRouteState state, AdminRequest request) {
  auto front = skerrow_front(request);
  if (!front) {
    co_return std::move(front.error());
  }
  auto document = skerrow_document<RegistrationDocument>(request);
  if (!document) {
    co_return std::move(document.error());
  }
  auto start = [link = front->link, document = std::move(*document), clock = state.clock] {
    return link->start_registration(document.email, document.locale, clock());
  };
  auto started_step = run_link_blocking(*state.pool, std::move(start));
  auto started = co_await std::move(started_step);
  if (!started) {
    co_return skerrow_error_response(started.error());
  }
  auto answer = skerrow_status_response(*state.pool, front->link);
  co_return co_await std::move(answer);
}

asio::awaitable<AdminResponse> delete_registration(SkerrowRouteState state, AdminRequest request) {
  auto front = skerrow_front(request);
  if (!front) {
    co_return std::move(front.error());
  }
  auto clear = [link = front->link] { return link->clear_registration(); };
  auto cleared_step = run_link_blocking(*state.pool, std::move(clear));
  auto cleared = co_await std::move(cleared_step);
  if (!cleared) {
    co_return skerrow_error_response(cleared.error());
  }
  auto answer = skerrow_status_response(*state.pool, front->link);
  co_return co_await std::move(answer);
}

asio::awaitable<AdminResponse> get_hosts(SkerrowRouteState state, AdminRequest request) {
  auto front = skerrow_front(request);
  if (!front) {
    co_return std::move(front.error());
  }
  auto list = [link = front->link] { return link->list_hosts(); };
  auto hosts_step = run_link_blocking(*state.pool, std::move(list));
  auto hosts = co_await std::move(hosts_step);
  if (!hosts) {
    co_return skerrow_error_response(hosts.error());
  }
  co_return AdminResponse::json(200, host_list_json_text(*hosts));
}

// The host routes also need the settings control, whose name the server takes.
std::expected<std::shared_ptr<OpenNapSettingsControl>, AdminResponse>
skerrow_settings_of(const AdminRequest& request) {
  if (!request.services || !request.services->settings_control) {
    return std::unexpected(AdminResponse::missing_service(kSettingsControlExtension));
  }
  return request.services->settings_control;
}

asio::awaitable<AdminResponse> post_hosts(SkerrowAdminRouteState state, AdminRequest request) {
  auto front = skerrow_front(request);
  if (!front) {
    co_return std::move(front.error());
  }
  auto control = skerrow_settings_of(request);
  if (!control) {
    co_return std::move(control.error());
  }
  auto document = skerrow_document<NewHostDocument>(request);
  if (!document) {
    co_return std::move(document.error());
  }
  auto create = [link = front->link, document = std::move(*document),
                 clock = state.base.clock]() -> std::expected<void, SkerrowError> {
    auto created = link->create_host(document.hostname, document.domain, clock());
    if (!created) {
      return std::unexpected(std::move(created.error()));
    }
    return {};
  };
  auto created_step = run_link_blocking(*state.base.pool, std::move(create));
  auto created = co_await std::move(created_step);
  if (!created) {
    co_return skerrow_error_response(created.error());
  }
  auto answer = skerrow_host_response(*state.base.pool, std::move(*control),
                                      std::string(front->admin.actor()), front->link,
                                      state.before_server_name_save);
  co_return co_await std::move(answer);
}

asio::awaitable<AdminResponse> put_host(SkerrowAdminRouteState state, AdminRequest request) {
  auto front = skerrow_front(request);
  if (!front) {
    co_return std::move(front.error());
  }
  auto control = skerrow_settings_of(request);
  if (!control) {
    co_return std::move(control.error());
  }
  auto document = skerrow_document<HostDocument>(request);
  if (!document) {
    co_return std::move(document.error());
  }
  auto select = [link = front->link, names = std::move(document->fqdns), clock = state.base.clock] {
    return link->select_hosts(std::span<const std::string>(names), clock());
  };
  auto selected_step = run_link_blocking(*state.base.pool, std::move(select));
  auto selected = co_await std::move(selected_step);
  if (!selected) {
    co_return skerrow_error_response(selected.error());
  }
  auto answer = skerrow_host_response(*state.base.pool, std::move(*control),
                                      std::string(front->admin.actor()), front->link,
                                      state.before_server_name_save);
  co_return co_await std::move(answer);
}

asio::awaitable<AdminResponse> get_domains(SkerrowRouteState state, AdminRequest request) {
  auto front = skerrow_front(request);
  if (!front) {
    co_return std::move(front.error());
  }
  auto fetch = [link = front->link] { return link->fetch_domains(); };
  auto domains_step = run_link_blocking(*state.pool, std::move(fetch));
  auto domains = co_await std::move(domains_step);
  if (!domains) {
    co_return skerrow_error_response(domains.error());
  }
  co_return AdminResponse::json(200, domain_list_json_text(*domains));
}

asio::awaitable<AdminResponse> get_availability(SkerrowRouteState state, AdminRequest request) {
  auto front = skerrow_front(request);
  if (!front) {
    co_return std::move(front.error());
  }
  auto query = admin_api::read_query_string<AvailabilityQuery>(request.query);
  if (!query) {
    co_return AdminResponse::refusal(query.error());
  }
  auto check = [link = front->link, query = std::move(*query)] {
    return link->check_availability(query.name, query.domain);
  };
  auto availability_step = run_link_blocking(*state.pool, std::move(check));
  auto availability = co_await std::move(availability_step);
  if (!availability) {
    co_return skerrow_error_response(availability.error());
  }
  co_return AdminResponse::json(200, availability_json_text(*availability));
}

asio::awaitable<AdminResponse> post_update(SkerrowRouteState state, AdminRequest request) {
  auto front = skerrow_front(request);
  if (!front) {
    co_return std::move(front.error());
  }
  auto update = [link = front->link, clock = state.clock] { return link->update_now(clock()); };
  auto updated_step = run_link_blocking(*state.pool, std::move(update));
  auto updated = co_await std::move(updated_step);
  if (!updated) {
    co_return skerrow_error_response(updated.error());
  }
  auto answer = skerrow_status_response(*state.pool, front->link);
  co_return co_await std::move(answer);
}

asio::awaitable<AdminResponse> put_ipv6(SkerrowRouteState state, AdminRequest request) {
  auto front = skerrow_front(request);
  if (!front) {
    co_return std::move(front.error());
  }
  auto document = skerrow_document<RegisterIpv6Document>(request);
  if (!document) {
    co_return std::move(document.error());
  }
  auto change = [link = front->link, on = document->register_ipv6, clock = state.clock] {
    return link->set_ipv6_registration(on, clock());
  };
  auto changed_step = run_link_blocking(*state.pool, std::move(change));
  auto changed = co_await std::move(changed_step);
  if (!changed) {
    co_return skerrow_error_response(changed.error());
  }
  auto answer = skerrow_status_response(*state.pool, front->link);
  co_return co_await std::move(answer);
}

asio::awaitable<AdminResponse> delete_ipv6(SkerrowRouteState state, AdminRequest request) {
  auto front = skerrow_front(request);
  if (!front) {
    co_return std::move(front.error());
  }
  auto withdraw = [link = front->link, clock = state.clock] { return link->withdraw_ipv6(clock()); };
  auto withdrawn_step = run_link_blocking(*state.pool, std::move(withdraw));
  auto withdrawn = co_await std::move(withdrawn_step);
  if (!withdrawn) {
    co_return skerrow_error_response(withdrawn.error());
  }
  auto answer = skerrow_status_response(*state.pool, front->link);
  co_return co_await std::move(answer);
}

std::string skerrow_path(std::string_view tail) {
  std::string path(kSkerrowBase);
  path += tail;
  return path;
}

} // namespace

AdminRouter skerrow_admin_routes(SkerrowAdminRouteState state) {
  AdminRouter router;
  const SkerrowRouteState base = state.base;
  const auto plain = [&router, base](std::string_view method, std::string_view tail,
                                     asio::awaitable<AdminResponse> (*handler)(SkerrowRouteState,
                                                                               AdminRequest)) {
    router.route(method, skerrow_path(tail), [base, handler](AdminRequest request) {
      return handler(base, std::move(request));
    });
  };
  plain("GET", "", &get_status);
  plain("PUT", "/account", &put_account);
  plain("DELETE", "/account", &delete_account);
  plain("POST", "/registration", &post_registration);
  plain("DELETE", "/registration", &delete_registration);
  plain("GET", "/hosts", &get_hosts);
  plain("GET", "/domains", &get_domains);
  plain("GET", "/availability", &get_availability);
  plain("POST", "/update", &post_update);
  plain("PUT", "/ipv6", &put_ipv6);
  plain("DELETE", "/ipv6", &delete_ipv6);
  router.route("POST", skerrow_path("/hosts"), [state](AdminRequest request) {
    return post_hosts(state, std::move(request));
  });
  router.route("PUT", skerrow_path("/host"), [state](AdminRequest request) {
    return put_host(state, std::move(request));
  });
  return router;
}

} // namespace kestrum
