#pragma once

// Small text providers: fixed protocol texts for code that holds no session runtime,
// the selection of help lines by what the viewer may do, and the names of transfer kinds.
// (The cleaning of a name for a file-name stem is sanitize_file_name, channel_log_file.hpp.)
//
// Everything here is pure and thread-safe; texts come from lookup_protocol_text, so an
// installed language file override is honoured.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/network_address.hpp"
#include "core/user_level.hpp"
#include "protocol/shares/transfer.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

// Fixed texts of one protocol language. The language is the whole state; copies are
// cheap. Texts are the templates as looked up (override first), never filled.
class ProtocolTextSource {
public:
  explicit ProtocolTextSource(ProtocolLanguage language) noexcept : language_(language) {}

  [[nodiscard]] ProtocolLanguage language() const noexcept { return language_; }

  [[nodiscard]] std::string unregistered_login_rejection_text() const;
  [[nodiscard]] std::string wrong_password_rejection_text() const;
  [[nodiscard]] std::string share_invalid_arguments_text() const;
  [[nodiscard]] std::string invalid_speed_text() const;
  [[nodiscard]] std::string password_changed_text() const;
  // A join refusal's text by its ChannelError (channels/records/channel_error.hpp):
  // InvalidChannel, DynamicCreateDenied, TooManyChannels, ChannelFull or
  // PermissionDenied; any other kind has no text.
  [[nodiscard]] std::optional<std::string> channel_join_error_text(std::uint8_t kind) const;
  // The prefix and suffix around a name in the "user is not online" reply, uncopied.
  [[nodiscard]] std::pair<ProtocolTextRef, ProtocolTextRef> private_message_offline_texts() const;

private:
  ProtocolLanguage language_;
};

// Who a help line is shown to.
enum class HelpVisibility : std::uint16_t {
  Always = 0,
  ModeratorOrAbove = 1,
  AdminOrAbove = 2,
  EliteOrAbove = 3,
  NotConsole = 4,
  ConsoleOnly = 5,
  AdminOnly = 6, // the read-only forms of the Elite-only commands
  ChannelOperator = 7,
  ChannelOperatorOrOpenTopic = 8,
};

struct HelpEntry {
  ProtocolTextKey key;
  HelpVisibility visibility;
};

// The viewer of a help list. The channel flags are clear for server and admin help.
struct HelpViewer {
  UserLevel level = UserLevel::User;
  bool is_console = false;
  bool operates_channel = false;
  bool topic_open_to_members = false;
};

[[nodiscard]] bool is_help_entry_visible(HelpVisibility visibility,
                                         const HelpViewer& viewer) noexcept;

// The fixed help tables, in sending order.
[[nodiscard]] std::span<const HelpEntry> server_help_table() noexcept;
[[nodiscard]] std::span<const HelpEntry> admin_help_table() noexcept;
[[nodiscard]] std::span<const HelpEntry> channel_help_table() noexcept;

// Walks a help table, yielding the visible lines in table order with every "{version}"
// replaced by server_version_string(). Holds a view of the table.
class HelpLineCursor {
public:
  HelpLineCursor(std::span<const HelpEntry> table, HelpViewer viewer,
                 ProtocolLanguage language) noexcept
      : table_(table), viewer_(viewer), language_(language) {}

  // The next visible line, or none at the end.
  [[nodiscard]] std::optional<std::string> next_visible_help_line();

private:
  std::span<const HelpEntry> table_;
  std::size_t position_ = 0;
  HelpViewer viewer_;
  ProtocolLanguage language_;
};

// One terminal of a user logged in several times.
struct TerminalRecord {
  std::optional<IpAddress> address;
  std::optional<std::uint64_t> login_time; // Unix seconds
};

// Appends one MULTI_LOGIN_TERMINAL line per record to `lines`: the address as text (an
// IPv4-mapped IPv6 address as its IPv4 address) and the local login time
// (format_local_datetime), each replaced by `fallback` when the record lacks it.
void multi_login_terminal_lines(std::span<const TerminalRecord> terminals,
                                ProtocolLanguage language, std::string_view fallback,
                                std::vector<std::string>& lines);

// What a transfer event is about, for the transfer diagnostic lines: the kind of the
// transfer request (protocol/shares/transfer.hpp).
using TransferKind = protocol::TransferKind;

// "Download", "DownloadFirewall", "UploadAccepted" or "UploadFailed".
[[nodiscard]] std::string_view transfer_kind_name(TransferKind kind) noexcept;

} // namespace kestrum
