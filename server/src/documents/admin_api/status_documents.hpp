#pragma once

// The status and check documents of the administration API: answers that report the
// running server or the outcome of a check, written only (never read from a client).
// Compact objects, keys in the order below, no key ever left out: an absent value is
// written null. Word-valued members are enumerations written as their words.
//
//   ListenerStatusDocument   desiredRevision u64, dataPlaneState, endpoints
//                            [ListenerEndpointStatus {address, port u16, state,
//                            errorId or null}]
//   ReadinessDocument        ready bool, error_id or null
//   LogHealthDocument        file_unhealthy bool, file_enqueue_dropped_events,
//                            file_worker_io_failures, operation_unhealthy bool,
//                            operation_failures, wallop_registry_snapshot_failed,
//                            wallop_dispatch_degraded, _attempted, _enqueued, _stale,
//                            _full, _closed (the counts u64)
//   ExternalAddressDocument  service, address or null, status, source or null, ipv6 or
//                            null, ipv6State, ipv6Observed or null, ipv6ObservedState,
//                            ipv6Mismatch bool
//   PortVerificationResponse service, results [PortVerificationResult {port, result}]
//   UpnpRunResponse          results [UpnpMappingResult {port, mapping, routerAddress or
//                            null, reachability}]
//   ServerNameCheckDocument  host, verdict, resolved [string], external or null,
//                            externalFixed bool, ipv6 ServerNameIpv6Check {verdict,
//                            resolved, local or null} or null
//   UpdateNoticeDocument     currentVersion, available AvailableRelease {version,
//                            released, url, sha256, notes} or null
//                            (available_release.hpp, as the update check read it)
//   ProtocolLanguageTemplateDocument  suggestedFileName, directory, template
// The handlers fill them (which member is null when is theirs to keep).
//
// PortVerificationRequest is the one request here (the body of the port verification):
// ports [u16], absent or [] for none; order and repeats kept, 0 read like any port;
// unknown keys refused. Pure.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/server_name_verdict.hpp"
#include "documents/available_release.hpp"
#include "json/json_document.hpp"
#include "json/json_words.hpp"

namespace kestrum::admin_api {

enum class DataPlaneState : std::uint8_t { Online, Degraded, Stopped };
enum class ListenerEndpointState : std::uint8_t { Listening, Retrying, Stopped, Error };
enum class ExternalAddressStatus : std::uint8_t { NotYet, Succeeded, Failed };
enum class ExternalAddressSource : std::uint8_t { Skerrow, Upnp };
enum class Ipv6State : std::uint8_t { Available, None, NotListening, Unsupported, Unknown };
enum class Ipv6ObservedState : std::uint8_t { NotYet, Observed, Unreachable };
enum class PortReachability : std::uint8_t {
  Reachable,
  Closed,
  Timeout,
  RateLimited,
  NotChecked,
  ProbeFailed,
};
enum class UpnpMapping : std::uint8_t {
  Mapped,
  MappedBehindNat,
  NoGateway,
  RefusedConflict,
  RefusedLease,
  Refused,
  Failed,
};

} // namespace kestrum::admin_api

namespace kestrum {

template <>
struct JsonWords<admin_api::DataPlaneState> {
  static constexpr std::array<std::string_view, 3> words{"online", "degraded", "stopped"};
};
template <>
struct JsonWords<admin_api::ListenerEndpointState> {
  static constexpr std::array<std::string_view, 4> words{"listening", "retrying", "stopped",
                                                         "error"};
};
template <>
struct JsonWords<admin_api::ExternalAddressStatus> {
  static constexpr std::array<std::string_view, 3> words{"not_yet", "succeeded", "failed"};
};
template <>
struct JsonWords<admin_api::ExternalAddressSource> {
  static constexpr std::array<std::string_view, 2> words{"skerrow", "upnp"};
};
template <>
struct JsonWords<admin_api::Ipv6State> {
  static constexpr std::array<std::string_view, 5> words{"available", "none", "not_listening",
                                                         "unsupported", "unknown"};
};
template <>
struct JsonWords<admin_api::Ipv6ObservedState> {
  static constexpr std::array<std::string_view, 3> words{"not_yet", "observed", "unreachable"};
};
template <>
struct JsonWords<admin_api::PortReachability> {
  static constexpr std::array<std::string_view, 6> words{
      "reachable", "closed", "timeout", "rate_limited", "not_checked", "probe_failed"};
};
template <>
struct JsonWords<admin_api::UpnpMapping> {
  static constexpr std::array<std::string_view, 7> words{
      "mapped",        "mapped_behind_nat", "no_gateway", "refused_conflict",
      "refused_lease", "refused",           "failed"};
};
template <>
struct JsonWords<ServerNameIpv4Verdict> {
  static constexpr std::array<std::string_view, 5> words{"match", "mismatch", "private",
                                                         "unresolved", "external_unknown"};
};
template <>
struct JsonWords<ServerNameIpv6Verdict> {
  static constexpr std::array<std::string_view, 4> words{"match", "mismatch", "no_aaaa", "stale"};
};

} // namespace kestrum

namespace kestrum::admin_api {

struct ListenerEndpointStatus {
  std::string address; // the IP address alone, without the port
  std::uint16_t port = 0;
  ListenerEndpointState state = ListenerEndpointState::Stopped;
  std::optional<std::string> error_id;

  friend bool operator==(const ListenerEndpointStatus&, const ListenerEndpointStatus&) = default;
  static const JsonDocumentType<ListenerEndpointStatus>& json_type();
};

struct ListenerStatusDocument {
  std::uint64_t desired_revision = 0;
  DataPlaneState data_plane_state = DataPlaneState::Online;
  std::vector<ListenerEndpointStatus> endpoints;

  friend bool operator==(const ListenerStatusDocument&, const ListenerStatusDocument&) = default;
  static const JsonDocumentType<ListenerStatusDocument>& json_type();
};

struct ReadinessDocument {
  bool ready = false;
  std::optional<std::string> error_id;

  friend bool operator==(const ReadinessDocument&, const ReadinessDocument&) = default;
  static const JsonDocumentType<ReadinessDocument>& json_type();
};

struct LogHealthDocument {
  bool file_unhealthy = false;
  std::uint64_t file_enqueue_dropped_events = 0;
  std::uint64_t file_worker_io_failures = 0;
  bool operation_unhealthy = false;
  std::uint64_t operation_failures = 0;
  std::uint64_t wallop_registry_snapshot_failed = 0;
  std::uint64_t wallop_dispatch_degraded = 0;
  std::uint64_t wallop_dispatch_attempted = 0;
  std::uint64_t wallop_dispatch_enqueued = 0;
  std::uint64_t wallop_dispatch_stale = 0;
  std::uint64_t wallop_dispatch_full = 0;
  std::uint64_t wallop_dispatch_closed = 0;

  friend bool operator==(const LogHealthDocument&, const LogHealthDocument&) = default;
  static const JsonDocumentType<LogHealthDocument>& json_type();
};

struct ExternalAddressDocument {
  std::string service;
  std::optional<std::string> address;
  ExternalAddressStatus status = ExternalAddressStatus::NotYet;
  std::optional<ExternalAddressSource> source;
  std::optional<std::string> ipv6;
  Ipv6State ipv6_state = Ipv6State::Unknown;
  std::optional<std::string> ipv6_observed;
  Ipv6ObservedState ipv6_observed_state = Ipv6ObservedState::NotYet;
  bool ipv6_mismatch = false;

  friend bool operator==(const ExternalAddressDocument&, const ExternalAddressDocument&) = default;
  static const JsonDocumentType<ExternalAddressDocument>& json_type();
};

struct PortVerificationResult {
  std::uint16_t port = 0;
  PortReachability result = PortReachability::NotChecked;

  friend bool operator==(const PortVerificationResult&, const PortVerificationResult&) = default;
  static const JsonDocumentType<PortVerificationResult>& json_type();
};

struct PortVerificationRequest {
  std::vector<std::uint16_t> ports;

  friend bool operator==(const PortVerificationRequest&, const PortVerificationRequest&) = default;
  static const JsonDocumentType<PortVerificationRequest>& json_type();
};

struct PortVerificationResponse {
  std::string service;
  std::vector<PortVerificationResult> results;

  friend bool operator==(const PortVerificationResponse&,
                         const PortVerificationResponse&) = default;
  static const JsonDocumentType<PortVerificationResponse>& json_type();
};

struct UpnpMappingResult {
  std::uint16_t port = 0;
  UpnpMapping mapping = UpnpMapping::Failed;
  std::optional<std::string> router_address; // only with MappedBehindNat
  PortReachability reachability = PortReachability::NotChecked;

  friend bool operator==(const UpnpMappingResult&, const UpnpMappingResult&) = default;
  static const JsonDocumentType<UpnpMappingResult>& json_type();
};

struct UpnpRunResponse {
  std::vector<UpnpMappingResult> results;

  friend bool operator==(const UpnpRunResponse&, const UpnpRunResponse&) = default;
  static const JsonDocumentType<UpnpRunResponse>& json_type();
};

struct ServerNameIpv6Check {
  ServerNameIpv6Verdict verdict = ServerNameIpv6Verdict::NoAaaa;
  std::vector<std::string> resolved;
  std::optional<std::string> local;

  friend bool operator==(const ServerNameIpv6Check&, const ServerNameIpv6Check&) = default;
  static const JsonDocumentType<ServerNameIpv6Check>& json_type();
};

struct ServerNameCheckDocument {
  std::string host;
  ServerNameIpv4Verdict verdict = ServerNameIpv4Verdict::NoAddress;
  std::vector<std::string> resolved;
  std::optional<std::string> external;
  bool external_fixed = false;
  std::optional<ServerNameIpv6Check> ipv6;

  friend bool operator==(const ServerNameCheckDocument&, const ServerNameCheckDocument&) = default;
  static const JsonDocumentType<ServerNameCheckDocument>& json_type();
};

struct UpdateNoticeDocument {
  std::string current_version;
  std::optional<AvailableRelease> available;

  friend bool operator==(const UpdateNoticeDocument&, const UpdateNoticeDocument&) = default;
  static const JsonDocumentType<UpdateNoticeDocument>& json_type();
};

struct ProtocolLanguageTemplateDocument {
  std::string suggested_file_name{"template.lng"};
  std::string directory{"languages"};
  std::string template_text;

  friend bool operator==(const ProtocolLanguageTemplateDocument&,
                         const ProtocolLanguageTemplateDocument&) = default;
  static const JsonDocumentType<ProtocolLanguageTemplateDocument>& json_type();
};

} // namespace kestrum::admin_api
