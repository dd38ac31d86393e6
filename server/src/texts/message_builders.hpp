#pragma once

// Message builders with a choice of text, numbers or a composite shape; the builders
// with one text and text arguments only are in message_replies.hpp. Each renders in
// the session's protocol language and returns one of three forms:
//   text              std::string, framed by the caller (usually as a notice)
//   lossy payload     std::string in the session's encoding, "?" for what CP932 lacks
//   strict payload    std::optional<std::string>: none when a character cannot be
//                     represented, and the caller sends nothing for it
// Numbers are plain decimal unless a builder says otherwise. Builders never send, hold
// no state and are thread-safe; rendering never fails (protocol_text.hpp).

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/share_figures.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "texts/message_forms.hpp"
#include "texts/protocol_text.hpp"
#include "texts/text_providers.hpp"

namespace kestrum {

// Bans. A length of 0 is a ban without end.
[[nodiscard]] std::string render_ban_notice(ProtocolLanguage language, std::string_view actor,
                                            std::string_view target, std::string_view reason,
                                            std::uint64_t length_seconds);
[[nodiscard]] std::string render_ban_added(ProtocolLanguage language, std::string_view server,
                                           std::string_view target, std::string_view reason,
                                           std::uint64_t length_seconds);
[[nodiscard]] std::string render_ban_expired_notice(ProtocolLanguage language,
                                                    std::string_view server,
                                                    std::string_view target,
                                                    std::string_view reason,
                                                    std::uint64_t elapsed_seconds);
[[nodiscard]] std::string render_ban_expiry_changed_notice(ProtocolLanguage language,
                                                           std::string_view actor,
                                                           std::string_view target,
                                                           std::optional<std::string_view> expiry);

// Kills and unregistration refused by a linked server: with `with_alias` the sentence
// naming the server, else the bare "permission denied" text.
[[nodiscard]] std::string render_remote_nuke_failed(ProtocolLanguage language,
                                                    std::string_view server_alias, bool with_alias,
                                                    bool utf8);
[[nodiscard]] std::string render_remote_unregister_failed(ProtocolLanguage language,
                                                          std::string_view server_alias,
                                                          bool with_alias, bool utf8);

// Muzzle and cloak. `reason` is appended after " : " when not empty.
[[nodiscard]] std::string render_muzzle_notice(ProtocolLanguage language, std::string_view actor,
                                               std::string_view target, bool muzzled,
                                               std::string_view reason);
[[nodiscard]] std::string render_own_muzzle_notice(ProtocolLanguage language, bool muzzled,
                                                   std::string_view reason, bool utf8);
// State 0: "not muzzled" (UNMUZZLE1); 1: "already muzzled" (MUZZLE1).
[[nodiscard]] std::string render_not_muzzled(ProtocolLanguage language, std::uint8_t state,
                                             bool utf8);
// State 0: ERRUNCLOAK; 1: ERRCLOAKED.
[[nodiscard]] std::string render_cloak_state_error(ProtocolLanguage language, std::uint8_t state,
                                                   bool utf8);

[[nodiscard]] std::string render_level_set_notice(ProtocolLanguage language,
                                                  std::string_view server, std::string_view target,
                                                  std::string_view level_name, std::uint8_t level);
[[nodiscard]] std::string render_user_level_changed_notice(ProtocolLanguage language,
                                                           std::string_view actor,
                                                           std::string_view target,
                                                           std::string_view level_name,
                                                           std::uint8_t level);
[[nodiscard]] std::string render_passmail_result(ProtocolLanguage language,
                                                 std::string_view username, bool sent, bool utf8);

// Generic replies and lists.
[[nodiscard]] std::string render_admin_cycle_or_redirect_syntax(ProtocolLanguage language,
                                                                bool cycle, bool utf8);
// Index 0: the note for users; 1: the note for moderators.
[[nodiscard]] std::string render_blocked_share_note(ProtocolLanguage language, std::uint8_t index,
                                                    bool utf8);
[[nodiscard]] std::string render_total_items(ProtocolLanguage language, std::uint64_t count,
                                             bool utf8);
// "{level_name} {nickname} ({ip}) tried to share {blocked} blocked files."
[[nodiscard]] std::string render_blocked_share_row(ProtocolLanguage language,
                                                   std::string_view level_name,
                                                   std::string_view nickname, std::string_view ip,
                                                   std::uint64_t blocked, bool utf8);
// "<count>        \t <software>": no catalogue text.
[[nodiscard]] std::string render_software_stats_row(std::uint64_t user_count,
                                                    std::string_view software, bool utf8);

[[nodiscard]] std::optional<std::string>
render_channel_limit_current(ProtocolLanguage language, std::uint16_t limit, bool utf8);
// Who changed a member's voice, as the notices of the change tell it.
enum class VoiceChange : std::uint8_t {
  GivenByOperator, // "{actor} gave {target} permission to speak on this channel."
  GivenByServer,   // "{actor} gave {target} ...": a linked server's change, named
  Taken,           // "{actor} unvoiced {target} in this channel."
};

// A voice change as the channel's operators read it: VOICE4, VOICE5 or DEVOICE5.
[[nodiscard]] std::string render_channel_voice_change(ProtocolLanguage language,
                                                      std::string_view actor,
                                                      std::string_view target, VoiceChange change,
                                                      bool utf8);
[[nodiscard]] std::string render_server_operator_notice(ProtocolLanguage language,
                                                        std::string_view server_alias,
                                                        std::string_view channel,
                                                        std::optional<std::string_view> username,
                                                        bool utf8);

// Servers and links.
[[nodiscard]] std::optional<std::string> render_server_ping_sent(ProtocolLanguage language,
                                                                 std::string_view name, bool utf8);
[[nodiscard]] std::string render_pong_wallop(ProtocolLanguage language, std::string_view hostname,
                                             std::uint32_t elapsed_ms);
[[nodiscard]] std::string render_channel_server_pong(ProtocolLanguage language,
                                                     std::string_view channel,
                                                     std::string_view hostname,
                                                     std::uint32_t elapsed_ms);
[[nodiscard]] std::string render_pong_private(ProtocolLanguage language, std::string_view hostname,
                                              std::uint32_t elapsed_ms, bool utf8);
// The operators' notice that the linked server or guild peer `hostname` answers nothing
// (SERVER_NOT_ANSWERING, with the whole seconds it has been silent) or answers again
// (SERVER_ANSWERING_AGAIN).
[[nodiscard]] std::string render_server_answer_notice(ProtocolLanguage language, std::string_view hostname,
                                                      bool stalled, std::uint64_t silent_seconds);

// One line of the linked-server list.
struct LinkedServerLine {
  std::string_view display_name;               // name, or host and port already formatted
  std::optional<std::string_view> parent_name; // " (->parent)" when given
  std::optional<std::int32_t> link_id;         // "id=<n>, " when given
  std::uint32_t users_first = 0;
  std::uint32_t users_second = 0;
};
[[nodiscard]] std::string render_linked_server_line(ProtocolLanguage language,
                                                    const LinkedServerLine& line, bool utf8);
// Index 0 connect, 1 remove, 2 disconnect; others give the connect syntax.
[[nodiscard]] std::string render_server_command_syntax(ProtocolLanguage language,
                                                       std::uint8_t index, bool utf8);
// Prefix, one "*" per byte of the new password, suffix; none when a text cannot be
// encoded. The password itself never appears.
[[nodiscard]] std::optional<std::string>
render_server_passwords_reset(ProtocolLanguage language, std::string_view new_password, bool utf8);

[[nodiscard]] std::optional<std::string> render_min_share_files(ProtocolLanguage language,
                                                                std::uint64_t required,
                                                                std::uint64_t actual, bool utf8);
// Sizes in bytes, shown in MiB (shifted right by 20).
[[nodiscard]] std::optional<std::string> render_min_share_size(ProtocolLanguage language,
                                                               std::uint64_t required_bytes,
                                                               std::uint64_t actual_bytes,
                                                               bool utf8);

// The refusal of a share requirement's verdict 0 (files), 1 (size) or 2 (both).
// `operation` is POINT_SHARE_OPERATION_SEARCH, _BROWSE or _DOWNLOAD. With a server name
// the text is prefixed with "<server> ".
[[nodiscard]] std::string
render_share_requirement_refusal(ProtocolLanguage language, ProtocolTextKey operation,
                                 std::optional<std::string_view> server_name,
                                 const ShareRequirementResult& requirement, bool utf8);
[[nodiscard]] std::string render_min_share_disconnect(ProtocolLanguage language,
                                                      std::string_view server,
                                                      std::string_view target, bool files,
                                                      std::uint64_t count);
// Index 0: POINT_DOWNLOAD_REFUSED; 1: POINT_FIREWALL_DOWNLOAD_REFUSED.
[[nodiscard]] std::optional<std::string> render_points_refusal(ProtocolLanguage language,
                                                               std::int64_t credit,
                                                               std::uint8_t index, bool utf8);

// Users, whois and private messages.
[[nodiscard]] std::string render_user_not_online(ProtocolLanguage language, std::string_view nick,
                                                 bool utf8);
[[nodiscard]] std::optional<std::string>
render_browse_request_notice(ProtocolLanguage language, std::string_view requester,
                             std::string_view requester_ip, std::string_view level_display_name,
                             bool utf8);
// "\r\n" and the login count line, to append to a whois reply.
[[nodiscard]] std::string render_whois_login_count(ProtocolLanguage language, std::uint64_t count);
// The share size line of a whois reply. Style 0 and 1 are fixed labels; other styles
// use the catalogue label when `label` is set, else "Shared Size".
[[nodiscard]] std::string render_whois_shared_size(ProtocolLanguage language, std::uint64_t size_mb,
                                                   std::uint8_t style, bool label);
// Strict fill of "{name}" then "{ip}"; none for any other template shape.
[[nodiscard]] std::optional<std::string> render_user_ip_report(ProtocolLanguage language,
                                                               std::string_view name,
                                                               std::string_view ip, bool utf8);
// Family 0 chat commands, 1 ">admin", 2 ">server"; others count as 0.
[[nodiscard]] std::string render_unknown_command(ProtocolLanguage language, std::string_view verb,
                                                 std::uint8_t family, bool utf8);

// Help lists. Lines as texts; the list ends with ".".
[[nodiscard]] std::vector<std::string> build_help_lines(std::span<const HelpEntry> table,
                                                        const HelpViewer& viewer,
                                                        ProtocolLanguage language);
// Channel help; a non-empty alias adds its line right after the ">invite" line.
[[nodiscard]] std::vector<std::string> render_channel_help(const HelpViewer& viewer,
                                                           ProtocolLanguage language,
                                                           std::string_view invite_alias);
// "usermode help": every line for viewers who may use every mode, else the short list.
[[nodiscard]] std::vector<std::string> render_usermode_help(ProtocolLanguage language, bool full,
                                                            bool utf8);
// The service help lists: templates, unrendered and unencoded.
[[nodiscard]] std::vector<std::string> msgserv_help_lines(ProtocolLanguage language);
[[nodiscard]] std::vector<std::string> operserv_help_lines(ProtocolLanguage language);
[[nodiscard]] std::vector<std::string> chanserv_help_lines(ProtocolLanguage language);

// Consent and configured notices (private message 205 from `sender`).
// "<sender> <body>" with every line end of the body made CR LF, encoded strictly.
[[nodiscard]] std::optional<std::string>
compose_consent_notice_payload(std::string_view sender, std::string_view body, bool utf8);

// Why a notice frame could not be built: a struct with a kind and, for FrameRefused,
// the frame encoder's error.
//   Unencodable   the body has a character the session's encoding cannot carry
//   FrameRefused  the payload is longer than the maximum payload
struct NoticeFrameError {
  enum class Kind : std::uint8_t { Unencodable, FrameRefused };
  Kind kind = Kind::Unencodable;
  protocol::FrameCodecError frame;

  friend bool operator==(const NoticeFrameError&, const NoticeFrameError&) = default;
};
// "notice cannot be encoded", or the frame encoder's text.
[[nodiscard]] std::string error_text(const NoticeFrameError& error);
// `Unencodable` or `FrameRefused(<frame error debug>)`.
[[nodiscard]] std::string error_debug(const NoticeFrameError& error);

// None when disabled or when the body is empty or white space only.
[[nodiscard]] std::expected<std::optional<protocol::SharedBytes>, NoticeFrameError>
build_consent_notice_frame(bool enabled, std::string_view sender, std::string_view body, bool utf8,
                           std::size_t max_payload);
// None when disabled, suppressed or the body is empty (white space counts as content).
[[nodiscard]] std::expected<std::optional<protocol::SharedBytes>, NoticeFrameError>
build_configured_notice_frame(bool enabled, std::string_view sender, std::string_view body,
                              bool suppress, bool utf8, std::size_t max_payload);

} // namespace kestrum
