#pragma once

// The settings documents of the administration API: the body a settings PUT sends and
// the answer of its GET and successful PUT, one C++ type per document name.
//
// Reading (request_body.hpp): the keys below in this order; all required unless marked
//   optional   absent and null give none; the sequence form still needs the place
//   opt-end    optional that may also be left off the end of the sequence form
//   default    absent takes the value shown; null is refused like any wrong type
// Unknown keys are refused unless the document says "lenient" (skipped with any
// value). `revision` is no key of any of them: a strict document refuses it, the
// revision travels in If-Match. Every other key a page's read answers is one its change
// takes, so that the read answer, without `revision`, can be sent back as it is: a key
// the change cannot set (a flag that a password is stored, a figure) is read with any
// value and dropped, and a secret the answer only flags is kept when its key is absent.
//
// Writing (settings_document_text): {"revision":N, then the keys in this order}, every
// key present, none as null. Keys marked "written only" are not read, keys marked
// "read only" are not written. A password is never written and never printed.
//
//   LoginSettingsDocument     allowUnregistered bool, allowTwoByteUsername bool,
//                             multiLoginEnabled bool, unregisteredLevel "user"|"leech",
//                             commonPasswordEnabled bool, commonPassword string default
//                             "" (read only; "" and absent: no new password),
//                             commonPasswordSet bool (written: a common password is
//                             kept, on or off; read: any value, without effect)
//   SearchSettingsDocument    searchDefaultResults u32, searchPerOwnerResultCapEnabled,
//                             searchPerOwnerResultCap u32, remoteSearchEnabled,
//                             remoteSearchMaxResults u32, combinedQueryRateLimitEnabled,
//                             combinedQueryRateLimit u32, browseMaxResultsEnabled,
//                             browseMaxResults u32, remoteBrowseMaxResultsEnabled,
//                             remoteBrowseMaxResults u32 (the others bool)
//   ListenerSettingsDocument  endpoints [ListenerEndpointDocument {address string,
//                             port u16}], maxSessions u64 (errors name it "usize"),
//                             loginTimeoutSeconds u64, maxConnectionsPerIp u16,
//                             maxNewLoginsPerMinute u16, reconnectCooldownEnabled bool,
//                             listenIpv6 bool opt-end (the handler fills it for writing)
//   AdminAccessSettingsDocument  exposure "loopback"|"lan"|"external", passwordEnabled
//                             bool optional (none: the stored requirement stays),
//                             username string default "", password string default "",
//                             passwordConfigured and restartRequired any (without
//                             effect); only read: its answer is
//                             AdminAccessSettingsResponse (exposure,
//                             passwordConfigured, restartRequired; no revision)
//   UpdateCheckSettingsDocument  enabled bool, endpoint string, defaultEndpoint any
//                             opt-end (read only: whether a value other than null came;
//                             written: the built-in endpoint)
//   ProtocolLanguageDocument  name string (lenient; "" when none is chosen)
//   UpdateLinkRuntimeSettingsRequest  hubMode, syncBans, syncRegistered,
//                             acceptRemoteUsers bool, syncBlocks bool optional,
//                             maxDirectLinks u32 optional; written without revision
//                             (json_to_text), the handler filling both optionals
//
// The documents of the limits and of the channels and block lists are in
// limit_documents.hpp and channel_documents.hpp; those of the pages whose keys are rows
// of the settings keys (the start-up page, MsgServ, UPnP, the extended report, the
// private-message limit, bans, the transfer-request limit, share limits, minimum share)
// in settings_key_documents.hpp. Pure; each type is immutable data.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "documents/admin_api/admin_api_words.hpp"
#include "documents/admin_api/secret_text.hpp"
#include "documents/open_nap_settings.hpp"
#include "json/json_document.hpp"

namespace kestrum::admin_api {

// {"revision":N,<the members `layout` writes of `document`>}: the answer of a settings
// route.
[[nodiscard]] std::string settings_document_text(std::uint64_t revision,
                                                 const JsonDocumentLayout& layout,
                                                 const void* document);
template <JsonDocumentTyped D>
[[nodiscard]] std::string settings_document_text(std::uint64_t revision, const D& document) {
  return settings_document_text(revision, D::json_type(), &document);
}

struct LoginSettingsDocument {
  bool allow_unregistered = false;
  bool allow_two_byte_username = false;
  bool multi_login_enabled = false;
  UnregisteredLoginLevel unregistered_level = UnregisteredLoginLevel::User;
  bool common_password_enabled = false;
  SecretText common_password;
  bool common_password_set = false;

  friend bool operator==(const LoginSettingsDocument&, const LoginSettingsDocument&) = default;
  // Names the document without its password.
  friend void PrintTo(const LoginSettingsDocument& document, std::ostream* out);
  static const JsonDocumentType<LoginSettingsDocument>& json_type();
};

struct SearchSettingsDocument {
  std::uint32_t search_default_results = 0;
  bool search_per_owner_result_cap_enabled = false;
  std::uint32_t search_per_owner_result_cap = 0;
  bool remote_search_enabled = false;
  std::uint32_t remote_search_max_results = 0;
  bool combined_query_rate_limit_enabled = false;
  std::uint32_t combined_query_rate_limit = 0;
  bool browse_max_results_enabled = false;
  std::uint32_t browse_max_results = 0;
  bool remote_browse_max_results_enabled = false;
  std::uint32_t remote_browse_max_results = 0;

  friend bool operator==(const SearchSettingsDocument&, const SearchSettingsDocument&) = default;
  static const JsonDocumentType<SearchSettingsDocument>& json_type();
};

struct ListenerEndpointDocument {
  std::string address;
  std::uint16_t port = 0;

  friend bool operator==(const ListenerEndpointDocument&,
                         const ListenerEndpointDocument&) = default;
  static const JsonDocumentType<ListenerEndpointDocument>& json_type();
};

struct ListenerSettingsDocument {
  std::vector<ListenerEndpointDocument> endpoints;
  std::uint64_t max_sessions = 0;
  std::uint64_t login_timeout_seconds = 0;
  std::uint16_t max_connections_per_ip = 0;
  std::uint16_t max_new_logins_per_minute = 0;
  bool reconnect_cooldown_enabled = false;
  std::optional<bool> listen_ipv6;

  friend bool operator==(const ListenerSettingsDocument&,
                         const ListenerSettingsDocument&) = default;
  static const JsonDocumentType<ListenerSettingsDocument>& json_type();
};

struct AdminAccessSettingsDocument {
  AdminExposure exposure = AdminExposure::Loopback;
  std::optional<bool> password_enabled; // none: the stored requirement stays
  std::string username;
  SecretText password;

  friend bool operator==(const AdminAccessSettingsDocument&,
                         const AdminAccessSettingsDocument&) = default;
  // Names the document without its password.
  friend void PrintTo(const AdminAccessSettingsDocument& document, std::ostream* out);
  static const JsonDocumentType<AdminAccessSettingsDocument>& json_type();
};

// The answer of the administration access route (no revision): the stored exposure,
// whether the stored policy has a password, and whether either differs from what the
// running listener uses.
struct AdminAccessSettingsResponse {
  AdminExposure exposure = AdminExposure::Loopback;
  bool password_configured = false;
  bool restart_required = false;

  friend bool operator==(const AdminAccessSettingsResponse&,
                         const AdminAccessSettingsResponse&) = default;
  static const JsonDocumentType<AdminAccessSettingsResponse>& json_type();
};

struct UpdateCheckSettingsDocument {
  bool enabled = false;
  std::string endpoint;
  bool default_endpoint_given = false;                  // read only
  std::string default_endpoint; // written only: there is no built-in endpoint, so ""

  friend bool operator==(const UpdateCheckSettingsDocument&,
                         const UpdateCheckSettingsDocument&) = default;
  static const JsonDocumentType<UpdateCheckSettingsDocument>& json_type();
};

struct ProtocolLanguageDocument {
  std::string name;

  friend bool operator==(const ProtocolLanguageDocument&,
                         const ProtocolLanguageDocument&) = default;
  static const JsonDocumentType<ProtocolLanguageDocument>& json_type();
};

struct UpdateLinkRuntimeSettingsRequest {
  bool hub_mode = false;
  bool sync_bans = false;
  bool sync_registered = false;
  bool accept_remote_users = false;
  std::optional<bool> sync_blocks;
  std::optional<std::uint32_t> max_direct_links;

  friend bool operator==(const UpdateLinkRuntimeSettingsRequest&,
                         const UpdateLinkRuntimeSettingsRequest&) = default;
  static const JsonDocumentType<UpdateLinkRuntimeSettingsRequest>& json_type();
};

} // namespace kestrum::admin_api
