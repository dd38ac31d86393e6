/*
 * Ties the members of the status structs to their JSON keys, one layout per struct. Each
 * json_type() builds its layout in a function-local static on the first call and returns a
 * reference to that same object from then on, so a struct that holds another does not depend on
 * the order in which source files are initialised. The member's type settles the form of the
 * value: an optional may be null, an enumeration goes by its JsonWords, a vector is an array.
 * Fields are listed in the order of the written keys, so moving a line changes the output.
 */
#include "documents/admin_api/status_documents.hpp"

namespace kestrum::admin_api {

// Only written by the server; should anything read them back, they are strict.

const JsonDocumentType<ListenerEndpointStatus>& ListenerEndpointStatus::json_type() {
  using D = ListenerEndpointStatus;
  // The key is a separate string from the member name, so renaming error_id in C++ leaves
  // "errorId" as clients know it.
  static const JsonDocumentType<D> type("ListenerEndpointStatus", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::address>("address"),
                                            json_field<&D::port>("port"),
                                            json_field<&D::state>("state"),
                                            json_field<&D::error_id>("errorId"),
                                        });
  return type;
}

const JsonDocumentType<ListenerStatusDocument>& ListenerStatusDocument::json_type() {
  using D = ListenerStatusDocument;
  // endpoints holds ListenerEndpointStatus values, each laid out by the type above; with no
  // endpoints the key is still there, with an empty array.
  static const JsonDocumentType<D> type("ListenerStatusDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::desired_revision>("desiredRevision"),
                                            json_field<&D::data_plane_state>("dataPlaneState"),
                                            json_field<&D::endpoints>("endpoints"),
                                        });
  return type;
}

const JsonDocumentType<ReadinessDocument>& ReadinessDocument::json_type() {
  using D = ReadinessDocument;
  // The key here is "error_id", while an endpoint of the listener status spells it "errorId"; the
  // two are not interchangeable for a client.
  static const JsonDocumentType<D> type("ReadinessDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::ready>("ready"),
                                            json_field<&D::error_id>("error_id"),
                                        });
  return type;
}

const JsonDocumentType<LogHealthDocument>& LogHealthDocument::json_type() {
  using D = LogHealthDocument;
  // Keys equal the member names throughout. Only the two _unhealthy members are bool;
  // wallop_registry_snapshot_failed and wallop_dispatch_degraded read like flags but are 64-bit
  // counts, so a client has to compare them with 0.
  static const JsonDocumentType<D> type(
      "LogHealthDocument", JsonUnknownKeys::Reject,
      {
          json_field<&D::file_unhealthy>("file_unhealthy"),
          json_field<&D::file_enqueue_dropped_events>("file_enqueue_dropped_events"),
          json_field<&D::file_worker_io_failures>("file_worker_io_failures"),
          json_field<&D::operation_unhealthy>("operation_unhealthy"),
          json_field<&D::operation_failures>("operation_failures"),
          json_field<&D::wallop_registry_snapshot_failed>("wallop_registry_snapshot_failed"),
          json_field<&D::wallop_dispatch_degraded>("wallop_dispatch_degraded"),
          json_field<&D::wallop_dispatch_attempted>("wallop_dispatch_attempted"),
          json_field<&D::wallop_dispatch_enqueued>("wallop_dispatch_enqueued"),
          json_field<&D::wallop_dispatch_stale>("wallop_dispatch_stale"),
          json_field<&D::wallop_dispatch_full>("wallop_dispatch_full"),
          json_field<&D::wallop_dispatch_closed>("wallop_dispatch_closed"),
      });
  return type;
}

const JsonDocumentType<ExternalAddressDocument>& ExternalAddressDocument::json_type() {
  using D = ExternalAddressDocument;
  // A document nobody has filled yet has address, source, ipv6 and ipv6Observed null, status and
  // ipv6ObservedState "not_yet", ipv6State "unknown" and ipv6Mismatch false. The ipv6 and
  // ipv6Observed values each have a state of their own, which tells why a null is null.
  static const JsonDocumentType<D> type(
      "ExternalAddressDocument", JsonUnknownKeys::Reject,
      {
          json_field<&D::service>("service"),
          json_field<&D::address>("address"),
          json_field<&D::status>("status"),
          json_field<&D::source>("source"),
          json_field<&D::ipv6>("ipv6"),
          json_field<&D::ipv6_state>("ipv6State"),
          json_field<&D::ipv6_observed>("ipv6Observed"),
          json_field<&D::ipv6_observed_state>("ipv6ObservedState"),
          json_field<&D::ipv6_mismatch>("ipv6Mismatch"),
      });
  return type;
}

const JsonDocumentType<PortVerificationResult>& PortVerificationResult::json_type() {
  using D = PortVerificationResult;
  // The words stand in the order of the enumerators: PortReachability::RateLimited has the value
  // 3, and the word at index 3 is "rate_limited". A new enumerator needs its word at the same
  // place.
  static const JsonDocumentType<D> type("PortVerificationResult", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::port>("port"),
                                            json_field<&D::result>("result"),
                                        });
  return type;
}

const JsonDocumentType<PortVerificationRequest>& PortVerificationRequest::json_type() {
  using D = PortVerificationRequest;
  // defaulted() lets {} read as an empty list of ports. A misspelt key such as "port" is refused
  // under Reject instead of passing for an empty request.
  static const JsonDocumentType<D> type("PortVerificationRequest", JsonUnknownKeys::Reject,
                                        {json_field<&D::ports>("ports").defaulted()});
  return type;
}

const JsonDocumentType<PortVerificationResponse>& PortVerificationResponse::json_type() {
  using D = PortVerificationResponse;
  // results carries the port in each element, so a client can match an answer to its port without
  // relying on position.
  static const JsonDocumentType<D> type("PortVerificationResponse", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::service>("service"),
                                            json_field<&D::results>("results"),
                                        });
  return type;
}

const JsonDocumentType<UpnpMappingResult>& UpnpMappingResult::json_type() {
  using D = UpnpMappingResult;
  // Nothing in the layout ties routerAddress to the mapping; whoever fills the struct keeps it
  // null except with MappedBehindNat. reachability is a separate finding and starts as
  // "not_checked".
  static const JsonDocumentType<D> type("UpnpMappingResult", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::port>("port"),
                                            json_field<&D::mapping>("mapping"),
                                            json_field<&D::router_address>("routerAddress"),
                                            json_field<&D::reachability>("reachability"),
                                        });
  return type;
}

const JsonDocumentType<UpnpRunResponse>& UpnpRunResponse::json_type() {
  using D = UpnpRunResponse;
  // The list sits under a key instead of being the whole answer, which leaves room for further
  // keys beside it.
  static const JsonDocumentType<D> type("UpnpRunResponse", JsonUnknownKeys::Reject,
                                        {json_field<&D::results>("results")});
  return type;
}

const JsonDocumentType<ServerNameIpv6Check>& ServerNameIpv6Check::json_type() {
  using D = ServerNameIpv6Check;
  // Its verdict is a ServerNameIpv6Verdict, whose words differ from the IPv4 ones: "no_aaaa" and
  // "stale" exist only here.
  static const JsonDocumentType<D> type("ServerNameIpv6Check", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::verdict>("verdict"),
                                            json_field<&D::resolved>("resolved"),
                                            json_field<&D::local>("local"),
                                        });
  return type;
}

const JsonDocumentType<ServerNameCheckDocument>& ServerNameCheckDocument::json_type() {
  using D = ServerNameCheckDocument;
  // The top-level verdict, resolved and external belong to IPv4. ipv6 is null as a whole or a
  // complete object with its own verdict, so a client must test it before looking inside.
  static const JsonDocumentType<D> type("ServerNameCheckDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::host>("host"),
                                            json_field<&D::verdict>("verdict"),
                                            json_field<&D::resolved>("resolved"),
                                            json_field<&D::external>("external"),
                                            json_field<&D::external_fixed>("externalFixed"),
                                            json_field<&D::ipv6>("ipv6"),
                                        });
  return type;
}

const JsonDocumentType<UpdateNoticeDocument>& UpdateNoticeDocument::json_type() {
  using D = UpdateNoticeDocument;
  // Reject covers the two keys of this object; the release inside available follows
  // AvailableRelease's own layout, which skips unknown keys.
  static const JsonDocumentType<D> type("UpdateNoticeDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::current_version>("currentVersion"),
                                            json_field<&D::available>("available"),
                                        });
  return type;
}

const JsonDocumentType<ProtocolLanguageTemplateDocument>&
ProtocolLanguageTemplateDocument::json_type() {
  using D = ProtocolLanguageTemplateDocument;
  // The member is called template_text because template is a C++ keyword; the key has no such
  // limit. The file name and directory start as "template.lng" and "languages", while the text
  // starts empty.
  static const JsonDocumentType<D> type(
      "ProtocolLanguageTemplateDocument", JsonUnknownKeys::Reject,
      {
          json_field<&D::suggested_file_name>("suggestedFileName"),
          json_field<&D::directory>("directory"),
          json_field<&D::template_text>("template"),
      });
  return type;
}

} // namespace kestrum::admin_api
