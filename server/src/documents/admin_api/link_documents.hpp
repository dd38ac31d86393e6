#pragma once

// The documents of the linked-server and guild peer routes: the request bodies they
// read and the answers and list rows they write.
//
// Requests (request_body.hpp), keys in this order, unknown keys refused; "optional"
// reads absent and null as none, "default" takes the value shown when absent and
// refuses null (for a word: 400 "expected value"); both kinds may be left off the end
// of the sequence form only when they have a default:
//   CreateLinkedServerRequest  hostname, port u16, enabled, password (secret);
//                              remotePassword (secret) optional; authentication
//                              default "resolve"; lanOverrideIp optional;
//                              compressionMode default "auto"; autoReconnect default
//                              true; reconnectSeconds u64 default 60; redirectTarget
//                              default true; comment default ""; tlsFingerprint
//                              optional, may be left off the sequence form
//   UpdateLinkedServerRequest  the same thirteen keys; password, remotePassword,
//                              authentication and redirectTarget optional without a
//                              default (none is no change of the stored value), the
//                              others as in the create body. A sequence of 7 to 10
//                              elements is therefore short at position 10.
//   DeleteLinkedServerRequest, ConnectLinkedServerRequest  hostname, port u16
//   RedirectSettingsDocument   redirectEnabled bool, redirectPorts [u16] (order and
//                              repeats kept)
//   GuildPeerRequest           hostname, port u16, connectHost optional, enabled,
//                              key (secret) optional, autoReconnect (required, unlike
//                              the link body's), comment default ""
//   HostnameRequest            hostname
// Secrets are SecretText: never written, never printed; each type holding one prints
// as its JSON text, in which they are null.
//
// Answers, written compactly, every key present, none as null:
//   LinkedServerChangeResponse  hostname, port, enabled (null after a delete),
//                               hasPassword (false after a delete), restartRequired
//   GuildPeerEntryDocument      one row of the guild peer list; GuildPeerStatus its
//                               live status, GuildPeerLastClose how its last session
//                               ended. The list route builds them as generic objects,
//                               so their keys are declared, and written, in byte order.
// Pure; each type is plain data.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/admin_api/admin_api_words.hpp"
#include "documents/admin_api/event_words.hpp"
#include "documents/admin_api/secret_text.hpp"
#include "json/json_document.hpp"
#include "json/json_words.hpp"

namespace kestrum::admin_api {

// The state of a guild peer as the guild service reports it; StateUnavailable when the
// guild state could not be read at all; Stalled while a live session's peer answers
// nothing past its ping deadline.
enum class GuildPeerState : std::uint8_t {
  Disabled,
  Waiting,
  Idle,
  Connecting,
  Connected,
  StateUnavailable,
  Stalled,
};

// What a live guild session offers.
enum class GuildCapability : std::uint8_t { Chat, Im, Browse, Search, Xfer };

} // namespace kestrum::admin_api

namespace kestrum {

template <>
struct JsonWords<admin_api::GuildPeerState> {
  static constexpr std::array<std::string_view, 7> words{
      "disabled", "waiting", "idle", "connecting", "connected", "state-unavailable", "stalled"};
};
template <>
struct JsonWords<admin_api::GuildCapability> {
  static constexpr std::array<std::string_view, 5> words{"chat", "im", "browse", "search", "xfer"};
};

} // namespace kestrum

namespace kestrum::admin_api {

struct CreateLinkedServerRequest {
  std::string hostname;
  std::uint16_t port = 0;
  bool enabled = false;
  SecretText password;
  std::optional<SecretText> remote_password;
  LinkAuthMode authentication = LinkAuthMode::Resolve;
  std::optional<std::string> lan_override_ip;
  LinkCompressionMode compression_mode = LinkCompressionMode::Auto;
  bool auto_reconnect = true;
  std::uint64_t reconnect_seconds = 60;
  bool redirect_target = true;
  std::string comment;
  std::optional<std::string> tls_fingerprint;

  friend bool operator==(const CreateLinkedServerRequest&,
                         const CreateLinkedServerRequest&) = default;
  friend void PrintTo(const CreateLinkedServerRequest& document, std::ostream* out);
  static const JsonDocumentType<CreateLinkedServerRequest>& json_type();
};

struct UpdateLinkedServerRequest {
  std::string hostname;
  std::uint16_t port = 0;
  bool enabled = false;
  std::optional<SecretText> password;
  std::optional<SecretText> remote_password;
  std::optional<LinkAuthMode> authentication;
  std::optional<std::string> lan_override_ip;
  LinkCompressionMode compression_mode = LinkCompressionMode::Auto;
  bool auto_reconnect = true;
  std::uint64_t reconnect_seconds = 60;
  std::optional<bool> redirect_target;
  std::string comment;
  std::optional<std::string> tls_fingerprint;

  friend bool operator==(const UpdateLinkedServerRequest&,
                         const UpdateLinkedServerRequest&) = default;
  friend void PrintTo(const UpdateLinkedServerRequest& document, std::ostream* out);
  static const JsonDocumentType<UpdateLinkedServerRequest>& json_type();
};

struct DeleteLinkedServerRequest {
  std::string hostname;
  std::uint16_t port = 0;

  friend bool operator==(const DeleteLinkedServerRequest&,
                         const DeleteLinkedServerRequest&) = default;
  static const JsonDocumentType<DeleteLinkedServerRequest>& json_type();
};

struct ConnectLinkedServerRequest {
  std::string hostname;
  std::uint16_t port = 0;

  friend bool operator==(const ConnectLinkedServerRequest&,
                         const ConnectLinkedServerRequest&) = default;
  static const JsonDocumentType<ConnectLinkedServerRequest>& json_type();
};

struct RedirectSettingsDocument {
  bool redirect_enabled = false;
  std::vector<std::uint16_t> redirect_ports;

  friend bool operator==(const RedirectSettingsDocument&,
                         const RedirectSettingsDocument&) = default;
  static const JsonDocumentType<RedirectSettingsDocument>& json_type();
};

struct GuildPeerRequest {
  std::string hostname;
  std::uint16_t port = 0;
  std::optional<std::string> connect_host;
  bool enabled = false;
  std::optional<SecretText> key;
  bool auto_reconnect = false;
  std::string comment;

  friend bool operator==(const GuildPeerRequest&, const GuildPeerRequest&) = default;
  friend void PrintTo(const GuildPeerRequest& document, std::ostream* out);
  static const JsonDocumentType<GuildPeerRequest>& json_type();
};

struct HostnameRequest {
  std::string hostname;

  friend bool operator==(const HostnameRequest&, const HostnameRequest&) = default;
  static const JsonDocumentType<HostnameRequest>& json_type();
};

struct LinkedServerChangeResponse {
  std::string hostname;
  std::uint16_t port = 0;
  std::optional<bool> enabled;
  bool has_password = false;
  bool restart_required = false;

  friend bool operator==(const LinkedServerChangeResponse&,
                         const LinkedServerChangeResponse&) = default;
  static const JsonDocumentType<LinkedServerChangeResponse>& json_type();
};

// `reason` and `by` are the guild service's close numbering and words; `at` is on the
// guild service's clock.
struct GuildPeerLastClose {
  std::uint64_t at = 0;
  std::string by;
  std::string description;
  std::uint8_t reason = 0;

  friend bool operator==(const GuildPeerLastClose&, const GuildPeerLastClose&) = default;
  static const JsonDocumentType<GuildPeerLastClose>& json_type();
};

// Connected: direction, connectedSince, connectedSeconds and capabilities set; any other
// state: all four none or empty.
struct GuildPeerStatus {
  std::vector<GuildCapability> capabilities;
  std::optional<std::uint64_t> connected_seconds;
  std::optional<std::uint64_t> connected_since;
  std::optional<LinkDirection> direction;
  std::optional<std::uint64_t> files;
  std::optional<GuildPeerLastClose> last_close;
  std::optional<std::string> last_error;
  std::optional<std::uint64_t> next_retry_at;
  GuildPeerState state = GuildPeerState::Idle;
  std::uint64_t users = 0;

  friend bool operator==(const GuildPeerStatus&, const GuildPeerStatus&) = default;
  static const JsonDocumentType<GuildPeerStatus>& json_type();
};

struct GuildPeerEntryDocument {
  bool auto_reconnect = false;
  std::string comment;
  std::optional<std::string> connect_host;
  bool enabled = false;
  bool has_key = false;
  std::string hostname;
  std::uint16_t port = 0;
  std::string remote_abbreviation;
  std::optional<GuildPeerStatus> status;

  friend bool operator==(const GuildPeerEntryDocument&, const GuildPeerEntryDocument&) = default;
  static const JsonDocumentType<GuildPeerEntryDocument>& json_type();
};

} // namespace kestrum::admin_api
