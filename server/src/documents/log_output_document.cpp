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

const JsonDocumentType<LogOutputSettingsChange>& LogOutputSettingsChange::json_type() {
  using D = LogOutputSettingsChange;
  using S = StoredLogOutputSettings;
  static const JsonDocumentType<D> type(
      "StoredLogOutputSettings", JsonUnknownKeys::Reject,
      {
          json_inherited_field<D, &S::login_logout>("loginLogout"),
          json_inherited_field<D, &S::search_requests>("searchRequests"),
          json_inherited_field<D, &S::file_transfers>("fileTransfers"),
          json_inherited_field<D, &S::browse>("browse").defaulted(),
          json_inherited_field<D, &S::admin_actions>("adminActions").defaulted(),
          json_inherited_field<D, &S::hidden_notice_modes>("hiddenNoticeModes").defaulted(),
          json_inherited_field<D, &S::diagnostic_log_expires_at>("diagnosticLogExpiresAt")
              .defaulted(),
          json_inherited_field<D, &S::diagnostic_log_span>("diagnosticLogSpan")
              .defaulted()
              .omit_when_absent(),
          json_answer_key<D>("availableNoticeModes"),
          json_answer_key<D>("diagnosticLogActiveSpan"),
          json_answer_key<D>("availableDiagnosticLogSpans"),
      });
  return type;
}

} // namespace kestrum
