#pragma once

// Operator notices of the session runtime whose category the caller chooses: the general
// notice that ban commands, ban expiry, link commands, flood limits and the other
// privileged actions share, the two notices built here (server link, configuration
// variable), and the operation-log record of a wallop or announcement line.
//
// A category is one user-mode bit; an operator whose mode mask has it set does not get
// the notice. A notice without a category reaches every live local operator, including
// those who switched every category off. The text is rendered once, by the caller, in
// the runtime's protocol language, and every operator gets that text in its own code
// page (privileged_notice.hpp sends and reports failures).
//
// Thread-safe; never waits (deliveries are handed to the operators' bounded queues).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_value.hpp"
#include "protocol/users/user_mode.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_record.hpp"
#include "texts/notice_frames.hpp"
#include "texts/privileged_notice.hpp"

namespace kestrum {

class OperationLog;
class SessionRegistry;
struct SessionRuntime;

// The notifier of one notice for the runtime: its maximum payload, its server name as
// the own name, the console user name and the runtime's operation log as the recorder.
[[nodiscard]] PrivilegedNotifier privileged_notifier(const SessionRuntime& runtime);

// The recorder that writes each notice into `log` as "admin.action", with its display
// document when the notice has fields, for the server named `server_name`; empty
// without a log.
[[nodiscard]] AdminActionRecorder admin_action_recorder(std::shared_ptr<const OperationLog> log,
                                                        std::string server_name);

// The display document of a notice's fields in the operation log:
//   {"details":[{"field":<field name>,"value":<text>}...],"kind":<kind name>,
//    "sourceKind":"server"|"actor","sourceName":<actor>,"target":<target>}
// The source is the server when the actor is empty or is `server_name` (the server's own
// notices, and a user's action on themselves once the notifier has put its own name in
// place), else the actor. None for a kind beyond the notice vocabulary; a detail whose
// field id is beyond it is left out.
[[nodiscard]] std::optional<JsonValue> notice_display_document(const NoticeFields& fields,
                                                               std::string_view server_name);

// The terminals of `list` as notice recipients, each delivered through its budgeted
// outbox without waiting; the terminal `except` is left out (a default handle names
// none).
[[nodiscard]] PrivilegedNoticeRecipients
notice_recipients_from(std::vector<SessionRecipient> list, const SessionHandle& except = {});

// Live local terminals of level Moderator or above whose mode mask has no bit of `mask`
// set, each delivered through its budgeted outbox without waiting.
[[nodiscard]] PrivilegedNoticeRecipients
operator_notice_recipient_list(const SessionRegistry& registry, std::uint64_t mask);

// Sends `text` to the operators subscribed to `category` (every operator without one) as
// send_privileged_notice sends it, under `event_label`; a runtime without a registry
// counts as a failed recipient lookup. True when every recipient got it.
bool operator_notice_subscribers(const SessionRuntime& runtime,
                                 std::optional<std::uint64_t> category, std::string_view text,
                                 std::string_view event_label, std::optional<NoticeFields> fields);

// The labels of the notices each kind of change to a user has of its own: a recipient
// that could not be told is reported under the notice's own name, so the line says which
// change an operator missed.
inline constexpr std::string_view kLevelNoticeLabel = "KESTRUM_LEVEL_WALLOP_DEGRADED";
inline constexpr std::string_view kMuzzleNoticeLabel = "KESTRUM_USER_MUZZLE_DEGRADED";
inline constexpr std::string_view kCloakNoticeLabel = "KESTRUM_CLOAK_DEGRADED";
inline constexpr std::string_view kFriendNoticeLabel = "KESTRUM_FRIEND_NOTICE_DEGRADED";

// operator_notice_subscribers under the label "KESTRUM_PRIVILEGED_TARGET_MUTATION_DEGRADED". True
// when every recipient got it.
bool operator_notice_privileged_target(const SessionRuntime& runtime,
                                       std::optional<std::uint64_t> category, std::string_view text,
                                       std::optional<NoticeFields> fields);

// A linked server that `actor` had disconnected (`delink_requested`, SERVER_DELINK_REQUESTED,
// NoticeKind::ServerDelink) or killed (SERVER_KILLED, NoticeKind::ServerKill), told to
// the SERVER subscribers.
bool operator_notice_server_link(const SessionRuntime& runtime, bool delink_requested,
                                 std::string_view actor, std::string_view host_name);

// A configuration variable change (text and fields built by the caller), told to the VAR
// subscribers under the label "KESTRUM_CONFIG_VARIABLE_WALLOP_DEGRADED".
void operator_notice_config_variable(const SessionRuntime& runtime, std::string_view text,
                                     NoticeFields fields);

// Records CONSOLE_BROADCAST_LINE of a wallop or announcement in the operation log, with
// the console user name as actor and the WALLOP category; sends nothing. Without an
// operation log nothing is recorded.
void record_console_wallop(const SessionRuntime& runtime, std::string_view sender,
                           std::string_view text);

} // namespace kestrum
