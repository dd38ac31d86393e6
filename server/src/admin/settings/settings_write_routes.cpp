/*
 * Builds the router for the plain PUT pages of the admin settings and merges in the write routes
 * that have handlers of their own. Each plain page is a SettingsWriteRoute: its read step parses
 * the body into a SettingsWriteChange, whose change step later turns a copy of the runtime
 * settings into the new ones, and its answer step renders the page. State kept outside the runtime
 * settings is updated through the write's in_transaction and committed steps or the route's after
 * step, so live objects follow only what was stored. The pages that use injected services name a
 * missing one through the route's missing step, and their other steps then use it unchecked.
 */
#include "admin/settings/settings_write_routes.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "accounts/deny_list.hpp"
#include "accounts/user_id_blacklist.hpp"
#include "admin/settings/channel_settings_write_route.hpp"
#include "admin/settings/console_settings_write_route.hpp"
#include "admin/settings/filename_blocklist_write_route.hpp"
#include "admin/settings/listener_settings_write_route.hpp"
#include "admin/settings/port_verification_routes.hpp"
#include "admin/settings/server_name_settings_route.hpp"
#include "admin/settings/settings_key_routes.hpp"
#include "admin/settings/settings_read_documents.hpp"
#include "admin/settings/settings_write_pipeline.hpp"
#include "admin/settings/vwb_backup_settings_write_route.hpp"
#include "core/text_trim.hpp"
#include "documents/admin_api/admin_api_words.hpp"
#include "metrics/worker.hpp"
#include "persistence/names/login_names.hpp"
#include "runtime/session_runtime.hpp"
#include "service/open_nap_service.hpp"
#include "settings/operator_notice.hpp"
#include "settings/runtime_settings_setters.hpp"
#include "texts/protocol_language_files.hpp"

namespace kestrum {
namespace {

using admin_api::RequestBody;
using admin_api::RequestRefusal;
using ChangeResult = std::expected<OpenNapRuntimeSettings, SettingsRefusal>;

// Ends in a slash, so a page name such as "search" is appended as it stands.
constexpr std::string_view kSettingsPages = "/api/v1/admin/settings/";

// The route of a page whose body is the document D: `change` makes the new settings
// from a copy, `early` refuses a document before the load.
template <class D>
SettingsWriteRoute page_write(std::string_view page, std::string_view unavailable,
                              ChangeResult (*change)(OpenNapRuntimeSettings, const D&),
                              std::string (*answer)(const OpenNapSettings&, const AdminServices&),
                              std::optional<SettingsRefusal> (*early)(const D&) = nullptr) {
  SettingsWriteRoute route;
  route.path = std::string(kSettingsPages) + std::string(page);
  route.unavailable = std::string(unavailable);
  // Only two function pointers are captured, by value, so the step stays valid after page_write
  // returns.
  route.read = [change, early](const RequestBody& body,
                               const AdminServices&) -> std::expected<SettingsWriteChange, RequestRefusal> {
    auto document = admin_api::read_request_body<D>(body);
    if (!document) {
      return std::unexpected(std::move(document.error()));
    }
    SettingsWriteChange write;
    // The refusal is stored in the write rather than returned, because this step's error type is
    // RequestRefusal and an early rule yields a SettingsRefusal. It must run before the document
    // is moved into the closure below.
    if (early != nullptr) {
      write.early = early(*document);
    }
    // The change runs after this step has returned, so the closure owns the document. It works on
    // its own copy of the settings, and a refusal therefore leaves the caller's settings
    // untouched.
    write.change = [change, document = std::move(*document)](OpenNapRuntimeSettings settings,
                                                              const AdminServices&) {
      return change(std::move(settings), document);
    };
    return write;
  };
  route.answer = answer;
  return route;
}

// The builder is a template argument, so each page gets an ordinary function whose address fits
// the route's answer pointer. The services are ignored, which makes it fit only pages drawn wholly
// from the settings.
template <auto Build>
std::string page_answer(const OpenNapSettings& settings, const AdminServices&) {
  return page_document_text<Build>(settings);
}

// Lets a change write its refusal as one return statement, since the result converts to
// ChangeResult.
std::unexpected<SettingsRefusal> refused(unsigned status, std::string_view code) {
  return std::unexpected(settings_refusal(status, code));
}

// --- The changes.

// A limit that is off is stored as none, whatever number came with it.
std::optional<std::uint32_t> limit_of(bool enabled, std::uint32_t value) {
  // With the switch off, 50 becomes none; with it on, 50 stays 50. An enabled 0 would pass through
  // as 0, so set_search refuses that case before calling this.
  return enabled ? std::optional(value) : std::nullopt;
}

ChangeResult set_search(OpenNapRuntimeSettings s, const admin_api::SearchSettingsDocument& d) {
  // A switched limit is tested only while its switch is on. A query rate of 21 is refused when
  // enabled, but with the switch off it passes and is stored as none. The two counts without such
  // a test, the default results and the remote maximum, must be nonzero in every document, even
  // one that turns remote search off.
  const bool refused_document =
      d.search_default_results == 0 ||
      (d.search_per_owner_result_cap_enabled && d.search_per_owner_result_cap == 0) ||
      d.remote_search_max_results == 0 ||
      (d.combined_query_rate_limit_enabled &&
       (d.combined_query_rate_limit < 1 || d.combined_query_rate_limit > 20)) ||
      (d.browse_max_results_enabled && d.browse_max_results == 0) ||
      (d.remote_browse_max_results_enabled && d.remote_browse_max_results == 0);
  if (refused_document) {
    return refused(400, "invalid_search_settings");
  }
  s.search_default_results = d.search_default_results;
  s.search_owner_result_cap =
      limit_of(d.search_per_owner_result_cap_enabled, d.search_per_owner_result_cap);
  s.remote_search_enabled = d.remote_search_enabled;
  s.remote_search_max_results = d.remote_search_max_results;
  s.combined_query_rate_limit =
      limit_of(d.combined_query_rate_limit_enabled, d.combined_query_rate_limit);
  s.browse_max_results = limit_of(d.browse_max_results_enabled, d.browse_max_results);
  s.remote_browse_max_results =
      limit_of(d.remote_browse_max_results_enabled, d.remote_browse_max_results);
  return s;
}

// Needs nothing but the document, which is why it can serve as the early rule of its page. The
// trimming here is for the check only: a name of blanks counts as empty and passes.
std::optional<SettingsRefusal> protocol_language_name(const admin_api::ProtocolLanguageDocument& d) {
  const std::string_view name = trim_white_space(d.name);
  if (!name.empty() && !is_usable_language_name(name)) {
    return settings_refusal(422, "invalid_protocol_language_name");
  }
  return std::nullopt;
}

ChangeResult set_protocol_language(OpenNapRuntimeSettings s,
                                   const admin_api::ProtocolLanguageDocument& d) {
  // No refusal is possible here, because the route runs protocol_language_name on the same
  // document first. The name goes on as sent, so trimming it for storage is left to the called
  // function.
  return apply_protocol_language_name(std::move(s), d.name);
}

ChangeResult set_update_check(OpenNapRuntimeSettings s,
                              const admin_api::UpdateCheckSettingsDocument& d) {
  // Every failure of the call is answered with the one endpoint code; the reason inside the result
  // is not passed on.
  auto changed = apply_update_check_settings(std::move(s), d.enabled, d.endpoint);
  if (!changed) {
    return refused(422, "invalid_update_check_endpoint");
  }
  return std::move(*changed);
}

ChangeResult set_client_blocklist(OpenNapRuntimeSettings s,
                                  const admin_api::ClientBlocklistSettingsDocument& d) {
  // The rules replace the stored ones as a whole list, so a single bad rule refuses the entire
  // document and no part of it is kept.
  auto changed = apply_client_block_rules(std::move(s), d.rules);
  if (!changed) {
    return refused(400, "invalid_client_blocklist_settings");
  }
  return std::move(*changed);
}

// --- Logging: the retention in the runtime settings, the operator-notice switch in a
// section of its own, and the metric worker's copy of the retention.

std::string_view logging_services(const AdminServices& services) {
  // Names the first service that is absent, or returns an empty text when both are there. The
  // read, after and answer steps of this page dereference both pointers without a check and depend
  // on this test having passed.
  if (!services.operator_notices) {
    return "OperatorNoticeSettings";
  }
  return services.metric_worker ? "" : "MetricWorkerHandle";
}

std::expected<SettingsWriteChange, RequestRefusal> read_logging(const RequestBody& body,
                                                               const AdminServices& services) {
  auto document = admin_api::read_request_body<admin_api::LoggingSettingsDocument>(body);
  if (!document) {
    return std::unexpected(std::move(document.error()));
  }
  SettingsWriteChange write;
  // The section is written only when the switch changes.
  if (document->wallop_server_bans &&
      *document->wallop_server_bans != services.operator_notices->wallop_server_bans()) {
    // With the live switch on and true sent, the optional stays empty, as it does when the field
    // is absent. after_logging takes an empty optional to mean that the live switch stays as it
    // is.
    write.wallop_server_bans = document->wallop_server_bans;
  }
  // Only the day count is captured, since the switch travels in the write itself. Zero days is a
  // rule of the change, so it is refused as a SettingsRefusal and not as a malformed body.
  write.change = [days = document->retention_days](OpenNapRuntimeSettings s,
                                                   const AdminServices&) -> ChangeResult {
    if (days == 0) {
      return refused(400, "invalid_logging_settings");
    }
    s.retention_days = days;
    return s;
  };
  return write;
}

void after_logging(const OpenNapSettings& applied, const SettingsWriteChange& write,
                   const AdminServices& services) {
  // Filled only when the requested value differed from the live one at the time the body was read.
  if (write.wallop_server_bans) {
    services.operator_notices->set_wallop_server_bans(*write.wallop_server_bans);
  }
  // Taken from the applied settings, not from the request, so the worker's copy matches what was
  // stored. It is handed over on every logging write, even when the number is the same.
  services.metric_worker->set_retention_days(applied.runtime.retention_days);
}

// The switch is not part of the runtime settings, so it is read from the live object. A new value
// shows up here only once after_logging has set it.
std::string logging_answer(const OpenNapSettings& settings, const AdminServices& services) {
  return admin_api::settings_document_text(
      settings.revision,
      logging_settings_document(settings.runtime, services.operator_notices->wallop_server_bans()));
}

// Put together by hand because page_write gives its change no access to the services, and
// read_logging must compare with the live switch.
SettingsWriteRoute logging_write() {
  SettingsWriteRoute route;
  route.path = std::string(kSettingsPages) + "logging";
  route.unavailable = "logging_settings_unavailable";
  route.read = read_logging;
  route.answer = logging_answer;
  route.missing = logging_services;
  route.after = after_logging;
  return route;
}

// --- Login: who may log in, and the common password. A new password is hashed in the
// change (so on the pool) and only its hash is kept; the two-byte name rule the user-name
// checks read follows after the commit.

ChangeResult set_login(OpenNapRuntimeSettings s, const admin_api::LoginSettingsDocument& d) {
  // These two fields are set before s is moved into apply_login_settings, so they travel along
  // with it. Setting them afterwards would write to a moved-from object.
  s.allow_two_byte_username = d.allow_two_byte_username;
  s.side.multi_login = d.multi_login_enabled;
  // Any level other than Leech is taken as User, so no request can give unregistered logins a
  // higher level.
  const UserLevel level = d.unregistered_level == UnregisteredLoginLevel::Leech
                              ? UserLevel::Leech
                              : UserLevel::User;
  // The reference keeps the revealed text alive while the view made from it below is in use.
  const std::string& password = d.common_password.reveal();
  // An empty password is passed as none instead of as an empty text, so a document that leaves it
  // blank does not ask for an empty common password.
  auto changed = apply_login_settings(std::move(s), d.allow_unregistered, level,
                                      d.common_password_enabled,
                                      password.empty() ? std::nullopt
                                                       : std::optional<std::string_view>(password));
  if (!changed) {
    return refused(400, "invalid_login_settings");
  }
  return std::move(*changed);
}

void after_login(const OpenNapSettings& applied, const SettingsWriteChange&,
                 const AdminServices& services) {
  // Uses the applied settings, so the shared rule changes only to a value that has been stored.
  set_allow_two_byte_username(applied.runtime.allow_two_byte_username);
  // The running service's logins read the rule from their own cell, made at start.
  const std::shared_ptr<const SessionRuntime> runtime =
      services.open_nap ? services.open_nap->session_runtime() : nullptr;
  // Without a service, a runtime or a cell there is no second copy to update, and the call above
  // is enough. The local shared pointer keeps the runtime alive during the store.
  if (runtime && runtime->allow_two_byte_username) {
    runtime->allow_two_byte_username->store(applied.runtime.allow_two_byte_username);
  }
}

SettingsWriteRoute login_write() {
  SettingsWriteRoute route = page_write("login", "login_settings_unavailable", set_login,
                                        page_answer<login_settings_document>);
  // set_login may hash a password, which is slow work, so its change is marked as blocking. The
  // other routes built here leave the flag at its default.
  route.change_blocks = true;
  route.after = after_login;
  return route;
}

// --- The deny lists: a list replaced whole beside a settings switch. The checked
// entries are written in the apply's transaction after its revision check and swapped
// into the live list after the commit, so a refusal, a conflict or a failed store leaves
// table, live list and settings as they were; the apply lock orders two replacements.

// The steps that store `entries` in `list`, refused with 422 `invalid` when an entry is
// empty or the rows cannot be written.
template <class List>
std::optional<SettingsRefusal> replace_deny_list(SettingsWriteChange& write,
                                                 std::shared_ptr<const List> list,
                                                 std::vector<std::string> entries,
                                                 std::string_view invalid) {
  // The check comes before either step is attached. A refused list therefore leaves the write with
  // no step that could touch the table or the live list.
  auto checked = checked_deny_entries(std::move(entries));
  if (!checked) {
    return settings_refusal(422, invalid);
  }
  // Both steps share this one immutable vector, so the entries installed are exactly the entries
  // written.
  auto kept = std::make_shared<const std::vector<std::string>>(std::move(*checked));
  // invalid is captured as a view, so its text must outlive the write; the callers here pass
  // string literals. The shared list pointer likewise keeps the list alive until both steps are
  // done.
  write.in_transaction = [list, kept, invalid](Connection& connection)
      -> std::expected<void, SettingsRefusal> {
    if (!list->write_entries_in(connection, *kept)) {
      return std::unexpected(settings_refusal(422, invalid));
    }
    return {};
  };
  // This step returns nothing and so cannot refuse: by then the rows are committed, and the live
  // list only has to catch up with them.
  write.committed = [list, kept] { list->install_entries(*kept); };
  return std::nullopt;
}

// An empty text means that the list is present; otherwise the text names what is lacking. The
// page's read and answer steps rely on this check.
std::string_view user_id_blacklist_services(const AdminServices& services) {
  return services.user_id_blacklist ? "" : "UserIdBlacklist";
}

std::expected<SettingsWriteChange, RequestRefusal>
read_user_id_blacklist(const RequestBody& body, const AdminServices& services) {
  auto document = admin_api::read_request_body<admin_api::UserIdBlacklistDocument>(body);
  if (!document) {
    return std::unexpected(std::move(document.error()));
  }
  SettingsWriteChange write;
  // Answered after the load, like every refusal of the change.
  std::optional<SettingsRefusal> refusal =
      replace_deny_list(write, services.user_id_blacklist, std::move(document->fragments),
                        "invalid_user_id_fragment");
  // Only the fragments were moved out of the document, so its enabled field is still valid here.
  // The refusal is carried by value until the change runs.
  write.change = [refusal = std::move(refusal), enabled = document->enabled](
                     OpenNapRuntimeSettings s, const AdminServices&) -> ChangeResult {
    if (refusal) {
      return std::unexpected(*refusal);
    }
    s.user_id_blacklist_enabled = enabled;
    return s;
  };
  return write;
}

std::string user_id_blacklist_answer(const OpenNapSettings& settings,
                                     const AdminServices& services) {
  // The entries come from the live list and not from the request, so the new ones appear only
  // after the committed step has installed them.
  return admin_api::settings_document_text(
      settings.revision, user_id_blacklist_document(settings.runtime,
                                                    services.user_id_blacklist->entries_snapshot()));
}

std::string_view password_rules_services(const AdminServices& services) {
  return services.password_deny_list ? "" : "PasswordDenyList";
}

std::expected<SettingsWriteChange, RequestRefusal>
read_password_rules(const RequestBody& body, const AdminServices& services) {
  auto document = admin_api::read_request_body<admin_api::PasswordRulesSettingsDocument>(body);
  if (!document) {
    return std::unexpected(std::move(document.error()));
  }
  SettingsWriteChange write;
  // The length is judged first, and a length of 0 skips the list altogether. A document with
  // length 0 and an empty denied password is answered invalid_minimum_length, and no list step is
  // attached.
  std::optional<SettingsRefusal> refusal =
      document->minimum_length == 0
          ? std::optional(settings_refusal(422, "invalid_minimum_length"))
          : replace_deny_list(write, services.password_deny_list,
                              std::move(document->denied_passwords), "invalid_password_deny_entry");
  // The denied passwords already belong to the write's steps, so what moves into the closure is
  // the rest of the document; the change reads just the two length fields.
  write.change = [refusal = std::move(refusal), document = std::move(*document)](
                     OpenNapRuntimeSettings s, const AdminServices&) -> ChangeResult {
    if (refusal) {
      return std::unexpected(*refusal);
    }
    // Switch and number are stored separately, unlike the limits that go through limit_of, so a
    // length sent with the switch off is kept.
    s.password_minimum_length_enabled = document.minimum_length_enabled;
    s.password_minimum_length = document.minimum_length;
    return s;
  };
  return write;
}

std::string password_rules_answer(const OpenNapSettings& settings, const AdminServices& services) {
  return admin_api::settings_document_text(
      settings.revision,
      password_rules_settings_document(settings.runtime,
                                       services.password_deny_list->entries_snapshot()));
}

// Takes a complete read step, since these pages need the live list while reading. No after step is
// set, because replace_deny_list attaches the installation to the write itself.
SettingsWriteRoute deny_list_write(std::string_view page, std::string_view unavailable,
                                   decltype(SettingsWriteRoute::read) read,
                                   std::string (*answer)(const OpenNapSettings&, const AdminServices&),
                                   std::string_view (*missing)(const AdminServices&)) {
  SettingsWriteRoute route;
  route.path = std::string(kSettingsPages) + std::string(page);
  route.unavailable = std::string(unavailable);
  route.read = std::move(read);
  route.answer = answer;
  route.missing = missing;
  return route;
}

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. A new plain page is registered by adding a row here.
const std::vector<SettingsWriteRoute>& plain_writes() {
  static const std::vector<SettingsWriteRoute> writes{
      login_write(),
      page_write("search", "search_settings_unavailable", set_search,
                 page_answer<search_settings_document>),
      page_write("protocol-language", "protocol_language_unavailable", set_protocol_language,
                 page_answer<protocol_language_document>, protocol_language_name),
      page_write("update-check", "update_check_settings_unavailable", set_update_check,
                 page_answer<update_check_settings_document>),
      page_write("client-blocklist", "client_blocklist_settings_unavailable", set_client_blocklist,
                 page_answer<client_blocklist_settings_document>),
      logging_write(),
      deny_list_write("user-id-blacklist", "user_id_blacklist_unavailable", read_user_id_blacklist,
                      user_id_blacklist_answer, user_id_blacklist_services),
      deny_list_write("password-rules", "password_rules_settings_unavailable", read_password_rules,
                      password_rules_answer, password_rules_services),
  };
  return writes;
}

} // namespace

AdminRouter settings_write_routes(SettingsRouteState state) {
  AdminRouter router = settings_write_router(plain_writes(), state);
  // The settings-key pages go through the same write pipeline as the table above; the groups
  // merged below bring routers of their own.
  router.merge(settings_write_router(settings_key_writes(), state));
  router.merge(filename_blocklist_write_route(state));
  router.merge(channel_settings_write_route(state));
  router.merge(listener_settings_write_route(state));
  router.merge(console_settings_write_route(state));
  router.merge(server_name_settings_route(state));
  // This group takes only the pool from the state; the empty braces leave its other member at the
  // default.
  router.merge(port_verification_routes(PortVerificationRouteState{state.pool, {}}));
  router.merge(vwb_backup_settings_write_route(state));
  return router;
}

} // namespace kestrum
