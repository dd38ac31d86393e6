/*
 * Declares the JSON field tables for linked servers and guild peers: what the routes accept and
 * what they answer. Each table is built on the first call of its json_type and shared by reference
 * afterwards. Field order carries meaning, since it is the position in the sequence form on
 * reading and the key order on writing. Fields that hold a secret are marked so that their content
 * never reaches the output, and the printing functions rely on that mark by going through the same
 * tables.
 */
#include "documents/admin_api/link_documents.hpp"

#include <ostream>

namespace kestrum::admin_api {

// The defaults are the initial values of the struct's members, so changing `reconnect_seconds =
// 60` there changes what an absent "reconnectSeconds" means to clients. "lanOverrideIp" is the
// last field without a default, at position 6 counting from 0, so a sequence needs at least seven
// elements; the six after it may be left off.
const JsonDocumentType<CreateLinkedServerRequest>& CreateLinkedServerRequest::json_type() {
  using D = CreateLinkedServerRequest;
  static const JsonDocumentType<D> type(
      "CreateLinkedServerRequest", JsonUnknownKeys::Reject,
      {
          json_field<&D::hostname>("hostname"),
          json_field<&D::port>("port"),
          json_field<&D::enabled>("enabled"),
          json_field<&D::password>("password").never_written(),
          json_field<&D::remote_password>("remotePassword").never_written(),
          json_field<&D::authentication>("authentication").defaulted(),
          json_field<&D::lan_override_ip>("lanOverrideIp"),
          json_field<&D::compression_mode>("compressionMode").defaulted(),
          json_field<&D::auto_reconnect>("autoReconnect").defaulted(),
          json_field<&D::reconnect_seconds>("reconnectSeconds").defaulted(),
          json_field<&D::redirect_target>("redirectTarget").defaulted(),
          json_field<&D::comment>("comment").defaulted(),
          json_field<&D::tls_fingerprint>("tlsFingerprint").defaulted(),
      });
  return type;
}

// GoogleTest finds this overload through the argument's type and uses it in failure messages.
// Going through the JSON text keeps both passwords out of test logs, where a member-by-member dump
// would expose them. Two requests that differ only in a password therefore print the same text
// although they compare unequal.
void PrintTo(const CreateLinkedServerRequest& document, std::ostream* out) {
  *out << "CreateLinkedServerRequest " << json_to_text(document);
}

// Two kinds of absence meet here. An absent "password", "remotePassword", "authentication" or
// "redirectTarget" is none, which means no change, while an absent "reconnectSeconds" becomes 60
// and "autoReconnect" becomes true, so a client that wants to keep other values must send them. In
// the sequence form, eight elements fill positions 0 to 7, positions 8 and 9 take their defaults,
// and reading fails at position 10 because "redirectTarget" has none.
const JsonDocumentType<UpdateLinkedServerRequest>& UpdateLinkedServerRequest::json_type() {
  using D = UpdateLinkedServerRequest;
  static const JsonDocumentType<D> type(
      "UpdateLinkedServerRequest", JsonUnknownKeys::Reject,
      {
          json_field<&D::hostname>("hostname"),
          json_field<&D::port>("port"),
          json_field<&D::enabled>("enabled"),
          json_field<&D::password>("password").never_written(),
          json_field<&D::remote_password>("remotePassword").never_written(),
          json_field<&D::authentication>("authentication"),
          json_field<&D::lan_override_ip>("lanOverrideIp"),
          json_field<&D::compression_mode>("compressionMode").defaulted(),
          json_field<&D::auto_reconnect>("autoReconnect").defaulted(),
          json_field<&D::reconnect_seconds>("reconnectSeconds").defaulted(),
          json_field<&D::redirect_target>("redirectTarget"),
          json_field<&D::comment>("comment").defaulted(),
          json_field<&D::tls_fingerprint>("tlsFingerprint").defaulted(),
      });
  return type;
}

// Prints null for a password that was given as well as for one that was not, so the output cannot
// tell whether an update changes it.
void PrintTo(const UpdateLinkedServerRequest& document, std::ostream* out) {
  *out << "UpdateLinkedServerRequest " << json_to_text(document);
}

// Both keys are required; the initial port 0 in the struct is never used in place of an absent
// "port".
const JsonDocumentType<DeleteLinkedServerRequest>& DeleteLinkedServerRequest::json_type() {
  using D = DeleteLinkedServerRequest;
  static const JsonDocumentType<D> type("DeleteLinkedServerRequest", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::hostname>("hostname"),
                                            json_field<&D::port>("port"),
                                        });
  return type;
}

// Has the same shape as the delete body but stays a type of its own, so the two can change apart
// and each table carries its own name.
const JsonDocumentType<ConnectLinkedServerRequest>& ConnectLinkedServerRequest::json_type() {
  using D = ConnectLinkedServerRequest;
  static const JsonDocumentType<D> type("ConnectLinkedServerRequest", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::hostname>("hostname"),
                                            json_field<&D::port>("port"),
                                        });
  return type;
}

// Both keys are required, so an empty port list has to be sent as an empty array.
const JsonDocumentType<RedirectSettingsDocument>& RedirectSettingsDocument::json_type() {
  using D = RedirectSettingsDocument;
  static const JsonDocumentType<D> type("RedirectSettingsDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::redirect_enabled>("redirectEnabled"),
                                            json_field<&D::redirect_ports>("redirectPorts"),
                                        });
  return type;
}

// "autoReconnect" has no default mark, so the member's initial false never stands in for an absent
// key. "comment" is the only field that may be left off the sequence form, which makes six
// elements the least accepted. An absent "key" and a null one both read as none.
const JsonDocumentType<GuildPeerRequest>& GuildPeerRequest::json_type() {
  using D = GuildPeerRequest;
  static const JsonDocumentType<D> type("GuildPeerRequest", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::hostname>("hostname"),
                                            json_field<&D::port>("port"),
                                            json_field<&D::connect_host>("connectHost"),
                                            json_field<&D::enabled>("enabled"),
                                            json_field<&D::key>("key").never_written(),
                                            json_field<&D::auto_reconnect>("autoReconnect"),
                                            json_field<&D::comment>("comment").defaulted(),
                                        });
  return type;
}

// Uses the JSON text for the same reason as the link bodies: `key` comes out as null whether or
// not one was given.
void PrintTo(const GuildPeerRequest& document, std::ostream* out) {
  *out << "GuildPeerRequest " << json_to_text(document);
}

const JsonDocumentType<HostnameRequest>& HostnameRequest::json_type() {
  using D = HostnameRequest;
  static const JsonDocumentType<D> type("HostnameRequest", JsonUnknownKeys::Reject,
                                        {json_field<&D::hostname>("hostname")});
  return type;
}

// The answers are only written; should anything read them back, they are strict.

const JsonDocumentType<LinkedServerChangeResponse>& LinkedServerChangeResponse::json_type() {
  using D = LinkedServerChangeResponse;
  // "enabled" is an optional so that a delete can answer null. The key is still written then, and
  // clients can count on all five being there.
  static const JsonDocumentType<D> type("LinkedServerChangeResponse", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::hostname>("hostname"),
                                            json_field<&D::port>("port"),
                                            json_field<&D::enabled>("enabled"),
                                            json_field<&D::has_password>("hasPassword"),
                                            json_field<&D::restart_required>("restartRequired"),
                                        });
  return type;
}

const JsonDocumentType<GuildPeerLastClose>& GuildPeerLastClose::json_type() {
  using D = GuildPeerLastClose;
  // The keys stand in byte order, and a new one has to be put in its sorted place, not at the end.
  static const JsonDocumentType<D> type("GuildPeerLastClose", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::at>("at"),
                                            json_field<&D::by>("by"),
                                            json_field<&D::description>("description"),
                                            json_field<&D::reason>("reason"),
                                        });
  return type;
}

// Byte order decides close pairs too: "connectedSeconds" precedes "connectedSince" because e sorts
// before i. Optional members that are none are written as null, so a peer that is not connected
// still shows every key, with an empty array for "capabilities".
const JsonDocumentType<GuildPeerStatus>& GuildPeerStatus::json_type() {
  using D = GuildPeerStatus;
  static const JsonDocumentType<D> type("GuildPeerStatus", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::capabilities>("capabilities"),
                                            json_field<&D::connected_seconds>("connectedSeconds"),
                                            json_field<&D::connected_since>("connectedSince"),
                                            json_field<&D::direction>("direction"),
                                            json_field<&D::files>("files"),
                                            json_field<&D::last_close>("lastClose"),
                                            json_field<&D::last_error>("lastError"),
                                            json_field<&D::next_retry_at>("nextRetryAt"),
                                            json_field<&D::state>("state"),
                                            json_field<&D::users>("users"),
                                        });
  return type;
}

// A row tells only whether a key is stored, through "hasKey", and has no field for the key itself.
// "status" nests the live status object, or null when there is none. The byte order holds here as
// well: "comment" comes before "connectHost", and "hasKey" before "hostname".
const JsonDocumentType<GuildPeerEntryDocument>& GuildPeerEntryDocument::json_type() {
  using D = GuildPeerEntryDocument;
  static const JsonDocumentType<D> type(
      "GuildPeerEntryDocument", JsonUnknownKeys::Reject,
      {
          json_field<&D::auto_reconnect>("autoReconnect"),
          json_field<&D::comment>("comment"),
          json_field<&D::connect_host>("connectHost"),
          json_field<&D::enabled>("enabled"),
          json_field<&D::has_key>("hasKey"),
          json_field<&D::hostname>("hostname"),
          json_field<&D::port>("port"),
          json_field<&D::remote_abbreviation>("remoteAbbreviation"),
          json_field<&D::status>("status"),
      });
  return type;
}

} // namespace kestrum::admin_api
