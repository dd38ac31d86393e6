/*
 * Serves one page of a management list per request and assembles the routers of the management
 * API. Every list route runs the same template, which differs only in the row type, the list name
 * and the backend method bound to the route. A request passes through query parsing, validation,
 * the computation on the blocking pool, and the issue of a cursor when more rows follow. The
 * validated query is used twice, for the computation and for the next cursor's context, so both
 * describe the same list.
 */
#include "admin/management/management_routes.hpp"
#include "core/utc_millis.hpp"

#include <chrono>
#include <string>
#include <type_traits>
#include <utility>

#include "async/blocking_step.hpp"
#include "documents/admin_api/query_documents.hpp"

namespace kestrum {
namespace {

// The backend's list methods share this signature, so a route can name its computation by a member
// pointer.
template <class Row>
using ListMember = ListResult<Row> (ManagementBackend::*)(const ListComputation&) const;

AdminResponse list_error_response(ListError error) {
  return AdminResponse::error(400, list_error_word(error));
}

AdminResponse management_unavailable_response() {
  return AdminResponse::error(503, "management_unavailable");
}

std::string observed_now() {
  const auto now = std::chrono::system_clock::now();
  return utc_seconds_text(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

// The parameters are taken by value because the coroutine goes on using them after its caller has
// returned.
template <class Row>
boost::asio::awaitable<AdminResponse> serve_list(ManagementState state, AdminRequest request,
                                                 std::string list_name, ListMember<Row> member) {
  auto query = admin_api::read_query_string<ManagementListQuery>(request.query);
  if (!query) {
    co_return AdminResponse::refusal(query.error());
  }
  auto validated = validate_list_query(*query, list_name, *state.cursors, state.signing_key);
  if (!validated) {
    co_return list_error_response(validated.error());
  }
  // The job gets its own copy of the computation, as `validated` is read again below to build the
  // next cursor.
  auto job = [backend = state.backend, computation = *validated, member] {
    return ((*backend).*member)(computation);
  };
  // Two layers of failure: an empty optional means the step brought no result at all, while the
  // inner expected carries the backend's own ListFailure.
  std::optional<ListResult<Row>> computed = co_await run_blocking_step(*state.pool, std::move(job));
  if (!computed) {
    co_return management_unavailable_response();
  }
  if (!*computed) {
    // Stale is the client's to mend by starting again without the cursor, hence a 400; anything
    // else is a 503.
    co_return computed->error() == ListFailure::Stale
        ? list_error_response(ListError::ExpiredCursor)
        : management_unavailable_response();
  }
  ListPage<Row>& page = **computed;
  // Decided at compile time, so the other row types need no overload of apply_live_link_state.
  if constexpr (std::is_same_v<Row, LinkedServerRow>) {
    // Taken after the stored rows, so it may be newer than they are.
    const std::optional<LiveLinkSnapshot> live = co_await state.backend->live_link_snapshot();
    apply_live_link_state(page.rows, live);
  }
  std::optional<std::string> next_cursor;
  if (page.next_position) {
    // These are the fields validate_list_query compares on the next request. A new query setting
    // that changes the rows has to be added both here and there, or a cursor could resume under
    // another setting.
    ListCursorContext context{page.dataset_token, std::move(*page.next_position),
                              validated->filter,  validated->sort,
                              list_name,          validated->local,
                              validated->remote,  validated->limit};
    auto issued = state.cursors->issue(state.signing_key, std::move(context));
    // The rows are given up as well: sent without a cursor, they would look like the last page.
    if (!issued) {
      co_return management_unavailable_response();
    }
    next_cursor = std::move(*issued);
  }
  co_return AdminResponse::json(
      200, list_page_text(page.rows, next_cursor, page.total_count, observed_now()));
}

template <class Row>
AdminHandler list_handler(const ManagementState& state, std::string_view list_name,
                          ListMember<Row> member) {
  // The handler is called once per request, so it keeps its own state and name and hands copies to
  // each coroutine; only the request is moved.
  return [state, name = std::string(list_name), member](AdminRequest request) {
    return serve_list<Row>(state, std::move(request), name, member);
  };
}

} // namespace

AdminRouter management_list_router(ManagementState state) {
  AdminRouter router;
  router.route("GET", "/api/v1/admin/users/online",
               list_handler<OnlineUserRow>(state, "online", &ManagementBackend::list_online_users));
  router.route("GET", "/api/v1/admin/users/registered",
               list_handler<RegisteredUserRow>(state, "registered",
                                               &ManagementBackend::list_registered_users));
  router.route(
      "GET", "/api/v1/admin/linked-servers",
      list_handler<LinkedServerRow>(state, "links", &ManagementBackend::list_linked_servers));
  router.route("GET", "/api/v1/admin/bans",
               list_handler<BanPageRow>(state, "bans", &ManagementBackend::list_bans));
  router.route("GET", "/api/v1/admin/channels",
               list_handler<ChannelRow>(state, "channels", &ManagementBackend::list_channels));
  return router;
}

// Each group gets a copy of the state and the last one takes it by move, so a new group must be
// merged before that line.
AdminRouter management_router(ManagementState state) {
  AdminRouter router = management_list_router(state);
  router.merge(registered_user_router(state));
  router.merge(ban_router(state));
  router.merge(online_user_router(state));
  router.merge(registered_user_action_router(state));
  router.merge(channel_router(state));
  router.merge(linked_server_router(std::move(state)));
  return router;
}

} // namespace kestrum
