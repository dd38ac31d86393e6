#include "admin/settings/server_name_settings_route.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "admin/admin_services.hpp"
#include "admin/settings/settings_write_pipeline.hpp"
#include "admin/skerrow/skerrow_route_support.hpp"
#include "async/blocking_step.hpp"
#include "core/diagnostic_line.hpp"
#include "core/text_trim.hpp"
#include "documents/admin_api/family_documents.hpp"
#include "dyndns/skerrow_link.hpp"
#include "encoding/ascii_case.hpp"
#include "json/json_text_writer.hpp"
#include "runtime/session_runtime.hpp"
#include "service/open_nap_service.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "settings/open_nap_settings_load.hpp"
#include "settings/runtime_settings_setters.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using admin_api::ServerNameDocument;

constexpr std::string_view kServerNameUnavailable = "server_name_settings_unavailable";
constexpr std::string_view kServerNameInvalid = "invalid_server_name_settings";
constexpr std::string_view kPrimaryUnsaved = "KESTRUM_SKERROW_PRIMARY_UNSAVED";

// The registration's hosts and primary host; none without a registration or primary.
using ServerNameHostRead = std::expected<std::optional<LinkedHosts>, SkerrowError>;

std::optional<OpenNapRuntimeSettings> renamed_runtime(OpenNapRuntimeSettings s, const ServerNameDocument& d) {
  auto named = apply_server_fqdn(std::move(s), d.server_name);
  if (!named) {
    return std::nullopt;
  }
  auto displayed = apply_display_name(std::move(*named), d.display_name);
  if (!displayed) {
    return std::nullopt;
  }
  return std::move(*displayed);
}

// The primary update after the store: none on success, else the line's key and value.
struct PrimaryHostFailure {
  std::string_view key;
  std::string text;
};

asio::awaitable<std::optional<PrimaryHostFailure>> save_primary_host(BlockingPool& pool,
                                                                 std::shared_ptr<SkerrowLink> link,
                                                                 std::string host) {
  auto work = [link, host = std::move(host)] { return link->set_primary_host(host); };
  try {
    auto step = pool.run(std::move(work));
    auto saved = co_await std::move(step);
    if (!saved) {
      co_return PrimaryHostFailure{"error", error_debug(saved.error())};
    }
    co_return std::nullopt;
  } catch (const std::exception& lost) {
    co_return PrimaryHostFailure{"join", lost.what()};
  }
}

asio::awaitable<AdminResponse> put_server_name_settings(BlockingPool& pool, AdminRequest request) {
  if (!authenticated_admin_from_request(request)) {
    co_return admin_missing_administrator();
  }
  auto link_handle = skerrow_link_of(request);
  if (!link_handle) {
    co_return std::move(link_handle.error());
  }
  const std::shared_ptr<SkerrowLink> link = std::move(*link_handle);
  auto guard = guard_settings_write(request);
  if (!guard) {
    co_return std::move(guard.error());
  }
  auto document = request_document<ServerNameDocument>(request);
  if (!document) {
    co_return std::move(document.error());
  }

  auto read_hosts = [link]() -> ServerNameHostRead {
    auto state = SkerrowLink::load_state(link->database());
    if (!state) {
      return std::unexpected(state.error());
    }
    return linked_hosts(*state);
  };
  auto host_step = run_blocking_step(pool, std::move(read_hosts));
  const std::optional<ServerNameHostRead> hosts = co_await std::move(host_step);
  if (!hosts || !*hosts) {
    co_return AdminResponse::error(503, kServerNameUnavailable);
  }
  std::optional<std::string> new_primary;
  if (const std::optional<LinkedHosts>& registration = **hosts) {
    ServerNameHostChoice choice =
        choose_server_name_host(registration->hosts, registration->primary, document->server_name);
    if (choice.kind == ServerNameHostChoice::Kind::Conflict) {
      co_return AdminResponse::json(
          409, server_name_conflict_body(registration->primary, registration->hosts));
    }
    if (choice.kind == ServerNameHostChoice::Kind::MovePrimary) {
      new_primary = std::move(choice.primary);
    }
  }

  const std::optional<std::uint64_t> expected = read_if_match_header(request);
  if (!expected) {
    co_return if_match_required_response();
  }
  const std::shared_ptr<OpenNapSettingsControl> control = guard->control;
  Database database = control->database();
  std::optional<OpenNapSettings> settings = co_await load_settings_step(pool, std::move(database));
  if (!settings) {
    co_return AdminResponse::error(503, kServerNameUnavailable);
  }
  std::optional<OpenNapRuntimeSettings> runtime = renamed_runtime(std::move(settings->runtime), *document);
  if (!runtime) {
    co_return AdminResponse::error(422, kServerNameInvalid);
  }
  settings->runtime = std::move(*runtime);
  auto store_step = apply_settings_step(pool, control, *expected, std::move(*settings),
                                        std::string(guard->admin.actor()));
  auto stored = co_await std::move(store_step);
  if (!stored) {
    co_return AdminResponse::error(503, kServerNameUnavailable);
  }
  if (!*stored) {
    co_return settings_store_refusal(stored->error(), kServerNameInvalid, kServerNameUnavailable);
  }
  AdminResponse answer =
      AdminResponse::json(200, server_name_document_text(**stored, request.services.get()));
  if (new_primary) {
    auto primary_step = save_primary_host(pool, link, std::move(*new_primary));
    const std::optional<PrimaryHostFailure> failed = co_await std::move(primary_step);
    if (failed) {
      DiagnosticLine(kPrimaryUnsaved).field(failed->key, failed->text).emit();
      co_return AdminResponse::error(503, kServerNameUnavailable);
    }
  }
  co_return answer;
}

} // namespace

ServerNameHostChoice choose_server_name_host(std::span<const std::string> hosts,
                                             std::string_view primary, std::string_view requested) {
  const std::string_view name = trim_white_space(requested);
  for (const std::string& host : hosts) {
    if (encoding::ascii_iequals(host, name)) {
      if (host == primary) {
        return {ServerNameHostChoice::Kind::Keep, {}};
      }
      return {ServerNameHostChoice::Kind::MovePrimary, host};
    }
  }
  return {ServerNameHostChoice::Kind::Conflict, {}};
}

std::string server_name_document_text(const OpenNapSettings& settings,
                                      const AdminServices* services) {
  // The running server keeps the name it started with (runtime/announced_server_name.hpp),
  // so a saved one waits for a restart.
  bool restart_required = false;
  if (services != nullptr && services->open_nap) {
    const std::shared_ptr<const SessionRuntime>& runtime = services->open_nap->session_runtime();
    restart_required = runtime && runtime->server_name != settings.runtime.server_fqdn;
  }
  std::string body = admin_api::family_document_text(
      settings.revision,
      ServerNameDocument{settings.runtime.server_fqdn, settings.runtime.display_name},
      std::nullopt);
  body.pop_back(); // reopen the object for the last key
  body += R"(,"restartRequired":)";
  body += restart_required ? "true}" : "false}";
  return body;
}

std::string server_name_conflict_body(std::string_view primary, std::span<const std::string> hosts) {
  std::string body = R"({"error":"server_name_linked_to_skerrow","fqdn":)";
  append_json_string(body, primary);
  body += ",\"hosts\":[";
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (i != 0) {
      body += ',';
    }
    append_json_string(body, hosts[i]);
  }
  body += "]}";
  return body;
}

AdminRouter server_name_settings_route(SettingsRouteState state) {
  return settings_route_router("PUT", "/api/v1/admin/settings/server-name", state, put_server_name_settings);
}

} // namespace kestrum
