#pragma once

// The write pipeline of the settings pages: one PUT handler, written once over a table
// of write routes (settings_write_routes.hpp), that every plain settings write runs.
//
// In this order, the first failing step answering:
//   401 (empty)                     no administrator
//   500 (plain text)                no settings control, or a service the route needs
//   415 / 413 / 400 / 422 (plain)   the body reader (request_body.hpp)
//   428 "if_match_required"         no usable If-Match (settings_revision.hpp)
//   the route's early refusal       a rule of the document alone, checked before the load
//   503 "<route>_unavailable"       the settings cannot be loaded
//   the route's refusal             a rule the change step checks (400 or 422)
//   412 "revision_conflict"         the stored revision is no longer If-Match
//   the route's refusal             its rows failed inside the apply's transaction
//   503 "<route>_unavailable"       any other failure of the apply
//   200                             the page's document from the applied settings
// The apply (apply_open_nap_settings) stores the actor ("loopback-admin" without a
// session) as updater and pushes the live cells; a route's after-commit steps then run
// (the metric worker's retention, the live operator-notice switch, a deny list). Nothing is stored
// on a refusal; no audit event, operation event or line of its own is written. The load
// and the apply (and a change that blocks) run on the blocking-work pool; a lost step
// answers the route's 503.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "admin/admin_router.hpp"
#include "admin/admin_services.hpp"
#include "admin/settings/settings_revision.hpp"
#include "admin/settings/settings_route_support.hpp"
#include "documents/admin_api/request_body.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

// A refusal a route decides: its status and JSON error body.
struct SettingsRefusal {
  unsigned status = 400;
  std::string body;
};

// {"error":code} with `status`.
[[nodiscard]] SettingsRefusal settings_refusal(unsigned status, std::string_view code);

// What a write changes, read from its body.
struct SettingsWriteChange {
  // A refusal of the document alone, answered before the settings are loaded.
  std::optional<SettingsRefusal> early;
  // The change of a copy of the loaded settings, or the route's refusal.
  std::function<std::expected<OpenNapRuntimeSettings, SettingsRefusal>(OpenNapRuntimeSettings,
                                                                       const AdminServices&)>
      change;
  // The operator-notice switch to store in the same transaction (none: left alone).
  std::optional<bool> wallop_server_bans;
  // Rows the page stores beside its settings, written in the apply's transaction after
  // its revision check; a refusal rolls the whole write back and is answered.
  std::function<std::expected<void, SettingsRefusal>(Connection&)> in_transaction;
  // Makes what `in_transaction` stored live; runs once the apply committed.
  std::function<void()> committed;
};

// One write route.
struct SettingsWriteRoute {
  std::string path;
  std::string unavailable;
  // Reads the body; the services are there for a change that compares with a live value.
  std::function<std::expected<SettingsWriteChange, admin_api::RequestRefusal>(
      const admin_api::RequestBody&, const AdminServices&)>
      read;
  // The page's document from the applied settings.
  std::function<std::string(const OpenNapSettings&, const AdminServices&)> answer;
  // The name of a service the route needs besides the settings control that the
  // request lacks; empty when it has all. Null: none needed.
  std::string_view (*missing)(const AdminServices&) = nullptr;
  // Runs after a successful apply.
  void (*after)(const OpenNapSettings&, const SettingsWriteChange&, const AdminServices&) = nullptr;
  // The change blocks (it hashes a password): it runs on the blocking-work pool, and a
  // step lost there answers the route's 503.
  bool change_blocks = false;
  // The code of a text the apply refuses (InvalidSettings, InvalidUpdater), answered
  // 422; empty: such a failure is the route's 503 like any other.
  std::string invalid_on_apply;
};

// The front of a settings write that is a handler of its own, in the pipeline's order:
// 401 without an administrator, 500 naming the settings control or what `missing` names,
// the body read as D (415/413/400/422), 428 without a usable If-Match.
struct SettingsWriteGuard {
  AuthenticatedAdmin admin;
  std::shared_ptr<OpenNapSettingsControl> control;
};
[[nodiscard]] std::expected<SettingsWriteGuard, AdminResponse>
guard_settings_write(const AdminRequest& request,
                     std::string_view (*missing)(const AdminServices&) = nullptr);

template <class D> struct SettingsWriteFront {
  AuthenticatedAdmin admin;
  std::shared_ptr<OpenNapSettingsControl> control;
  D document;
  std::uint64_t expected = 0; // If-Match
};

template <class D>
[[nodiscard]] std::expected<SettingsWriteFront<D>, AdminResponse>
settings_write_front(const AdminRequest& request,
                     std::string_view (*missing)(const AdminServices&) = nullptr) {
  auto guard = guard_settings_write(request, missing);
  if (!guard) {
    return std::unexpected(std::move(guard.error()));
  }
  auto document = request_document<D>(request);
  if (!document) {
    return std::unexpected(std::move(document.error()));
  }
  const std::optional<std::uint64_t> expected = read_if_match_header(request);
  if (!expected) {
    return std::unexpected(if_match_required_response());
  }
  return SettingsWriteFront<D>{std::move(guard->admin), std::move(guard->control),
                               std::move(*document), *expected};
}

// apply_open_nap_settings of `settings` by `actor` over the If-Match revision `expected`,
// run on the pool, for a settings write that is a handler of its own; none when the step
// was lost there. Every argument is taken by value: the step runs after the caller's
// expression.
[[nodiscard]] boost::asio::awaitable<
    std::optional<std::expected<OpenNapSettings, OpenNapSettingsError>>>
apply_settings_step(BlockingPool& pool, std::shared_ptr<OpenNapSettingsControl> control,
                    std::uint64_t expected, OpenNapSettings settings, std::string actor);

// The PUT routes of `routes` (a table that outlives the router).
[[nodiscard]] AdminRouter settings_write_router(std::span<const SettingsWriteRoute> routes,
                                                SettingsRouteState state);

} // namespace kestrum
