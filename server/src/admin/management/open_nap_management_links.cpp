#include "admin/management/open_nap_management_backend.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "links/frames/server_figures.hpp"
#include "links/server_link_control.hpp"
#include "runtime/hook_slot.hpp"
#include "runtime/link_query_service.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

boost::asio::awaitable<std::optional<LiveLinkSnapshot>>
OpenNapManagementBackend::live_link_snapshot() const {
  const std::shared_ptr<const SessionRuntime> runtime = service_.session_runtime();
  if (!runtime) {
    co_return std::nullopt;
  }
  const std::shared_ptr<LinkQueryService> queries = link_query_service(*runtime);
  if (!queries) {
    co_return std::nullopt;
  }
  if (std::optional<LinkLiveStates> states = co_await queries->link_live_states()) {
    co_return live_link_snapshot_of(*states);
  }
  const std::vector<LinkedServerReport> reports = co_await queries->linked_servers();
  LiveLinkSnapshot snapshot;
  for (const LinkedServerReport& report : reports) {
    add_live_link(snapshot, report.name, report.via);
  }
  co_return snapshot;
}

boost::asio::awaitable<ManagementOutcome>
OpenNapManagementBackend::disconnect_linked_server(std::string host_name, std::uint16_t port) {
  const std::shared_ptr<const SessionRuntime> runtime = service_.session_runtime();
  if (!runtime) {
    co_return ManagementOutcome::Unavailable;
  }
  const std::string actor = runtime->console_username.read();
  if (actor.empty()) {
    co_return ManagementOutcome::Unavailable;
  }
  const std::shared_ptr<ServerLinkControl> control = installed_hook(runtime->server_link_control);
  if (!control) {
    DiagnosticLine("KESTRUM_ADMIN_DELINK_DEGRADED error_id=link-runtime-unavailable").emit();
    co_return ManagementOutcome::Unavailable;
  }
  std::string host = std::move(host_name);
  std::string requested_by = actor;
  LinkDropResult dropped =
      co_await control->disconnect_or_kill(std::move(host), true, std::move(requested_by), port);
  switch (dropped.outcome) {
  case LinkDropOutcome::NoSuchServer:
    co_return ManagementOutcome::NotFound;
  case LinkDropOutcome::Refused:
    co_return ManagementOutcome::Conflict; // configured, not linked now
  case LinkDropOutcome::Done:
    // Operators see the server under the name the link layer knows it by.
    (void)operator_notice_server_link(*runtime, true, actor, dropped.text);
    co_return ManagementOutcome::Done;
  case LinkDropOutcome::Failed:
    break;
  }
  // The link layer's text may hold any byte a host name held; blanked, it stays one line.
  const std::string shown = blank_control_characters(dropped.text).value_or("");
  DiagnosticLine("KESTRUM_ADMIN_DELINK_DEGRADED")
      .field("error_id", "disconnect-failed")
      .field("host", shown)
      .emit();
  co_return ManagementOutcome::Unavailable;
}

} // namespace kestrum
