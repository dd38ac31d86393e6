#include "admin/network/link_settings_routes.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "admin/network/linked_server_change_routes.hpp"
#include "admin/settings/settings_revision.hpp"
#include "async/blocking_step.hpp"
#include "documents/admin_api/link_documents.hpp"
#include "documents/admin_api/request_body.hpp"
#include "documents/admin_api/settings_documents.hpp"
#include "json/json_codec.hpp"
#include "links/store/link_settings_store.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using admin_api::RedirectSettingsDocument;
using admin_api::UpdateLinkRuntimeSettingsRequest;
using LinkSettingsStateRef = std::shared_ptr<const LinkSettingsRouteState>;
using StoredLinkSettings = std::expected<LinkRuntimeSettings, LinkedServerStoreError>;

// One load-change-store step at a time, for both views of the row.
std::mutex& link_settings_write_mutex() {
  static std::mutex mutex;
  return mutex;
}

AdminResponse link_settings_unavailable() {
  return AdminResponse::error(503, "linked_servers_unavailable");
}

// The settings as the update request carries them, both optionals filled.
std::string link_settings_document(const LinkRuntimeSettings& s) {
  return json_to_text(UpdateLinkRuntimeSettingsRequest{s.hub_mode, s.sync_bans, s.sync_registered,
                                                       s.accept_remote_users, s.sync_blocks,
                                                       s.max_direct_links.value_or(0)});
}

RedirectSettingsDocument redirect_view(const LinkRuntimeSettings& settings) {
  return RedirectSettingsDocument{settings.redirect_enabled, settings.meta_ports};
}

AdminResponse redirect_settings_response(const LinkRuntimeSettings& settings) {
  std::string out = json_to_text(redirect_view(settings));
  out.pop_back(); // the closing brace: the revision follows
  out += ",\"revision\":";
  out += std::to_string(redirect_settings_revision(settings));
  out += '}';
  return AdminResponse::json(200, std::move(out));
}

AdminResponse answer_stored(const std::optional<StoredLinkSettings>& stored,
                            AdminResponse (*answer)(const LinkRuntimeSettings&)) {
  if (!stored) {
    return link_settings_unavailable();
  }
  if (!*stored) {
    return linked_server_error_response(stored->error());
  }
  return answer(**stored);
}

AdminResponse link_settings_answer(const LinkRuntimeSettings& settings) {
  return AdminResponse::json(200, link_settings_document(settings));
}

asio::awaitable<AdminResponse> get_link_settings(LinkSettingsStateRef state,
                                                 AdminRequest /*request*/) {
  // Named: g++ 12 mishandles a capturing lambda temporary inside a co_await expression.
  auto load = [store = state->store] { return store->load(); };
  auto loaded =
      co_await run_blocking_step_if(state->pool, std::move(load), state->store != nullptr);
  // Any failure of the read is the same answer here.
  if (!loaded || !*loaded) {
    co_return link_settings_unavailable();
  }
  co_return link_settings_answer(**loaded);
}

asio::awaitable<AdminResponse> put_link_settings(LinkSettingsStateRef state, AdminRequest request) {
  auto body = admin_api::read_request_body<UpdateLinkRuntimeSettingsRequest>(request.request_body());
  if (!body) {
    co_return AdminResponse::error(400, "invalid_request");
  }
  auto change_step = [store = state->store, change = *body]() -> StoredLinkSettings {
    const std::lock_guard lock(link_settings_write_mutex());
    StoredLinkSettings settings = store->load();
    if (!settings) {
      return settings;
    }
    settings->hub_mode = change.hub_mode;
    settings->sync_bans = change.sync_bans;
    settings->sync_registered = change.sync_registered;
    settings->accept_remote_users = change.accept_remote_users;
    if (change.sync_blocks) {
      settings->sync_blocks = *change.sync_blocks;
    }
    if (change.max_direct_links) {
      settings->max_direct_links =
          *change.max_direct_links == 0 ? std::nullopt : std::optional(*change.max_direct_links);
    }
    if (auto written = store->store_server_link_settings(*settings); !written) {
      return std::unexpected(written.error());
    }
    return settings;
  };
  auto stored =
      co_await run_blocking_step_if(state->pool, std::move(change_step), state->store != nullptr);
  co_return answer_stored(stored, link_settings_answer);
}

asio::awaitable<AdminResponse> get_redirect_settings(LinkSettingsStateRef state,
                                                     AdminRequest /*request*/) {
  auto load = [store = state->store] { return store->load(); };
  auto loaded =
      co_await run_blocking_step_if(state->pool, std::move(load), state->store != nullptr);
  co_return answer_stored(loaded, redirect_settings_response);
}

// The ports without repeats, first occurrences in order; none when a port is 0.
std::optional<std::vector<std::uint16_t>> normalize_redirect_ports(std::span<const std::uint16_t> ports) {
  std::vector<std::uint16_t> kept;
  for (const std::uint16_t port : ports) {
    if (port == 0) {
      return std::nullopt;
    }
    if (std::find(kept.begin(), kept.end(), port) == kept.end()) {
      kept.push_back(port);
    }
  }
  return kept;
}

asio::awaitable<AdminResponse> put_redirect_settings(LinkSettingsStateRef state, AdminRequest request) {
  const std::optional<std::uint64_t> expected = read_if_match_header(request);
  if (!expected) {
    co_return if_match_required_response();
  }
  auto body = admin_api::read_request_body<RedirectSettingsDocument>(request.request_body());
  if (!body) {
    co_return AdminResponse::error(400, "invalid_request");
  }
  bool conflict = false;
  auto checked_step = [store = state->store, change = *body, revision = *expected,
                       &conflict]() -> StoredLinkSettings {
        const std::lock_guard lock(link_settings_write_mutex());
        StoredLinkSettings settings = store->load();
        if (!settings) {
          return settings;
        }
        if (redirect_settings_revision(*settings) != revision) {
          conflict = true;
          return settings;
        }
        std::optional<std::vector<std::uint16_t>> ports = normalize_redirect_ports(change.redirect_ports);
        if (!ports) {
          return std::unexpected(LinkedServerStoreError::of(LinkedServerStoreError::Kind::InvalidInput));
        }
        settings->redirect_enabled = change.redirect_enabled;
        settings->meta_ports = std::move(*ports);
        if (auto written = store->store_server_link_settings(*settings); !written) {
          return std::unexpected(written.error());
        }
        return settings;
      };
  auto stored =
      co_await run_blocking_step_if(state->pool, std::move(checked_step), state->store != nullptr);
  if (conflict) {
    co_return revision_conflict_response();
  }
  co_return answer_stored(stored, redirect_settings_response);
}

} // namespace

std::uint64_t redirect_settings_revision(const LinkRuntimeSettings& settings) {
  return family_content_revision(json_to_value(redirect_view(settings)));
}

AdminRouter link_settings_router(LinkSettingsRouteState state) {
  return admin_routes_over(std::move(state),
                           {
                               {"GET", "/api/v1/admin/link-settings", get_link_settings},
                               {"PUT", "/api/v1/admin/link-settings", put_link_settings},
                               {"GET", "/api/v1/admin/settings/redirect", get_redirect_settings},
                               {"PUT", "/api/v1/admin/settings/redirect", put_redirect_settings},
                           });
}

} // namespace kestrum
