#include "admin/settings/settings_families.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "admin/settings/server_name_settings_route.hpp"
#include "admin/settings/settings_write_pipeline.hpp"
#include "documents/admin_api/family_documents.hpp"
#include "documents/admin_api/notice_measures.hpp"
#include "documents/admin_api/request_body.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "settings/role_labels.hpp"
#include "settings/runtime_settings_setters.hpp"
#include "texts/line_wire_length.hpp"

namespace kestrum {
namespace {

using admin_api::SentPayload;
using admin_api::SettingsFamily;

// A family write's change to a copy of the runtime settings; none when the family's
// rule refuses the document.
using FamilyChange = std::function<std::optional<OpenNapRuntimeSettings>(OpenNapRuntimeSettings)>;

// One family: its name, path, answer, text measure and write.
struct FamilyRoute {
  SettingsFamily family;
  std::string_view path;
  std::string (*answer)(const OpenNapSettings&, const std::optional<SentPayload>&,
                        const AdminServices&);
  // The payload of the family's text; null for families without one.
  std::optional<std::uint64_t> (*measure)(const OpenNapRuntimeSettings&) = nullptr;
  // Reads the body into the change; null for families written by a route of their own.
  std::expected<FamilyChange, admin_api::RequestRefusal> (*read_change)(
      const admin_api::RequestBody&) = nullptr;
};

template <class D, D (*Project)(const OpenNapRuntimeSettings&)>
std::string family_answer(const OpenNapSettings& settings, const std::optional<SentPayload>& sent,
                          const AdminServices&) {
  return admin_api::family_document_text(settings.revision, Project(settings.runtime), sent);
}

template <class D, std::optional<OpenNapRuntimeSettings> (*Apply)(OpenNapRuntimeSettings, const D&)>
std::expected<FamilyChange, admin_api::RequestRefusal> family_change(const admin_api::RequestBody& body) {
  auto document = admin_api::read_request_body<D>(body);
  if (!document) {
    return std::unexpected(std::move(document.error()));
  }
  return FamilyChange([document = std::move(*document)](OpenNapRuntimeSettings settings) {
    return Apply(std::move(settings), document);
  });
}

std::optional<OpenNapRuntimeSettings> accepted(RuntimeSettingsResult result) {
  if (!result) {
    return std::nullopt;
  }
  return std::move(*result);
}

// --- The families.

admin_api::LevelNamesDocument level_names(const OpenNapRuntimeSettings& s) {
  return {s.role_display_names};
}
std::optional<OpenNapRuntimeSettings> set_level_names(OpenNapRuntimeSettings s,
                                                      const admin_api::LevelNamesDocument& d) {
  return accepted(apply_role_display_names(std::move(s), d.role_display_names));
}

admin_api::OpenNapTlsDocument open_nap_tls(const OpenNapRuntimeSettings& s) {
  return {s.side.open_nap_tls};
}
std::optional<OpenNapRuntimeSettings> set_open_nap_tls(OpenNapRuntimeSettings s,
                                                       const admin_api::OpenNapTlsDocument& d) {
  s.side.open_nap_tls = d.enabled;
  return s;
}

admin_api::Local2GlobalDocument local2global(const OpenNapRuntimeSettings& s) {
  return {s.local2global_moderator_only, s.local2global_external_address};
}
std::optional<OpenNapRuntimeSettings> set_local2global(OpenNapRuntimeSettings s,
                                                       const admin_api::Local2GlobalDocument& d) {
  return accepted(apply_local2global(std::move(s), d.moderator_only, d.external_address));
}

admin_api::LoginNoticeDocument login_notice(const OpenNapRuntimeSettings& s) {
  return {s.login_notice_enabled, s.login_message_sender, s.login_notice_body};
}
std::optional<OpenNapRuntimeSettings> set_login_notice(OpenNapRuntimeSettings s,
                                                       const admin_api::LoginNoticeDocument& d) {
  return accepted(apply_login_notice(std::move(s), d.enabled, d.sender, d.body));
}
// Measured whether or not the notice is on, so that the page shows the size of a text
// before it is switched on and a write keeps every stored text within the limit.
std::optional<std::uint64_t> login_notice_size(const OpenNapRuntimeSettings& s) {
  return admin_api::measure_notice_payload(s.login_message_sender, s.login_notice_body);
}

admin_api::AnnouncementDocument announcement(const OpenNapRuntimeSettings& s) {
  return {s.announcement_enabled, s.announcement_interval_days, s.announcement_max_deliveries,
          s.announcement_sender, s.announcement_body};
}
std::optional<OpenNapRuntimeSettings> set_announcement(OpenNapRuntimeSettings s,
                                                       const admin_api::AnnouncementDocument& d) {
  return accepted(apply_announcement_settings(std::move(s), d.enabled, d.interval_days,
                                              d.max_deliveries, d.sender, d.body));
}
// As the login notice's: measured whether or not the announcement is on.
std::optional<std::uint64_t> announcement_size(const OpenNapRuntimeSettings& s) {
  return admin_api::measure_notice_payload(s.announcement_sender, s.announcement_body);
}

admin_api::MotdDocument motd(const OpenNapRuntimeSettings& s) { return {s.motd}; }
std::optional<OpenNapRuntimeSettings> set_motd(OpenNapRuntimeSettings s,
                                               const admin_api::MotdDocument& d) {
  return apply_motd(std::move(s), d.body);
}
std::optional<std::uint64_t> motd_size(const OpenNapRuntimeSettings& s) {
  return longest_line_wire_length(s.motd);
}

ConsentSettings consent(const OpenNapRuntimeSettings& s) {
  return s.consent;
}
std::optional<OpenNapRuntimeSettings> set_consent(OpenNapRuntimeSettings s,
                                                  const ConsentSettings& d) {
  return accepted(apply_consent_settings(std::move(s), d));
}
// The consent question is sent by the login notice's sender.
std::optional<std::uint64_t> consent_size(const OpenNapRuntimeSettings& s) {
  return admin_api::measure_consent_notice(s.consent.enabled, s.consent.body,
                                           s.consent.accept_phrase, s.login_message_sender);
}

// Written by a route of its own, which answers the same document.
std::string server_name_answer(const OpenNapSettings& settings, const std::optional<SentPayload>&,
                               const AdminServices& services) {
  return server_name_document_text(settings, &services);
}

VwbBackupSettings vwb_backup(const OpenNapRuntimeSettings& s) { return s.side.vwb_backup; }

// A family this table writes too: its answer and its change read the same document.
template <auto Project, auto Apply>
constexpr FamilyRoute written_family(SettingsFamily family, std::string_view path,
                                     std::optional<std::uint64_t> (*measure)(
                                         const OpenNapRuntimeSettings&) = nullptr) {
  using D = std::invoke_result_t<decltype(Project), const OpenNapRuntimeSettings&>;
  return {family, path, family_answer<D, Project>, measure, family_change<D, Apply>};
}

const FamilyRoute kFamilies[] = {
    written_family<level_names, set_level_names>(SettingsFamily::LevelNames,
                                                 "/api/v1/admin/settings/level-names"),
    written_family<open_nap_tls, set_open_nap_tls>(SettingsFamily::OpenNapTls,
                                                   "/api/v1/admin/settings/open-nap-tls"),
    written_family<local2global, set_local2global>(SettingsFamily::Local2Global,
                                                   "/api/v1/admin/settings/local2global"),
    written_family<login_notice, set_login_notice>(
        SettingsFamily::LoginNotice, "/api/v1/admin/settings/login-notice", login_notice_size),
    written_family<announcement, set_announcement>(
        SettingsFamily::Announcement, "/api/v1/admin/settings/announcement", announcement_size),
    written_family<motd, set_motd>(SettingsFamily::Motd, "/api/v1/admin/settings/motd", motd_size),
    written_family<consent, set_consent>(SettingsFamily::Consent, "/api/v1/admin/settings/consent",
                                         consent_size),
    {SettingsFamily::ServerName, "/api/v1/admin/settings/server-name", server_name_answer},
    {SettingsFamily::VwbBackup, "/api/v1/admin/settings/vwb-backup",
     family_answer<VwbBackupSettings, vwb_backup>},
};

// --- The handlers.

std::string family_text(const FamilyRoute& route, const OpenNapSettings& settings,
                        const AdminServices& services) {
  std::optional<SentPayload> sent;
  if (route.measure != nullptr) {
    sent = admin_api::sent_payload(route.measure(settings.runtime), settings.runtime.max_payload);
  }
  return route.answer(settings, sent, services);
}

SettingsReadRoute family_read(const FamilyRoute& route) {
  SettingsReadRoute read;
  read.path = std::string(route.path);
  read.unavailable = admin_api::family_unavailable_code(route.family);
  read.needs_admin = true;
  read.document = [&route](const OpenNapSettings& settings, const AdminServices& services,
                           const Database&) -> std::optional<std::string> {
    return family_text(route, settings, services);
  };
  return read;
}

// The family's write as a row of the write pipeline: its rule refuses with the invalid
// code, then the size check, and a text the store refuses is the invalid code too.
SettingsWriteRoute family_write(const FamilyRoute& route) {
  SettingsWriteRoute write;
  write.path = std::string(route.path);
  write.unavailable = admin_api::family_unavailable_code(route.family);
  write.invalid_on_apply = admin_api::family_invalid_code(route.family);
  write.read = [&route, invalid = write.invalid_on_apply](const admin_api::RequestBody& body,
                                                          const AdminServices&)
      -> std::expected<SettingsWriteChange, admin_api::RequestRefusal> {
    auto change = route.read_change(body);
    if (!change) {
      return std::unexpected(std::move(change.error()));
    }
    SettingsWriteChange write_change;
    write_change.change = [&route, invalid, change = std::move(*change)](
                              OpenNapRuntimeSettings settings,
                              const AdminServices&) -> std::expected<OpenNapRuntimeSettings, SettingsRefusal> {
      std::optional<OpenNapRuntimeSettings> changed = change(std::move(settings));
      if (!changed) {
        return std::unexpected(settings_refusal(422, invalid));
      }
      if (route.measure != nullptr) {
        if (auto refused = admin_api::check_notice_payload_size(
                route.measure(*changed), static_cast<std::uint16_t>(changed->max_payload))) {
          return std::unexpected(SettingsRefusal{refused->status, std::move(refused->body)});
        }
      }
      return std::move(*changed);
    };
    return write_change;
  };
  write.answer = [&route](const OpenNapSettings& settings, const AdminServices& services) {
    return family_text(route, settings, services);
  };
  return write;
}

// The families' rows of the read and write routes, built once.
struct FamilyRows {
  std::vector<SettingsReadRoute> reads;
  std::vector<SettingsWriteRoute> writes;
};

const FamilyRows& family_rows() {
  static const FamilyRows rows = [] {
    FamilyRows built;
    for (const FamilyRoute& route : kFamilies) {
      built.reads.push_back(family_read(route));
      if (route.read_change != nullptr) {
        built.writes.push_back(family_write(route));
      }
    }
    return built;
  }();
  return rows;
}

} // namespace

AdminRouter settings_family_router(SettingsRouteState state) {
  AdminRouter router = settings_page_read_router(family_rows().reads, state);
  router.merge(settings_write_router(family_rows().writes, state));
  return router;
}

} // namespace kestrum
