#include "documents/log_output_document.hpp"

namespace kestrum {

const JsonDocumentType<StoredLogOutputSettings>& StoredLogOutputSettings::json_type() {
  using D = StoredLogOutputSettings;
  static const JsonDocumentType<D> type(
      "StoredLogOutputSettings", JsonUnknownKeys::Reject,
      {
          json_field<&D::login_logout>("loginLogout"),
          json_field<&D::search_requests>("searchRequests"),
          json_field<&D::file_transfers>("fileTransfers"),
          json_field<&D::browse>("browse").defaulted(),
          json_field<&D::admin_actions>("adminActions").defaulted(),
          json_field<&D::hidden_notice_modes>("hiddenNoticeModes").defaulted(),
          json_field<&D::diagnostic_log_expires_at>("diagnosticLogExpiresAt").defaulted(),
          json_field<&D::diagnostic_log_span>("diagnosticLogSpan").defaulted().omit_when_absent(),
      });
  return type;
}

} // namespace kestrum
