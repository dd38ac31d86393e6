/*
 * Builds the base routes and the JSON of the bootstrap document. A status request reads the
 * locales on the blocking pool, overlays the values that change at run time on its own copy of the
 * bootstrap, and passes both to the document writer. The writer reads no settings itself, so its
 * output depends on its two arguments and the fixed list of views.
 */
#include "admin/base_router.hpp"

#include <algorithm>
#include <utility>

#include "admin/admin_web_application.hpp"
#include "admin/ui_locale.hpp"
#include "core/diagnostic_line.hpp"
#include "json/json_codec.hpp"
#include "json/json_text_writer.hpp"
#include "runtime/session_runtime.hpp"
#include "service/open_nap_service.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "texts/ui_texts.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

void append_key(std::string& out, std::string_view key) {
  append_json_string(out, key);
  out += ':';
}

// `"key":"value",` (the value as a JSON string), for a member that is not the last.
void append_text_member(std::string& out, std::string_view key, std::string_view value) {
  append_key(out, key);
  append_json_string(out, value);
  out += ',';
}

asio::awaitable<AdminResponse> ready_answer(std::shared_ptr<const std::atomic<bool>> ready) {
  // A null flag counts as not ready.
  const bool is_ready = ready && ready->load();
  co_return AdminResponse::json(is_ready ? 200 : 503,
                                is_ready ? "{\"ready\":true}" : "{\"ready\":false}");
}

asio::awaitable<AdminResponse> status_answer(std::shared_ptr<const AdminState> state,
                                             BlockingPool* pool) {
  if (!state) {
    co_return AdminResponse::error(503, "bootstrap_unavailable");
  }
  // The lambda holds its own reference to the state, which keeps it alive while the pool runs the
  // read.
  auto read = [state] { return read_admin_locale_view(*state); };
  const AdminLocaleView locales = co_await pool->run(std::move(read));
  // The retention as the maintenance applies it, so a save shows at once.
  AdminBootstrap bootstrap = state->bootstrap;
  // The shared state is const and serves all requests, so the current values go into this
  // request's copy.
  if (state->retention_days) {
    bootstrap.retention_days = state->retention_days();
  }
  // A saved server name waits for the next start: the page shows both while they differ.
  if (state->service && state->service->session_runtime() && state->service->settings_control()) {
    bootstrap.server_name = state->service->session_runtime()->server_name;
    // The reader returns the name by value, so nothing refers to the policy once the read is over.
    bootstrap.saved_server_name = state->service->settings_control()->cells().login_policy->read(
        [](const LoginPolicy& policy) { return policy.server_fqdn; });
  }
  co_return AdminResponse::json(200, admin_bootstrap_document(bootstrap, locales));
}

} // namespace

// Starts from the default locale and replaces it only after a successful read. Without a settings
// store the file list stays empty and the entries null.
AdminLocaleView read_admin_locale_view(const AdminState& state) {
  AdminLocaleView view;
  view.locale = state.bootstrap.locale;
  if (!state.settings_store) {
    return view;
  }
  const AdminSettingsStore& store = *state.settings_store;
  if (auto stored = load_management_ui_locale(store.database, store.data_root)) {
    view.locale = std::move(stored->locale);
  } else if (stored.error() != UiLocaleReadError::NotStored) {
    DiagnosticLine("KESTRUM_ADMIN_UI_LOCALE_DEGRADED")
        .field("error", error_debug(stored.error()))
        .emit();
  }
  // Runs even when the stored locale could not be read, so the page can still offer the installed
  // languages.
  view.file_locales = list_ui_language_files(store.data_root);
  if (view.locale != "ja" && view.locale != "en") {
    view.entries = load_ui_language(store.data_root, view.locale);
  }
  return view;
}

std::string admin_bootstrap_document(const AdminBootstrap& bootstrap,
                                     const AdminLocaleView& locales) {
  // The codes are views into the two arguments, which must not change while the document is
  // written. Duplicates are dropped: built-in "ja", "en" with files "en", "fr" give "ja", "en",
  // "fr".
  std::vector<std::string_view> codes(bootstrap.locales.begin(), bootstrap.locales.end());
  for (const std::string& code : locales.file_locales) {
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) {
      codes.push_back(code);
    }
  }
  std::string out;
  out.reserve(1024);
  out += '{';
  append_text_member(out, "serverHostname", bootstrap.server_host_name);
  append_text_member(out, "serverTimezone", bootstrap.server_time_zone);
  append_text_member(out, "serverVersion", bootstrap.server_version);
  append_text_member(out, "locale", locales.locale);
  append_key(out, "locales");
  out += '[';
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i != 0) {
      out += ',';
    }
    append_json_string(out, codes[i]);
  }
  out += "],";
  append_key(out, "localeNames");
  out += '{';
  // Uses the same `codes` as the array above, so each listed locale has exactly one name.
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i != 0) {
      out += ',';
    }
    append_key(out, codes[i]);
    append_json_string(out, ui_language_native_name(codes[i]).value_or(std::string(codes[i])));
  }
  out += "},";
  // An empty table still writes an empty object; a null one leaves the member out.
  if (locales.entries && locales.locale != "ja" && locales.locale != "en") {
    append_key(out, "localeEntries");
    out += '{';
    bool first = true;
    for (const auto& [key, text] : *locales.entries) {
      if (!first) {
        out += ',';
      }
      first = false;
      append_key(out, key);
      append_json_string(out, text);
    }
    out += "},";
  }
  append_key(out, "retentionDays");
  append_json_unsigned(out, bootstrap.retention_days);
  out += ',';
  append_key(out, "routes");
  // The views are copied into ShellRoute because that is the type with a JSON table.
  std::vector<ShellRoute> routes;
  for (const AdminView& view : admin_views()) {
    routes.push_back(ShellRoute{std::string(view.id), std::string(view.path),
                                std::string(view.label_key)});
  }
  out += json_to_text(routes);
  out += ',';
  append_key(out, "listPolicy");
  out += json_to_text(bootstrap.list_policy);
  out += ',';
  append_key(out, "serverCommit");
  append_json_string(out, bootstrap.server_commit);
  // The comma comes first here because these two members are optional: without them serverCommit
  // ends the object. Both must be present, so one name never appears alone.
  if (bootstrap.server_name && bootstrap.saved_server_name) {
    out += ',';
    append_text_member(out, "serverName", *bootstrap.server_name);
    append_key(out, "savedServerName");
    append_json_string(out, *bootstrap.saved_server_name);
  }
  out += '}';
  return out;
}

// Moves the state into one shared const object that the status handler hands to each request; an
// absent state becomes a null pointer, which status_answer turns into the 503.
AdminRouter base_router(std::optional<AdminState> state,
                        std::shared_ptr<const std::atomic<bool>> ready, BlockingPool& pool) {
  auto shared_state =
      state ? std::make_shared<const AdminState>(std::move(*state)) : nullptr;
  AdminRouter router;
  router.route("GET", "/api/v1/ready", [ready = std::move(ready)](AdminRequest) {
    return ready_answer(ready);
  });
  // The pool is captured as a plain pointer, so it must outlive the router and its requests.
  router.route("GET", "/api/v1/status", [shared_state, pool = &pool](AdminRequest) {
    return status_answer(shared_state, pool);
  });
  router.fallback(admin_web_fallback);
  return router;
}

} // namespace kestrum
