#pragma once

// The settings family documents: the body a family PUT sends, and the answer of its
// GET and successful PUT (family_document_text). Reading follows request_body.hpp;
// every family document refuses unknown keys and every key is required unless marked.
// The documents with a text (announcement, login notice, MOTD) also take back the
// "sentPayload" their answer carries, with any value and without effect.
//
//   LevelNamesDocument    roleDisplayNames: exactly six strings (RoleDisplayNames)
//   AnnouncementDocument  enabled bool, intervalDays u16, maxDeliveries u32, sender,
//                         body string
//   ConsentSettings       enabled bool, body string, acceptPhrase string, chatBlock,
//                         transferBlock, mistypeBanEnabled bool, mistypeBanAttempts,
//                         mistypeBanHours, retentionDays u16 (the live settings of
//                         documents/login_consent.hpp, named "ConsentDocument" in
//                         errors; not the stored ConsentDocument there)
//   Local2GlobalDocument  moderatorOnly bool, externalAddress IPv4 text optional (a text
//                         that is no address is the value refusal naming it)
//                         (absent or null: none, written null; the sequence form still
//                         needs the place)
//   OpenNapTlsDocument    enabled bool
//   LoginNoticeDocument   enabled bool, sender string, body string
//   MotdDocument          body string
//   ServerNameDocument    serverName string, displayName string
// The backup storage family's document is VwbBackupSettings (settings/vwb_backup.hpp),
// written by family_document_text like these. Pure.

#include <cstdint>
#include <optional>
#include <string>

#include "documents/admin_api/settings_documents.hpp"
#include "documents/open_nap_settings.hpp"
#include "json/json_document.hpp"

namespace kestrum::admin_api {

// How large the family's text is when sent to a user, and the limit a write holds it to.
struct SentPayload {
  std::uint64_t size = 0;
  std::uint64_t limit = 0;

  friend bool operator==(const SentPayload&, const SentPayload&) = default;
  static const JsonDocumentType<SentPayload>& json_type();
};

// {"revision":N,<the document's members>,"sentPayload":{"size":S,"limit":L}}, the last
// key only when a payload was measured (never written as null).
template <JsonDocumentTyped D>
[[nodiscard]] std::string family_document_text(std::uint64_t revision, const D& document,
                                               const std::optional<SentPayload>& sent_payload) {
  std::string out = settings_document_text(revision, document);
  if (sent_payload) {
    out.pop_back(); // reopen the object for the last key
    out += ",\"sentPayload\":";
    out += json_to_text(*sent_payload);
    out += '}';
  }
  return out;
}

struct LevelNamesDocument {
  RoleDisplayNames role_display_names;

  friend bool operator==(const LevelNamesDocument&, const LevelNamesDocument&) = default;
  static const JsonDocumentType<LevelNamesDocument>& json_type();
};

struct AnnouncementDocument {
  bool enabled = false;
  std::uint16_t interval_days = 0;
  std::uint32_t max_deliveries = 0;
  std::string sender;
  std::string body;

  friend bool operator==(const AnnouncementDocument&, const AnnouncementDocument&) = default;
  static const JsonDocumentType<AnnouncementDocument>& json_type();
};

struct Local2GlobalDocument {
  bool moderator_only = false;
  std::optional<Ipv4Octets> external_address;

  friend bool operator==(const Local2GlobalDocument&, const Local2GlobalDocument&) = default;
  static const JsonDocumentType<Local2GlobalDocument>& json_type();
};

struct OpenNapTlsDocument {
  bool enabled = false;

  friend bool operator==(const OpenNapTlsDocument&, const OpenNapTlsDocument&) = default;
  static const JsonDocumentType<OpenNapTlsDocument>& json_type();
};

struct LoginNoticeDocument {
  bool enabled = false;
  std::string sender;
  std::string body;

  friend bool operator==(const LoginNoticeDocument&, const LoginNoticeDocument&) = default;
  static const JsonDocumentType<LoginNoticeDocument>& json_type();
};

struct MotdDocument {
  std::string body;

  friend bool operator==(const MotdDocument&, const MotdDocument&) = default;
  static const JsonDocumentType<MotdDocument>& json_type();
};

struct ServerNameDocument {
  std::string server_name;
  std::string display_name;

  friend bool operator==(const ServerNameDocument&, const ServerNameDocument&) = default;
  static const JsonDocumentType<ServerNameDocument>& json_type();
};

} // namespace kestrum::admin_api
