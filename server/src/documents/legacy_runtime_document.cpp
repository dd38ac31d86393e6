#include "documents/legacy_runtime_document.hpp"

#include <utility>

#include "json/json_codec.hpp"
#include "json/json_words.hpp"

namespace kestrum {

const JsonDocumentType<LegacyRuntimeDocumentV2>& LegacyRuntimeDocumentV2::json_type() {
  using D = LegacyRuntimeDocumentV2;
  static const JsonDocumentType<D> type(
      "LegacyRuntimeDocumentV2", JsonUnknownKeys::Reject,
      {
          json_field<&D::server_fqdn>("serverFqdn"),
          json_field<&D::max_sessions, JsonUsize>("maxSessions"),
          json_field<&D::max_payload, JsonUsize>("maxPayload"),
          json_field<&D::login_timeout_millis>("loginTimeoutMillis"),
      });
  return type;
}

const JsonDocumentType<LegacyRuntimeDocumentV3>& LegacyRuntimeDocumentV3::json_type() {
  using D = LegacyRuntimeDocumentV3;
  static const JsonDocumentType<D> type(
      "LegacyRuntimeDocumentV3", JsonUnknownKeys::Reject,
      {
          json_field<&D::server_fqdn>("serverFqdn"),
          json_field<&D::max_sessions, JsonUsize>("maxSessions"),
          json_field<&D::max_payload, JsonUsize>("maxPayload"),
          json_field<&D::login_timeout_millis>("loginTimeoutMillis"),
          json_field<&D::protocol_locale>("protocolLocale"),
      });
  return type;
}

std::expected<LegacyRuntimeDocumentV2, JsonReadError>
LegacyRuntimeDocumentV2::from_json_text(std::string_view text) {
  return json_from_text<LegacyRuntimeDocumentV2>(text);
}

std::expected<LegacyRuntimeDocumentV3, JsonReadError>
LegacyRuntimeDocumentV3::from_json_text(std::string_view text) {
  return json_from_text<LegacyRuntimeDocumentV3>(text);
}

std::string LegacyRuntimeDocumentV3::to_json_text() const {
  return json_to_text(*this);
}

LegacyRuntimeDocumentV3 LegacyRuntimeDocumentV3::from_v2(LegacyRuntimeDocumentV2 v2) {
  return {std::move(v2.server_fqdn), v2.max_sessions, v2.max_payload, v2.login_timeout_millis,
          ProtocolLocale::Japanese};
}

RuntimeDocument runtime_document_from_v3(LegacyRuntimeDocumentV3 v3) {
  RuntimeDocument document;
  document.server_fqdn = std::move(v3.server_fqdn);
  document.max_sessions = v3.max_sessions;
  document.max_payload = v3.max_payload;
  document.login_timeout_millis = v3.login_timeout_millis;
  document.protocol_locale = v3.protocol_locale;
  document.allow_unregistered = false;
  document.common_password = CommonEntrancePasswordDocument::disabled();
  document.unregistered_level = 1;
  document.announcement_enabled = false;
  document.role_reserved_keys.assign(kDefaultRoleReservedKeys.begin(),
                                     kDefaultRoleReservedKeys.end());
  return document;
}

} // namespace kestrum
