/*
 * Turns each input struct of the catalogue into an operation event, in one of two ways.
 * build_operation_event accepts every kind and gathers its members in a JSON object that is still
 * to be redacted. build_written_operation_event takes the login, logout and local2global login
 * kinds, writes their members at once as redacted text, and returns nothing for the rest. Both
 * take key and level from the same two visitors, so these cannot differ between the ways, but the
 * members are listed twice and must be kept in step by hand. record_operation_event hands the raw
 * input to a recorder and reports a refusal.
 */
#include "observability/operation_event_kind.hpp"

#include <array>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "json/json_text_writer.hpp"
#include "observability/operation_log_text.hpp"
#include "observability/redaction.hpp"

namespace kestrum {

namespace {

// Indexed by the reason code, so the order is part of the meaning: code 0 gives "wrong_password",
// code 7 "duplicate", code 17 "other". "other" has to stay last, because name_in gives the last
// entry for any code past the end.
constexpr std::array<std::string_view, 18> kLoginRejectionReasons = {
    "wrong_password",         "banned",
    "level",                  "access_restricted",
    "client",                 "common_password",
    "invalid_username",       "duplicate",
    "server_full",            "connection_limit",
    "reconnect_cooldown",     "port",
    "account_disabled",       "disconnected_during_login",
    "account_storage_failed", "session_registration_failed",
    "share_activation_failed", "other"};
// This table and the four after it are indexed by the numeric value of an enum in the header, so
// the entries must stand in the order of the enumerators. LogoutReason::GhostKill is 3 and reads
// "ghost_kill". A new enumerator needs its name at the same position and a larger array size.
constexpr std::array<std::string_view, 6> kLogoutReasons = {
    "peer_closed", "network_error", "server_stopped", "ghost_kill", "killed", "send_backlog"};
constexpr std::array<std::string_view, 3> kSearchOrigins = {"local", "linked", "guild"};
constexpr std::array<std::string_view, 5> kTopologies = {"local_local", "linked_local",
                                                         "local_linked", "local_guild",
                                                         "guild_local"};
// These are whole message keys, not values of a member: operation_event_key returns them directly
// for a guild event. They have static storage, which lets the returned view be kept.
constexpr std::array<std::string_view, 5> kGuildKeys = {"guild.dialing", "guild.connected",
                                                        "guild.refused", "guild.disconnected",
                                                        "guild.failed"};
constexpr std::array<std::string_view, 3> kBackupOutcomes = {"created", "unchanged", "failed"};

// Joins several lambdas into one visitor for std::visit by inheriting from each and exposing all
// their call operators. Where a lambda for the exact type and a generic one both match, the exact
// one wins, so a trailing `const auto&` lambda acts as the default case.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Looks up a name without ever reading outside the table. With N = 3, index 1 gives the second
// name, while 3 or 250 gives the third.
template <std::size_t N>
std::string_view name_in(const std::array<std::string_view, N>& names, std::size_t index) noexcept {
  return names[index < N ? index : N - 1];
}

// Collects members; the object keeps them in byte order of their names.
struct Fields {
  JsonValue::Object object;

  Fields& text(std::string_view name, std::string value) {
    // Adding a name a second time replaces the earlier value. FieldsText has no such check and
    // would write the member twice.
    object.insert_or_assign(std::string(name), JsonValue(std::move(value)));
    return *this;
  }
  // Takes a view and copies what it needs, so the caller may still move the source string
  // afterwards, as the audit event does with its actor.
  Fields& bounded(std::string_view name, std::string_view value) {
    return text(name, bounded_log_text(value));
  }
  Fields& address(std::string_view name, const IpAddress& value) {
    return text(name, ip_address_text(value));
  }
  // Takes the optional by value, so that a caller can move its own in. An absent value adds no
  // member at all, not a null.
  Fields& optional_text(std::string_view name, std::optional<std::string> value) {
    if (value) {
      text(name, std::move(*value));
    }
    return *this;
  }
  // Keeps the caller's integer type up to JsonValue, so that signed frame counts and unsigned
  // result counts both go in without a cast.
  template <class N>
  Fields& number(std::string_view name, N value) {
    object.insert_or_assign(std::string(name), JsonValue(value));
    return *this;
  }
};

// Leaves the level at its default, Info, and the time stamp empty. build_operation_event sets the
// real level after its visit, so a handler need not care about it.
OperationEvent event_of(std::string_view key, OperationCategory category, std::string actor,
                        Fields fields) {
  OperationEvent event;
  event.message_key = std::string(key);
  event.category = category;
  event.actor = std::move(actor);
  event.fields = JsonValue(std::move(fields.object));
  return event;
}

// Writes members straight as the text of a redacted object. The caller adds them in byte
// order of their names and uses no name that redaction replaces whole, so each value
// needs only the text rule.
class FieldsText {
public:
  // The opening brace is written here and the closing one by finish, so the buffer is not valid
  // JSON in between. The 128 bytes are only a starting capacity; longer members make the string
  // grow.
  FieldsText() {
    out_.reserve(128);
    out_.push_back('{');
  }

  FieldsText& text(std::string_view name, std::string_view value) {
    // A size of 1 means that only the brace is there, so the first member gets no comma. After
    // text("client", "x") the buffer is {"client":"x" with 13 bytes, and the next member starts
    // with a comma.
    if (out_.size() > 1) {
      out_.push_back(',');
    }
    append_json_string(out_, name);
    out_.push_back(':');
    // Most values hold neither ':' nor '=', which the text rule needs to change anything.
    if (value.find_first_of(":=") == std::string_view::npos) {
      append_json_string(out_, value);
    } else {
      // Redaction works on the raw value, before append_json_string quotes and escapes it, just as
      // it would on a value held in the tree. The other order could let the added escapes change
      // what the text rule matches.
      append_json_string(out_, redact_text(value));
    }
    return *this;
  }
  FieldsText& bounded(std::string_view name, std::string_view value) {
    // Short texts skip the copy that bounded_log_text returns. This gives the same line as
    // Fields::bounded only as long as bounded_log_text leaves texts up to this length unchanged.
    if (value.size() <= kBoundedLogTextBytes) {
      return text(name, value);
    }
    // The cut comes before redaction, in the same order as on the tree path, where the builder
    // cuts and redaction follows. Swapping them could give a different text for a long value.
    return text(name, bounded_log_text(value));
  }
  FieldsText& address(std::string_view name, const IpAddress& value) {
    return text(name, ip_address_text(value));
  }
  FieldsText& optional_text(std::string_view name, const std::optional<std::string>& value) {
    // The test covers the name and its comma too, so an absent value leaves no trace and the next
    // member still gets its separator right.
    if (value) {
      text(name, *value);
    }
    return *this;
  }

  // Callable only on an rvalue, because it moves the buffer out and leaves the writer spent.
  // Without any members the result is "{}".
  [[nodiscard]] std::string finish() && {
    out_.push_back('}');
    return std::move(out_);
  }

private:
  std::string out_;
};

// Counterpart of event_of for members that are already text. The event's own `fields` keep their
// default empty object, so the line has to be made with the overload that takes `fields_json`. The
// level is again left for the caller to set.
WrittenOperationEvent written_event_of(std::string_view key, OperationCategory category,
                                       std::string actor, FieldsText fields) {
  WrittenOperationEvent written;
  written.event.message_key = std::string(key);
  written.event.category = category;
  written.event.actor = std::move(actor);
  written.fields_json = std::move(fields).finish();
  return written;
}

using C = OperationCategory;
using L = OperationLevel;

// An unchanged backup counts as a normal result, so only Failed raises the level.
L backup_level(BackupOutcome outcome) noexcept {
  return outcome == BackupOutcome::Failed ? L::Error : L::Info;
}

} // namespace

// Accepts any byte: codes from 17 up to 255 all read "other".
std::string_view login_rejection_reason_name(std::uint8_t code) noexcept {
  return name_in(kLoginRejectionReasons, code);
}

// Each result is a view of a string literal or of a kGuildKeys entry, never of text inside `kind`,
// so it stays valid after `kind` is moved or destroyed. There is no generic handler on purpose of
// completeness: a new variant member does not compile until it has a key here.
std::string_view operation_event_key(const OperationEventKind& kind) noexcept {
  return std::visit(
      Overloaded{
          [](const LoginAccepted&) -> std::string_view { return "login.accepted"; },
          [](const LoginRejected&) -> std::string_view { return "login.rejected"; },
          [](const LogoutCompleted&) -> std::string_view { return "logout.completed"; },
          [](const SearchCompleted&) -> std::string_view { return "search.completed"; },
          [](const BrowseCompleted&) -> std::string_view { return "browse.completed"; },
          [](const TransferAccepted&) -> std::string_view { return "transfer.accepted"; },
          [](const TransferHashProofFailed&) -> std::string_view {
            return "transfer.hash_proof_failed";
          },
          [](const Local2GlobalLogin& e) -> std::string_view {
            // One struct serves two keys. operation_event_level tests the same flag, so the
            // unknown address is always a warning and the plain notice always info.
            return e.unknown_external ? "local2global.unknown_external_address"
                                      : "local2global.login_notified";
          },
          [](const Local2GlobalExternalAddressUpnp&) -> std::string_view {
            return "local2global.external_address_upnp";
          },
          [](const GuildLinkEvent& e) -> std::string_view {
            // The enumerator picks the key, so GuildEventKind::Refused, value 2, gives
            // "guild.refused".
            return name_in(kGuildKeys, static_cast<std::size_t>(e.kind));
          },
          [](const AdminAction&) -> std::string_view { return "admin.action"; },
          [](const AuditRecorded&) -> std::string_view { return "audit.recorded"; },
          [](const SystemDatabaseBackup&) -> std::string_view { return "system.database_backup"; },
          [](const SystemVwbBackupSnapshot&) -> std::string_view {
            return "system.vwb_backup_snapshot";
          },
          [](const SystemDatabaseCheckpointFailed&) -> std::string_view {
            return "system.database_checkpoint_failed";
          },
          [](const SystemDatabaseCheckpointIncomplete&) -> std::string_view {
            return "system.database_checkpoint_incomplete";
          },
          [](const SystemShareStorageFailed&) -> std::string_view {
            return "system.share_storage_failed";
          },
          [](const SystemAdminCertificate&) -> std::string_view {
            return "system.admin_certificate";
          },
          [](const SystemVwbBackupUnavailable& e) -> std::string_view {
            return e.server_storage ? "system.vwb_backup_server_storage_unavailable"
                                    : "system.vwb_backup_unavailable";
          },
          [](const SystemVwbBackupHost& e) -> std::string_view {
            return e.key_duplicate ? "system.vwb_backup_server_key_duplicate"
                                   : "system.vwb_backup_link_split";
          },
          [](const SystemVwbBackupHandover&) -> std::string_view {
            return "system.vwb_backup_handover";
          },
      },
      kind);
}

// Kinds without a handler of their own fall to the last, generic one and get Info. Unlike in
// operation_event_key, a new kind therefore compiles without being named here, and one that needs
// a higher level must be added. For guild links an incoming Error is lowered to Warning, while
// Info and Warning pass through.
OperationLevel operation_event_level(const OperationEventKind& kind) noexcept {
  return std::visit(
      Overloaded{
          [](const LoginRejected&) { return L::Warning; },
          [](const TransferHashProofFailed&) { return L::Warning; },
          [](const Local2GlobalLogin& e) { return e.unknown_external ? L::Warning : L::Info; },
          [](const Local2GlobalExternalAddressUpnp&) { return L::Warning; },
          [](const GuildLinkEvent& e) { return e.level == L::Error ? L::Warning : e.level; },
          [](const AuditRecorded& e) {
            return e.outcome == AuditOutcome::Rejected  ? L::Warning
                   : e.outcome == AuditOutcome::Failure ? L::Error
                                                        : L::Info;
          },
          [](const SystemDatabaseBackup& e) { return backup_level(e.outcome); },
          [](const SystemVwbBackupSnapshot& e) { return backup_level(e.outcome); },
          [](const SystemDatabaseCheckpointFailed&) { return L::Error; },
          [](const SystemDatabaseCheckpointIncomplete&) { return L::Warning; },
          [](const SystemShareStorageFailed&) { return L::Error; },
          [](const SystemAdminCertificate& e) { return e.failed ? L::Error : L::Info; },
          [](const SystemVwbBackupUnavailable&) { return L::Error; },
          [](const SystemVwbBackupHost& e) { return e.key_duplicate ? L::Error : L::Warning; },
          [](const auto&) { return L::Info; },
      },
      kind);
}

// Takes the input by value so that the handlers can move its strings into the event. They bind to
// non-const references, and there is no generic one, so a new kind needs its own handler to
// compile.
OperationEvent build_operation_event(OperationEventKind kind) {
  // Key and level are read while the input is still whole, before the visit below moves parts out
  // of it. The handlers can capture the key by value because it is only a view of static text.
  const std::string_view key = operation_event_key(kind);
  const OperationLevel level = operation_event_level(kind);
  OperationEvent event = std::visit(
      Overloaded{
          [key](LoginAccepted& e) {
            Fields f;
            // The user name is copied into the member here and moved into the actor at the end.
            // The move has to stay last, or the member would be made from an emptied string. The
            // other handlers with a user name follow the same order.
            f.text("username", e.username).bounded("client", e.client).address("ip", e.address);
            f.optional_text("server", std::move(e.server));
            return event_of(key, C::Login, std::move(e.username), std::move(f));
          },
          [key](LoginRejected& e) {
            Fields f;
            // The name is cut once and used for both the member and the actor, so the two always
            // agree. At a refused login this text is whatever the peer sent, hence the limit.
            std::string actor = bounded_log_text(e.username);
            f.text("username", actor).bounded("client", e.client).address("ip", e.address);
            f.text("reason", std::string(login_rejection_reason_name(e.reason_code)));
            return event_of(key, C::Login, std::move(actor), std::move(f));
          },
          [key](LogoutCompleted& e) {
            Fields f;
            f.text("username", e.username).bounded("client", e.client).address("ip", e.address);
            f.optional_text("server", std::move(e.server));
            // Tests whether a reason was given, not its value: PeerClosed is 0 and is still
            // written as "peer_closed".
            if (e.reason) {
              f.text("reason", std::string(name_in(kLogoutReasons,
                                                   static_cast<std::size_t>(*e.reason))));
            }
            return event_of(key, C::Logout, std::move(e.username), std::move(f));
          },
          [key](SearchCompleted& e) {
            Fields f;
            f.text("username", e.username).bounded("client", e.client);
            f.text("queryLabel", std::move(e.query_label));
            f.text("origin",
                   std::string(name_in(kSearchOrigins, static_cast<std::size_t>(e.origin))));
            f.number("resultCount", e.result_count).optional_text("server", std::move(e.server));
            return event_of(key, C::Search, std::move(e.username), std::move(f));
          },
          [key](BrowseCompleted& e) {
            Fields f;
            f.text("username", e.username).bounded("client", e.client);
            f.text("target", std::move(e.target)).number("resultCount", e.result_count);
            f.optional_text("server", std::move(e.server));
            return event_of(key, C::Browse, std::move(e.username), std::move(f));
          },
          [key](TransferAccepted& e) {
            Fields f;
            f.text("username", e.username).text("targetUsername", std::move(e.target_username));
            f.text("fileLabel", std::move(e.file_label));
            f.text("topology",
                   std::string(name_in(kTopologies, static_cast<std::size_t>(e.topology))));
            f.optional_text("server", std::move(e.server));
            return event_of(key, C::Transfer, std::move(e.username), std::move(f));
          },
          [key](TransferHashProofFailed& e) {
            Fields f;
            f.text("username", e.username).address("ip", e.address).text("root", std::move(e.root));
            f.number("piece", e.piece).number("elapsedMs", e.elapsed_ms);
            f.text("result", std::move(e.result));
            return event_of(key, C::Transfer, std::move(e.username), std::move(f));
          },
          [key](Local2GlobalLogin& e) {
            Fields f;
            std::string actor = bounded_log_text(e.username);
            f.text("username", actor).address("from", e.from);
            if (e.to) {
              // Only a notice that knows its target address gets this member; otherwise `to` is
              // left out.
              f.address("to", *e.to);
            }
            return event_of(key, C::Local2Global, std::move(actor), std::move(f));
          },
          [key](Local2GlobalExternalAddressUpnp& e) {
            Fields f;
            f.address("address", e.address);
            // No user stands behind this event, so the actor is the empty string, as in the guild
            // handler and in the system handlers other than the handover.
            return event_of(key, C::Local2Global, {}, std::move(f));
          },
          [key](GuildLinkEvent& e) {
            Fields f;
            f.bounded("server", e.server).bounded("peer", e.peer);
            f.text("direction", e.outbound ? "outbound" : "inbound");
            if (e.detail) {
              f.bounded("detail", *e.detail);
            }
            f.optional_text("by", std::move(e.by));
            if (e.reason) {
              // Written as a bare number, unlike the reasons of login and logout, which are
              // written as names. A given reason of 0 is written too, since the test is on
              // presence.
              f.number("reason", *e.reason);
            }
            return event_of(key, C::Guild, {}, std::move(f));
          },
          [key](AdminAction& e) {
            Fields f;
            f.text("username", e.username).text("notice", std::move(e.notice));
            // Goes into the object directly, because optional_text would drop an absent mode. A
            // default JsonValue puts the null there, so readers find `mode` in every admin.action.
            f.object.insert_or_assign("mode", e.mode ? JsonValue(std::move(*e.mode)) : JsonValue());
            if (e.display) {
              // The display document is moved in as a JSON value, so it stays nested in `fields`
              // and does not become a quoted string.
              f.object.insert_or_assign("display", std::move(*e.display));
            }
            return event_of(key, C::Admin, std::move(e.username), std::move(f));
          },
          [key](AuditRecorded& e) {
            Fields f;
            f.bounded("actor", e.actor).bounded("target", e.target);
            f.text("action", std::string(audit_action_name(e.action)));
            f.text("outcome", std::string(audit_outcome_word(e.outcome)));
            if (e.state) {
              // Three cases come from one optional bool: absent leaves the member out, a given
              // true reads "on" and a given false reads "off". The outer test is on presence only.
              f.text("state", *e.state ? "on" : "off");
            }
            return event_of(key, C::Audit, std::move(e.actor), std::move(f));
          },
          [key](SystemDatabaseBackup& e) {
            Fields f;
            f.text("outcome",
                   std::string(name_in(kBackupOutcomes, static_cast<std::size_t>(e.outcome))));
            return event_of(key, C::System, {}, std::move(f));
          },
          [key](SystemVwbBackupSnapshot& e) {
            Fields f;
            f.text("outcome",
                   std::string(name_in(kBackupOutcomes, static_cast<std::size_t>(e.outcome))));
            return event_of(key, C::System, {}, std::move(f));
          },
          [key](SystemDatabaseCheckpointFailed& e) {
            Fields f;
            f.bounded("error", e.error);
            return event_of(key, C::System, {}, std::move(f));
          },
          [key](SystemDatabaseCheckpointIncomplete& e) {
            Fields f;
            // The counts are signed 64-bit numbers and are passed on as they are, so a negative
            // count would show as negative in the line.
            f.number("logFrames", e.log_frames).number("checkpointedFrames", e.checkpointed_frames);
            return event_of(key, C::System, {}, std::move(f));
          },
          [key](SystemShareStorageFailed& e) {
            Fields f;
            f.text("errorId", std::move(e.error_id));
            return event_of(key, C::System, {}, std::move(f));
          },
          [key](SystemAdminCertificate& e) {
            Fields f;
            f.text("outcome", std::move(e.outcome)).text("host", std::move(e.host));
            return event_of(key, C::System, {}, std::move(f));
          },
          [key](SystemVwbBackupUnavailable& e) {
            Fields f;
            f.text("errorId", std::move(e.error_id));
            return event_of(key, C::System, {}, std::move(f));
          },
          [key](SystemVwbBackupHost& e) {
            Fields f;
            f.text("hostname", std::move(e.hostname));
            return event_of(key, C::System, {}, std::move(f));
          },
          [key](SystemVwbBackupHandover& e) {
            Fields f;
            f.text("username", e.username).address("ip", e.address).text("item", std::move(e.item));
            if (e.revision) {
              // A revision or piece count of 0 is still written, because only an absent optional
              // leaves its member out.
              f.number("revision", *e.revision);
            }
            if (e.pieces) {
              f.number("pcs", *e.pieces);
            }
            // Filed under System although a user caused it, so the actor is that user's name and
            // not the empty string.
            return event_of(key, C::System, std::move(e.username), std::move(f));
          },
      },
      kind);
  // Set once for all kinds, replacing the default Info that event_of left.
  event.level = level;
  return event;
}

// Takes the input by const reference and changes nothing in it, so after an empty result the
// caller can still pass the same input to build_operation_event.
std::optional<WrittenOperationEvent>
build_written_operation_event(const OperationEventKind& kind) {
  const std::string_view key = operation_event_key(kind);
  std::optional<WrittenOperationEvent> written = std::visit(
      Overloaded{
          [key](const LoginAccepted& e) -> std::optional<WrittenOperationEvent> {
            FieldsText f;
            // The order of these calls is the order in the line, since FieldsText does not sort:
            // client, ip, server, username. build_operation_event may add username first because
            // its object sorts. A new member must go in at its place in byte order here, or the
            // two ways give different lines.
            f.bounded("client", e.client).address("ip", e.address);
            f.optional_text("server", e.server).text("username", e.username);
            return written_event_of(key, C::Login, e.username, std::move(f));
          },
          [key](const LoginRejected& e) -> std::optional<WrittenOperationEvent> {
            std::string actor = bounded_log_text(e.username);
            FieldsText f;
            f.bounded("client", e.client).address("ip", e.address);
            f.text("reason", login_rejection_reason_name(e.reason_code)).text("username", actor);
            return written_event_of(key, C::Login, std::move(actor), std::move(f));
          },
          [key](const LogoutCompleted& e) -> std::optional<WrittenOperationEvent> {
            FieldsText f;
            f.bounded("client", e.client).address("ip", e.address);
            // `reason` sorts between `ip` and `server`, so this optional member has to be handled
            // here and not after the chain below.
            if (e.reason) {
              f.text("reason", name_in(kLogoutReasons, static_cast<std::size_t>(*e.reason)));
            }
            f.optional_text("server", e.server).text("username", e.username);
            return written_event_of(key, C::Logout, e.username, std::move(f));
          },
          [key](const Local2GlobalLogin& e) -> std::optional<WrittenOperationEvent> {
            std::string actor = bounded_log_text(e.username);
            FieldsText f;
            // In byte order `from` comes before `to` and `to` before `username`, so the optional
            // address belongs in the middle.
            f.address("from", e.from);
            if (e.to) {
              f.address("to", *e.to);
            }
            f.text("username", actor);
            return written_event_of(key, C::Local2Global, std::move(actor), std::move(f));
          },
          [](const auto&) -> std::optional<WrittenOperationEvent> { return std::nullopt; },
      },
      kind);
  // Kinds left to the tree path have no event here, so the level is set only when one was written.
  // It comes from the same function as on the other path.
  if (written) {
    written->event.level = operation_event_level(kind);
  }
  return written;
}

void record_operation_event(const OperationEventRecorder& recorder, OperationEventKind kind) {
  // An empty std::function throws when called, so this test is what lets a server without an
  // operation log record events at no cost beyond the check.
  if (!recorder) {
    return;
  }
  // Every key is a literal of the catalogue: the view outlives the event moved below.
  const std::string_view key = operation_event_key(kind);
  // The input is given away here, and nothing below may read it. A false result goes no further
  // than the diagnostic line: the function returns nothing, so the service carries on as if the
  // event had been recorded.
  if (!recorder(std::move(kind))) {
    DiagnosticLine("KESTRUM_OPERATION_LOG_DEGRADED").field("event", key).emit();
  }
}

} // namespace kestrum
