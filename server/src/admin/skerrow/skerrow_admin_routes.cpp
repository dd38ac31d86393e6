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

// Steps 1 to 3 for the routes that read a document.
template <class D>
struct SkerrowDocumentFront {
  SkerrowFront front;
  D document;
};

template <class D>
std::expected<SkerrowDocumentFront<D>, AdminResponse>
skerrow_document_front(const AdminRequest& request) {
  auto front = skerrow_front(request);
  if (!front) {
    return std::unexpected(std::move(front.error()));
  }
  auto document = request_document<D>(request);
  if (!document) {
    return std::unexpected(std::move(document.error()));
  }
  return SkerrowDocumentFront<D>{std::move(*front), std::move(*document)};
}

// Steps 4 and 5 where the answer is a fresh status document (the operation's value is
// not part of it).
template <class F>
asio::awaitable<AdminResponse> operate_then_status(SkerrowRouteState state,
                                                   std::shared_ptr<SkerrowLink> link, F operation) {
  auto step = run_link_blocking(*state.pool, std::move(operation));
  auto done = co_await std::move(step);
  if (!done) {
    co_return skerrow_error_response(done.error());
  }
  auto answer = skerrow_status_response(*state.pool, std::move(link));
  co_return co_await std::move(answer);
}

// Steps 4 and 5 where the answer is the operation's value as the route's document.
template <class F, class Render>
asio::awaitable<AdminResponse> operate_then_json(BlockingPool* pool, F operation, Render render) {
  auto step = run_link_blocking(*pool, std::move(operation));
  auto done = co_await std::move(step);
  if (!done) {
    co_return skerrow_error_response(done.error());
  }
  co_return AdminResponse::json(200, render(*done));
}

// The routes that read nothing beyond steps 1 and 2: `make_operation(link, clock)`
// builds the operation, and the answer is a fresh status document.
template <class MakeOperation>
asio::awaitable<AdminResponse> link_then_status(SkerrowRouteState state, AdminRequest request,
                                                MakeOperation make_operation) {
  auto front = skerrow_front(request);
  if (!front) {
    co_return std::move(front.error());
  }
  auto operation = make_operation(front->link, state.clock);
  auto answer = operate_then_status(state, front->link, std::move(operation));
  co_return co_await std::move(answer);
}

// As link_then_status, with the operation's value as the route's document.
template <class MakeOperation, class Render>
asio::awaitable<AdminResponse> link_then_json(SkerrowRouteState state, AdminRequest request,
                                              MakeOperation make_operation, Render render) {
  auto front = skerrow_front(request);
  if (!front) {
    co_return std::move(front.error());
  }
  auto operation = make_operation(front->link, state.clock);
  auto answer = operate_then_json(state.pool, std::move(operation), std::move(render));
  co_return co_await std::move(answer);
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
  auto input = skerrow_document_front<AccountDocument>(request);
  admin_api::wipe_text(request.body);
  if (!input) {
    co_return std::move(input.error());
  }
  auto link_account = [link = input->front.link, document = std::move(input->document)]() mutable {
    auto linked = link->link_account(document.email, document.password.reveal());
    document.password = admin_api::SecretText();
    return linked;
  };
  auto answer = operate_then_json(state.pool, std::move(link_account), &host_list_json_text);
  co_return co_await std::move(answer);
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
  auto with_may_remain = [may_remain = *may_remain](const SkerrowLinkView& view) {
    JsonValue document = view.to_json_value();
    document.if_object()->insert_or_assign("aaaaMayRemain", JsonValue(may_remain));
    return document.to_json_text();
  };
  auto answer = operate_then_json(state.pool, std::move(status), std::move(with_may_remain));
  co_return co_await std::move(answer);
}

asio::awaitable<AdminResponse> post_registration(SkerrowRouteState state, AdminRequest request) {
  auto input = skerrow_document_front<RegistrationDocument>(request);
  if (!input) {
    co_return std::move(input.error());
  }
  auto start = [link = input->front.link, document = std::move(input->document), clock = state.clock] {
    return link->start_registration(document.email, document.locale, clock());
  };
  auto answer = operate_then_status(state, input->front.link, std::move(start));
  co_return co_await std::move(answer);
}

asio::awaitable<AdminResponse> delete_registration(SkerrowRouteState state, AdminRequest request) {
  auto make_clear = [](std::shared_ptr<SkerrowLink> link, SkerrowClock) {
    return [link] { return link->clear_registration(); };
  };
  return link_then_status(std::move(state), std::move(request), make_clear);
}

asio::awaitable<AdminResponse> get_hosts(SkerrowRouteState state, AdminRequest request) {
  auto make_list = [](std::shared_ptr<SkerrowLink> link, SkerrowClock) {
    return [link] { return link->list_hosts(); };
  };
  return link_then_json(std::move(state), std::move(request), make_list, &host_list_json_text);
}

// The host routes also need the settings control, whose name the server takes.
std::expected<std::shared_ptr<OpenNapSettingsControl>, AdminResponse>
skerrow_settings_of(const AdminRequest& request) {
  if (!request.services || !request.services->settings_control) {
    return std::unexpected(AdminResponse::missing_service(kSettingsControlExtension));
  }
  return request.services->settings_control;
}

// The host routes: steps 1 to 3 with the settings control after the link, then the
// operation (`make_operation` builds it from the link, the document and the clock) and
// the host answer.
template <class D, class MakeOperation>
asio::awaitable<AdminResponse> host_route(SkerrowAdminRouteState state, AdminRequest request,
                                          MakeOperation make_operation) {
  auto front = skerrow_front(request);
  if (!front) {
    co_return std::move(front.error());
  }
  auto control = skerrow_settings_of(request);
  if (!control) {
    co_return std::move(control.error());
  }
  auto document = request_document<D>(request);
  if (!document) {
    co_return std::move(document.error());
  }
  auto operation = make_operation(front->link, std::move(*document), state.base.clock);
  auto step = run_link_blocking(*state.base.pool, std::move(operation));
  auto done = co_await std::move(step);
  if (!done) {
    co_return skerrow_error_response(done.error());
  }
  auto answer = skerrow_host_response(*state.base.pool, std::move(*control),
                                      std::string(front->admin.actor()), front->link,
                                      state.before_server_name_save);
  co_return co_await std::move(answer);
}

asio::awaitable<AdminResponse> post_hosts(SkerrowAdminRouteState state, AdminRequest request) {
  auto make_create = [](std::shared_ptr<SkerrowLink> link, NewHostDocument document, SkerrowClock clock) {
    return [link = std::move(link), document = std::move(document),
            clock]() -> std::expected<void, SkerrowError> {
      auto created = link->create_host(document.hostname, document.domain, clock());
      if (!created) {
        return std::unexpected(std::move(created.error()));
      }
      return {};
    };
  };
  auto answer = host_route<NewHostDocument>(std::move(state), std::move(request), make_create);
  co_return co_await std::move(answer);
}

asio::awaitable<AdminResponse> put_host(SkerrowAdminRouteState state, AdminRequest request) {
  auto make_select = [](std::shared_ptr<SkerrowLink> link, HostDocument document, SkerrowClock clock) {
    return [link = std::move(link), names = std::move(document.fqdns), clock] {
      return link->select_hosts(std::span<const std::string>(names), clock());
    };
  };
  auto answer = host_route<HostDocument>(std::move(state), std::move(request), make_select);
  co_return co_await std::move(answer);
}

asio::awaitable<AdminResponse> get_domains(SkerrowRouteState state, AdminRequest request) {
  auto make_fetch = [](std::shared_ptr<SkerrowLink> link, SkerrowClock) {
    return [link] { return link->fetch_domains(); };
  };
  return link_then_json(std::move(state), std::move(request), make_fetch, &domain_list_json_text);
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
  auto answer = operate_then_json(state.pool, std::move(check), &availability_json_text);
  co_return co_await std::move(answer);
}

asio::awaitable<AdminResponse> post_update(SkerrowRouteState state, AdminRequest request) {
  auto make_update = [](std::shared_ptr<SkerrowLink> link, SkerrowClock clock) {
    return [link, clock] { return link->update_now(clock()); };
  };
  return link_then_status(std::move(state), std::move(request), make_update);
}

asio::awaitable<AdminResponse> put_ipv6(SkerrowRouteState state, AdminRequest request) {
  auto input = skerrow_document_front<RegisterIpv6Document>(request);
  if (!input) {
    co_return std::move(input.error());
  }
  auto change = [link = input->front.link, on = input->document.register_ipv6, clock = state.clock] {
    return link->set_ipv6_registration(on, clock());
  };
  auto answer = operate_then_status(state, input->front.link, std::move(change));
  co_return co_await std::move(answer);
}

asio::awaitable<AdminResponse> delete_ipv6(SkerrowRouteState state, AdminRequest request) {
  auto make_withdraw = [](std::shared_ptr<SkerrowLink> link, SkerrowClock clock) {
    return [link, clock] { return link->withdraw_ipv6(clock()); };
  };
  return link_then_status(std::move(state), std::move(request), make_withdraw);
}

std::string skerrow_path(std::string_view tail) {
  std::string path(kSkerrowBase);
  path += tail;
  return path;
}

} // namespace

AdminRouter skerrow_admin_routes(SkerrowAdminRouteState state) {
  // The host routes also save the server name (through the whole state, with its test
  // hook); the others need only the link's services.
  AdminRouter router = admin_routes_over(
      state.base, {
                      {"GET", skerrow_path(""), get_status},
                      {"PUT", skerrow_path("/account"), put_account},
                      {"DELETE", skerrow_path("/account"), delete_account},
                      {"POST", skerrow_path("/registration"), post_registration},
                      {"DELETE", skerrow_path("/registration"), delete_registration},
                      {"GET", skerrow_path("/hosts"), get_hosts},
                      {"GET", skerrow_path("/domains"), get_domains},
                      {"GET", skerrow_path("/availability"), get_availability},
                      {"POST", skerrow_path("/update"), post_update},
                      {"PUT", skerrow_path("/ipv6"), put_ipv6},
                      {"DELETE", skerrow_path("/ipv6"), delete_ipv6},
                  });
  router.merge(admin_routes_over(state, {
                                            {"POST", skerrow_path("/hosts"), post_hosts},
                                            {"PUT", skerrow_path("/host"), put_host},
                                        }));
  return router;
}

} // namespace kestrum
