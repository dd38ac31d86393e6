#include "documents/listener_settings.hpp"

#include "core/diagnostic_line.hpp"

namespace kestrum {

const JsonDocumentType<EndpointDocument>& EndpointDocument::json_type() {
  using D = EndpointDocument;
  static const JsonDocumentType<D> type("EndpointDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::address>("address"),
                                            json_field<&D::port>("port"),
                                        });
  return type;
}

const JsonDocumentType<ListenerDocument>& ListenerDocument::json_type() {
  using D = ListenerDocument;
  static const JsonDocumentType<D> type("ListenerDocument", JsonUnknownKeys::Reject,
                                        {json_field<&D::endpoints>("endpoints")});
  return type;
}

const JsonDocumentType<IdentityDocument>& IdentityDocument::json_type() {
  using D = IdentityDocument;
  static const JsonDocumentType<D> type("IdentityDocument", JsonUnknownKeys::Reject,
                                        {json_field<&D::server_id>("serverId")});
  return type;
}

const JsonDocumentType<TcpKeepaliveSettings>& TcpKeepaliveSettings::json_type() {
  using D = TcpKeepaliveSettings;
  static const JsonDocumentType<D> type(
      "TcpKeepaliveSettings", JsonUnknownKeys::Reject,
      {
          json_field<&D::time_secs>("timeSecs").defaulted(),
          json_field<&D::interval_secs>("intervalSecs").defaulted(),
      });
  return type;
}

const JsonDocumentType<ClientPayloadLimitSettings>& ClientPayloadLimitSettings::json_type() {
  using D = ClientPayloadLimitSettings;
  static const JsonDocumentType<D> type(
      "ClientPayloadLimitSettings", JsonUnknownKeys::Reject,
      {
          json_field<&D::default_max_payload>("defaultMaxPayload").defaulted(),
          json_field<&D::kestrum_client_max_payload>("kestrumClientMaxPayload").defaulted(),
          json_retired<D>("kestrumClientNamePrefix"),
      });
  return type;
}

const JsonDocumentType<ServerLivenessProbeSettings>& ServerLivenessProbeSettings::json_type() {
  using D = ServerLivenessProbeSettings;
  static const JsonDocumentType<D> type(
      "ServerLivenessProbeSettings", JsonUnknownKeys::Reject,
      {
          json_field<&D::reply_timeout_ms>("replyTimeoutMs").defaulted(),
          json_retired<D>("clientNamePrefix"),
      });
  return type;
}

const JsonDocumentType<XkpHashProofSettings>& XkpHashProofSettings::json_type() {
  using D = XkpHashProofSettings;
  static const JsonDocumentType<D> type(
      "XkpHashProofSettings", JsonUnknownKeys::Reject,
      {
          json_field<&D::reply_timeout_secs>("replyTimeoutSecs").defaulted(),
          json_retired<D>("intervalSecs"),
      });
  return type;
}

const JsonDocumentType<XkpCompressionSettings>& XkpCompressionSettings::json_type() {
  using D = XkpCompressionSettings;
  static const JsonDocumentType<D> type("XkpCompressionSettings", JsonUnknownKeys::Reject,
                                        {json_field<&D::min_bytes>("minBytes").defaulted()});
  return type;
}

namespace {

// Puts the defaults back and logs the line when `in_range` is false.
template <class T>
bool put_back_defaults(T& settings, bool in_range, std::string_view error_id,
                       std::string_view field = {}) {
  if (in_range) {
    return false;
  }
  settings = T{};
  DiagnosticLine line("KESTRUM_SETTINGS_DEGRADED");
  line.field("error_id", error_id);
  if (!field.empty()) {
    line.field("field", field);
  }
  line.emit();
  return true;
}

// The ranges a running server may use; the readers accept the types' whole ranges.
constexpr std::uint64_t kKeepaliveMaxSecs = 32767;
constexpr std::uint64_t kLivenessReplyMaxMs = 10000;

bool keepalive_in_range(std::uint64_t secs) {
  return secs >= 1 && secs <= kKeepaliveMaxSecs;
}

} // namespace

bool normalize_tuning_settings(TcpKeepaliveSettings& settings) {
  return put_back_defaults(settings,
                           keepalive_in_range(settings.time_secs) &&
                               keepalive_in_range(settings.interval_secs),
                           "tcp-keepalive-out-of-range");
}

bool normalize_tuning_settings(ClientPayloadLimitSettings& settings) {
  return put_back_defaults(
      settings, settings.default_max_payload != 0 && settings.kestrum_client_max_payload != 0,
      "client-payload-limits-invalid");
}

bool normalize_tuning_settings(ServerLivenessProbeSettings& settings) {
  return put_back_defaults(
      settings, settings.reply_timeout_ms >= 1 && settings.reply_timeout_ms <= kLivenessReplyMaxMs,
      "server-liveness-probe-invalid", "replyTimeoutMs");
}

bool normalize_tuning_settings(XkpHashProofSettings& settings) {
  return put_back_defaults(settings, settings.reply_timeout_secs != 0, "xkp-hash-proof-invalid",
                           "replyTimeoutSecs");
}

bool normalize_tuning_settings(XkpCompressionSettings& settings) {
  return put_back_defaults(settings, settings.min_bytes != 0, "xkp-compression-invalid",
                           "minBytes");
}

} // namespace kestrum
