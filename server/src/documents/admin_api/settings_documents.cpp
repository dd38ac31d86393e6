/*
 * Ties the settings documents' members to their JSON keys and wraps a document in an answer led by
 * its revision. Each json_type keeps its table in a function-local static, built once on first use
 * and handed out by reference afterwards. The order of a table's rows, not that of the struct's
 * members, sets the order of the written keys and the places of the array form, so moving or
 * inserting a row changes both.
 */
#include "documents/admin_api/settings_documents.hpp"

#include <ostream>

#include "json/json_words.hpp"

namespace kestrum::admin_api {

// `document` has lost its type here and must point to the type `layout` describes; the template
// overload takes both from the same D. Revision 7 with a ProtocolLanguageDocument named "de" gives
// {"revision":7,"name":"de"}.
std::string settings_document_text(std::uint64_t revision, const JsonDocumentLayout& layout,
                                   const void* document) {
  std::string out = "{\"revision\":";
  append_json_unsigned(out, revision);
  // The members go to a string of their own because the comma depends on whether there are any:
  // when write_members returns false the answer is just {"revision":7}, with no dangling comma.
  std::string members;
  if (layout.write_members(members, document)) {
    out += ',';
    out += members;
  }
  out += '}';
  return out;
}

const JsonDocumentType<LoginSettingsDocument>& LoginSettingsDocument::json_type() {
  using D = LoginSettingsDocument;
  // commonPasswordSet has two rows, one for each direction: the write-only row writes the member,
  // and the answer-key row accepts the key when reading. Without the second, Reject would refuse a
  // read answer sent back unchanged.
  static const JsonDocumentType<D> type(
      "LoginSettingsDocument", JsonUnknownKeys::Reject,
      {
          json_field<&D::allow_unregistered>("allowUnregistered"),
          json_field<&D::allow_two_byte_username>("allowTwoByteUsername"),
          json_field<&D::multi_login_enabled>("multiLoginEnabled"),
          json_field<&D::unregistered_level>("unregisteredLevel"),
          json_field<&D::common_password_enabled>("commonPasswordEnabled"),
          // Absent: no new password, as "" says, so the read answer taken back keeps it.
          json_field<&D::common_password>("commonPassword").defaulted().never_written(),
          json_field<&D::common_password_set>("commonPasswordSet").write_only(),
          // What the read answered of the stored password, taken back without effect.
          json_answer_key<D>("commonPasswordSet"),
      });
  return type;
}

// Goes through the table, where never_written keeps commonPassword out of the text;
// commonPasswordSet still appears, so a failure shows whether the flag differed.
void PrintTo(const LoginSettingsDocument& document, std::ostream* out) {
  *out << "LoginSettingsDocument " << json_to_text(document);
}

const JsonDocumentType<SearchSettingsDocument>& SearchSettingsDocument::json_type() {
  using D = SearchSettingsDocument;
  // No row is defaulted and no member is optional, so all eleven keys must come. A switch and its
  // figure are read independently: a cap of 50 beside a false switch is accepted.
  static const JsonDocumentType<D> type(
      "SearchSettingsDocument", JsonUnknownKeys::Reject,
      {
          json_field<&D::search_default_results>("searchDefaultResults"),
          json_field<&D::search_per_owner_result_cap_enabled>("searchPerOwnerResultCapEnabled"),
          json_field<&D::search_per_owner_result_cap>("searchPerOwnerResultCap"),
          json_field<&D::remote_search_enabled>("remoteSearchEnabled"),
          json_field<&D::remote_search_max_results>("remoteSearchMaxResults"),
          json_field<&D::combined_query_rate_limit_enabled>("combinedQueryRateLimitEnabled"),
          json_field<&D::combined_query_rate_limit>("combinedQueryRateLimit"),
          json_field<&D::browse_max_results_enabled>("browseMaxResultsEnabled"),
          json_field<&D::browse_max_results>("browseMaxResults"),
          json_field<&D::remote_browse_max_results_enabled>("remoteBrowseMaxResultsEnabled"),
          json_field<&D::remote_browse_max_results>("remoteBrowseMaxResults"),
      });
  return type;
}

const JsonDocumentType<ListenerEndpointDocument>& ListenerEndpointDocument::json_type() {
  using D = ListenerEndpointDocument;
  // The table adds no range of its own: `port` is bounded only by its 16 bits, 0 to 65535. Reject
  // applies inside each element of `endpoints` as well.
  static const JsonDocumentType<D> type("ListenerEndpointDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::address>("address"),
                                            json_field<&D::port>("port"),
                                        });
  return type;
}

const JsonDocumentType<ListenerSettingsDocument>& ListenerSettingsDocument::json_type() {
  using D = ListenerSettingsDocument;
  // listenIpv6 has to stay the last row, since only the end of the array form can be left off; a
  // new required key belongs before it.
  static const JsonDocumentType<D> type(
      "ListenerSettingsDocument", JsonUnknownKeys::Reject,
      {
          json_field<&D::endpoints>("endpoints"),
          json_field<&D::max_sessions, JsonUsize>("maxSessions"),
          json_field<&D::login_timeout_seconds>("loginTimeoutSeconds"),
          json_field<&D::max_connections_per_ip>("maxConnectionsPerIp"),
          json_field<&D::max_new_logins_per_minute>("maxNewLoginsPerMinute"),
          json_field<&D::reconnect_cooldown_enabled>("reconnectCooldownEnabled"),
          // Optional (absent or null: the stored switch stays), and it may be left off
          // the end of the array form too, as the last key of the logging document may.
          json_field<&D::listen_ipv6>("listenIpv6").defaulted(),
      });
  return type;
}

const JsonDocumentType<AdminAccessSettingsDocument>& AdminAccessSettingsDocument::json_type() {
  using D = AdminAccessSettingsDocument;
  // passwordConfigured and restartRequired have no member behind them. They are here because
  // AdminAccessSettingsResponse writes them, so a key added to that answer needs a row here too,
  // or the answer sent back is refused. password_enabled is optional but not defaulted: its key
  // may be absent, yet the array form needs its place.
  static const JsonDocumentType<D> type("AdminAccessSettingsDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::exposure>("exposure"),
                                            json_field<&D::password_enabled>("passwordEnabled"),
                                            json_field<&D::username>("username").defaulted(),
                                            json_field<&D::password>("password")
                                                .defaulted()
                                                .never_written(),
                                            // The read answer's own keys, taken back
                                            // without effect.
                                            json_answer_key<D>("passwordConfigured"),
                                            json_answer_key<D>("restartRequired"),
                                        });
  return type;
}

// Only the password is held back; the exposure and the user name are printed.
void PrintTo(const AdminAccessSettingsDocument& document, std::ostream* out) {
  *out << "AdminAccessSettingsDocument " << json_to_text(document);
}

const JsonDocumentType<AdminAccessSettingsResponse>& AdminAccessSettingsResponse::json_type() {
  using D = AdminAccessSettingsResponse;
  // No row carries the user name or a password, so the answer cannot show either.
  static const JsonDocumentType<D> type(
      "AdminAccessSettingsResponse", JsonUnknownKeys::Reject,
      {
          json_field<&D::exposure>("exposure"),
          json_field<&D::password_configured>("passwordConfigured"),
          json_field<&D::restart_required>("restartRequired"),
      });
  return type;
}

const JsonDocumentType<UpdateCheckSettingsDocument>& UpdateCheckSettingsDocument::json_type() {
  using D = UpdateCheckSettingsDocument;
  // One key serves two members: reading sets default_endpoint_given, writing takes
  // default_endpoint. A document read with "defaultEndpoint":"x" therefore has the flag set, but
  // "x" itself is not kept and is not written back.
  static const JsonDocumentType<D> type(
      "UpdateCheckSettingsDocument", JsonUnknownKeys::Reject,
      {
          json_field<&D::enabled>("enabled"),
          json_field<&D::endpoint>("endpoint"),
          // Any value, never used: the answer's built-in endpoint may come back.
          json_retired<&D::default_endpoint_given>("defaultEndpoint"),
          json_field<&D::default_endpoint>("defaultEndpoint").write_only(),
      });
  return type;
}

const JsonDocumentType<ProtocolLanguageDocument>& ProtocolLanguageDocument::json_type() {
  using D = ProtocolLanguageDocument;
  // The one table here that skips unknown keys: {"name":"de","revision":7} is read, while the
  // others refuse `revision`.
  static const JsonDocumentType<D> type("ProtocolLanguageDocument", JsonUnknownKeys::Skip,
                                        {json_field<&D::name>("name")});
  return type;
}

const JsonDocumentType<UpdateLinkRuntimeSettingsRequest>&
UpdateLinkRuntimeSettingsRequest::json_type() {
  using D = UpdateLinkRuntimeSettingsRequest;
  // sync_blocks and max_direct_links are none when absent or null, which keeps "not sent" apart
  // from a sent false or 0. Neither is defaulted, so the array form needs all six places.
  static const JsonDocumentType<D> type(
      "UpdateLinkRuntimeSettingsRequest", JsonUnknownKeys::Reject,
      {
          json_field<&D::hub_mode>("hubMode"),
          json_field<&D::sync_bans>("syncBans"),
          json_field<&D::sync_registered>("syncRegistered"),
          json_field<&D::accept_remote_users>("acceptRemoteUsers"),
          json_field<&D::sync_blocks>("syncBlocks"),
          json_field<&D::max_direct_links>("maxDirectLinks"),
      });
  return type;
}

} // namespace kestrum::admin_api
