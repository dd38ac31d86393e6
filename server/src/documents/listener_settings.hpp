#pragma once

// Listener, identity and protocol tuning documents.
//
// The listener document (section "open_nap_listeners") and the identity document
// (section "server_identity") are stored settings of their own; the five tuning
// documents are nested in the runtime settings document. Every document here rejects
// unknown keys and is read in object or sequence form (json_from_text /
// json_from_value / json_to_text / json_to_value, json_codec.hpp).
//
//   ListenerDocument    {"endpoints": [EndpointDocument]}        required
//   EndpointDocument    {"address": string, "port": u16}         both required
//   IdentityDocument    {"serverId": string}                     required
//   TcpKeepaliveSettings        "timeSecs" u64 = 60, "intervalSecs" u64 = 10
//   ClientPayloadLimitSettings  "defaultMaxPayload" u16 = 8192,
//                               "kestrumClientMaxPayload" u16 = 65535,
//                               "kestrumClientNamePrefix" retired
//   ServerLivenessProbeSettings "replyTimeoutMs" u64 = 5000, "clientNamePrefix" retired
//   XkpHashProofSettings        "replyTimeoutSecs" u64 = 30, "intervalSecs" retired
//   XkpCompressionSettings      "minBytes" u32 = 512
//
// Every key of a tuning document may be absent ({} and [] give the defaults); a
// retired key accepts any value, is dropped and never written, but still counts for
// the duplicate rule and for sequence positions. Every other key is always written.
// The runtime document leaves a tuning document out while it equals its default
// (operator== compares every member).
//
// Readers accept each type's whole range; the values a running server may use are
// put back by normalize_tuning_settings.
//
// All types are plain values; every function is pure and thread-safe, except that
// normalize_tuning_settings writes a diagnostic line when it changes a document.

#include <cstdint>
#include <string>
#include <vector>

#include "json/json_document.hpp"

namespace kestrum {

struct EndpointDocument {
  // Any string; the settings model turns it into an IP address.
  std::string address;
  std::uint16_t port = 0;

  friend bool operator==(const EndpointDocument&, const EndpointDocument&) = default;
  static const JsonDocumentType<EndpointDocument>& json_type();
};

struct ListenerDocument {
  // In list order; empty lists and repeated entries read.
  std::vector<EndpointDocument> endpoints;

  friend bool operator==(const ListenerDocument&, const ListenerDocument&) = default;
  static const JsonDocumentType<ListenerDocument>& json_type();
};

struct IdentityDocument {
  std::string server_id; // any string, "" included

  friend bool operator==(const IdentityDocument&, const IdentityDocument&) = default;
  static const JsonDocumentType<IdentityDocument>& json_type();
};

struct TcpKeepaliveSettings {
  std::uint64_t time_secs = 60;
  std::uint64_t interval_secs = 10;

  friend bool operator==(const TcpKeepaliveSettings&, const TcpKeepaliveSettings&) = default;
  static const JsonDocumentType<TcpKeepaliveSettings>& json_type();
};

struct ClientPayloadLimitSettings {
  std::uint16_t default_max_payload = 8192;
  std::uint16_t kestrum_client_max_payload = 65535;

  friend bool operator==(const ClientPayloadLimitSettings&,
                         const ClientPayloadLimitSettings&) = default;
  static const JsonDocumentType<ClientPayloadLimitSettings>& json_type();
};

struct ServerLivenessProbeSettings {
  std::uint64_t reply_timeout_ms = 5000;

  friend bool operator==(const ServerLivenessProbeSettings&,
                         const ServerLivenessProbeSettings&) = default;
  static const JsonDocumentType<ServerLivenessProbeSettings>& json_type();
};

struct XkpHashProofSettings {
  std::uint64_t reply_timeout_secs = 30;

  friend bool operator==(const XkpHashProofSettings&, const XkpHashProofSettings&) = default;
  static const JsonDocumentType<XkpHashProofSettings>& json_type();
};

struct XkpCompressionSettings {
  std::uint32_t min_bytes = 512;

  friend bool operator==(const XkpCompressionSettings&, const XkpCompressionSettings&) = default;
  static const JsonDocumentType<XkpCompressionSettings>& json_type();
};

// The checks made on the tuning documents of loaded runtime settings. A document with
// a value outside the range a server may use is replaced as a whole by its defaults,
// one "KESTRUM_SETTINGS_DEGRADED error_id=..." line is written, and the answer is true;
// a document in range is left alone and the answer is false.
//   keepalive          both values 1..32767      error_id=tcp-keepalive-out-of-range
//   payload limits     both non-zero             error_id=client-payload-limits-invalid
//   liveness probe     replyTimeoutMs 1..10000   error_id=server-liveness-probe-invalid
//                                                field=replyTimeoutMs
//   hash proof         replyTimeoutSecs non-zero error_id=xkp-hash-proof-invalid
//                                                field=replyTimeoutSecs
//   compression        minBytes non-zero         error_id=xkp-compression-invalid
//                                                field=minBytes
bool normalize_tuning_settings(TcpKeepaliveSettings& settings);
bool normalize_tuning_settings(ClientPayloadLimitSettings& settings);
bool normalize_tuning_settings(ServerLivenessProbeSettings& settings);
bool normalize_tuning_settings(XkpHashProofSettings& settings);
bool normalize_tuning_settings(XkpCompressionSettings& settings);

} // namespace kestrum
