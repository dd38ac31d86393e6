#include "texts/message_builders.hpp"

#include <fmt/format.h>

#include "core/text_trim.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "texts/line_breaks.hpp"
#include "texts/message_replies.hpp"
#include "texts/text_formatting.hpp"

namespace kestrum {
namespace {

using K = ProtocolTextKey;

// Fills `placeholders` (in this order, each exactly once) into the template of `key`;
// none when the template names them otherwise or holds any other brace.
[[nodiscard]] std::optional<std::string> strict_fill(K key, ProtocolLanguage language,
                                                     std::initializer_list<TextArg> placeholders) {
  const ProtocolTextRef ref = lookup_protocol_text(key, language);
  std::string_view rest = ref.text();
  std::string out;
  constexpr std::string_view braces = "{}";
  for (const TextArg& arg : placeholders) {
    const std::string token = "{" + std::string(arg.name) + "}";
    const std::size_t at = rest.find(token);
    if (at == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view before = rest.substr(0, at);
    const std::string_view after = rest.substr(at + token.size());
    if (before.find_first_of(braces) != std::string_view::npos ||
        after.find(token) != std::string_view::npos) {
      return std::nullopt;
    }
    out += before;
    out += arg.value;
    rest = after;
  }
  if (rest.find_first_of(braces) != std::string_view::npos) {
    return std::nullopt;
  }
  out += rest;
  return out;
}

[[nodiscard]] std::string remote_denied(K key, ProtocolLanguage language,
                                        std::string_view server_alias, bool with_alias) {
  const std::string access = fixed_text(K::PERMISSION_DENIED_BODY, language);
  if (!with_alias) {
    return access;
  }
  return message_text(key, language, {{"server_alias", server_alias}, {"access", access}});
}

[[nodiscard]] std::string pong_grouped(ProtocolLanguage language, std::string_view channel,
                                       std::string_view hostname, std::uint32_t elapsed_ms) {
  const std::string elapsed = format_with_thousands_separators(elapsed_ms);
  return message_text(K::PING_ALL_PONG_CHANNEL, language,
                      {{"channel", channel}, {"hostname", hostname}, {"elapsed_ms", elapsed}});
}

[[nodiscard]] std::optional<std::string>
request_notice(K key, ProtocolLanguage language, std::string_view requester,
               std::string_view requester_ip, std::string_view level_display_name, bool utf8) {
  const std::string level = quote_protocol_word(level_display_name);
  return strict_payload(
      message_text(
          key, language,
          {{"requester", requester}, {"requester_ip", requester_ip}, {"requester_level", level}}),
      utf8);
}

[[nodiscard]] std::vector<std::string> key_range(ProtocolLanguage language, unsigned first,
                                                 unsigned last) {
  std::vector<std::string> lines;
  lines.reserve(last - first + 1);
  for (unsigned id = first; id <= last; ++id) {
    lines.push_back(fixed_text(protocol_text_key_at(id), language));
  }
  return lines;
}

[[nodiscard]] std::expected<std::optional<protocol::SharedBytes>, NoticeFrameError>
notice_frame(std::string_view sender, std::string_view body, bool utf8, std::size_t max_payload) {
  const auto payload = compose_consent_notice_payload(sender, body, utf8);
  if (!payload) {
    return std::unexpected(NoticeFrameError{});
  }
  auto frame = protocol::encode_frame(protocol::wire(protocol::MessageType::PrivateMessage),
                                      *payload, max_payload);
  if (!frame) {
    return std::unexpected(NoticeFrameError{NoticeFrameError::Kind::FrameRefused, frame.error()});
  }
  return std::optional<protocol::SharedBytes>(std::move(*frame));
}

} // namespace

std::string render_ban_notice(ProtocolLanguage language, std::string_view actor,
                              std::string_view target, std::string_view reason,
                              std::uint64_t length_seconds) {
  if (length_seconds == 0) {
    return message_text(K::BAN_ADDED, language,
                        {{"actor", actor}, {"target", target}, {"reason", reason}});
  }
  const std::string duration = format_duration(language, length_seconds);
  return message_text(
      K::BAN_ADDED_TIMED, language,
      {{"actor", actor}, {"target", target}, {"reason", reason}, {"duration", duration}});
}

std::string render_ban_added(ProtocolLanguage language, std::string_view server,
                             std::string_view target, std::string_view reason,
                             std::uint64_t length_seconds) {
  const std::string duration = format_duration(language, length_seconds);
  return message_text(
      K::BAN_ADDED_WALLOP, language,
      {{"server", server}, {"target", target}, {"reason", reason}, {"duration", duration}});
}

std::string render_ban_expired_notice(ProtocolLanguage language, std::string_view server,
                                      std::string_view target, std::string_view reason,
                                      std::uint64_t elapsed_seconds) {
  const std::string elapsed = format_duration(language, elapsed_seconds);
  return message_text(
      K::BAN_EXPIRED_WALLOP, language,
      {{"server", server}, {"target", target}, {"reason", reason}, {"elapsed", elapsed}});
}

std::string render_ban_expiry_changed_notice(ProtocolLanguage language, std::string_view actor,
                                             std::string_view target,
                                             std::optional<std::string_view> expiry) {
  if (expiry) {
    return message_text(K::BAN_EXPIRY_CHANGED, language,
                        {{"actor", actor}, {"target", target}, {"expiry", *expiry}});
  }
  return message_text(K::BAN_EXPIRY_CHANGED_FOREVER, language,
                      {{"actor", actor}, {"target", target}});
}

std::string render_remote_nuke_failed(ProtocolLanguage language, std::string_view server_alias,
                                      bool with_alias, bool utf8) {
  return lossy_payload(
      remote_denied(K::USER_NUKE_PERMISSION_DENIED, language, server_alias, with_alias), utf8);
}

std::string render_remote_unregister_failed(ProtocolLanguage language,
                                            std::string_view server_alias, bool with_alias,
                                            bool utf8) {
  return lossy_payload(
      remote_denied(K::UNREGISTER_PERMISSION_DENIED, language, server_alias, with_alias), utf8);
}

std::string render_muzzle_notice(ProtocolLanguage language, std::string_view actor,
                                 std::string_view target, bool muzzled, std::string_view reason) {
  std::string text = message_text(muzzled ? K::MUZZLE : K::UNMUZZLE, language,
                                  {{"actor", actor}, {"target", target}});
  if (!reason.empty()) {
    text += " : ";
    text += reason;
  }
  return text;
}

std::string render_own_muzzle_notice(ProtocolLanguage language, bool muzzled,
                                     std::string_view reason, bool utf8) {
  if (muzzled) {
    return lossy_payload(message_text(K::MUZZLE3, language, {{"reason", reason}}), utf8);
  }
  return lossy_payload(fixed_text(K::UNMUZZLE3, language), utf8);
}

std::string render_not_muzzled(ProtocolLanguage language, std::uint8_t state, bool utf8) {
  return lossy_payload(fixed_text(state == 1 ? K::MUZZLE1 : K::UNMUZZLE1, language), utf8);
}

std::string render_cloak_state_error(ProtocolLanguage language, std::uint8_t state, bool utf8) {
  return lossy_payload(fixed_text(state == 1 ? K::ERRCLOAKED : K::ERRUNCLOAK, language), utf8);
}

std::string render_level_set_notice(ProtocolLanguage language, std::string_view server,
                                    std::string_view target, std::string_view level_name,
                                    std::uint8_t level) {
  const std::string number = format_decimal(level);
  return message_text(
      K::LEVEL1, language,
      {{"server", server}, {"target", target}, {"level_name", level_name}, {"level", number}});
}

std::string render_user_level_changed_notice(ProtocolLanguage language, std::string_view actor,
                                             std::string_view target, std::string_view level_name,
                                             std::uint8_t level) {
  const std::string number = format_decimal(level);
  return message_text(
      K::USER_LEVEL_CHANGED_WALLOP, language,
      {{"actor", actor}, {"target", target}, {"level_name", level_name}, {"level", number}});
}

std::string render_passmail_result(ProtocolLanguage language, std::string_view username, bool sent,
                                   bool utf8) {
  return lossy_payload(message_text(sent ? K::ADMIN_PASSMAIL_SENT : K::ADMIN_PASSMAIL_FAILED,
                                    language, {{"username", username}}),
                       utf8);
}

std::string render_admin_cycle_or_redirect_syntax(ProtocolLanguage language, bool cycle,
                                                  bool utf8) {
  return lossy_payload(
      fixed_text(cycle ? K::ADMIN_CYCLE_SYNTAX : K::ADMIN_REDIRECT_SYNTAX, language), utf8);
}

std::string render_blocked_share_note(ProtocolLanguage language, std::uint8_t index, bool utf8) {
  return lossy_payload(
      fixed_text(index == 1 ? K::BLOCKED_SHARE_MODS_NOTE : K::BLOCKED_SHARE_USERS_NOTE, language),
      utf8);
}

std::string render_total_items(ProtocolLanguage language, std::uint64_t count, bool utf8) {
  const std::string total = format_decimal(count);
  return lossy_payload(message_text(K::ITEMS_LISTED, language, {{"total", total}}), utf8);
}

std::string render_blocked_share_row(ProtocolLanguage language, std::string_view level_name,
                                     std::string_view nickname, std::string_view ip,
                                     std::uint64_t blocked, bool utf8) {
  const std::string count = format_decimal(blocked);
  return lossy_payload(message_text(K::BLOCKED_SHARE_ROW, language,
                                    {{"level_name", level_name},
                                     {"nickname", nickname},
                                     {"ip", ip},
                                     {"blocked", count}}),
                       utf8);
}

std::string render_software_stats_row(std::uint64_t user_count, std::string_view software,
                                      bool utf8) {
  std::string line = format_decimal(user_count);
  line += "        \t ";
  line += software;
  return lossy_payload(line, utf8);
}

std::optional<std::string> render_channel_limit_current(ProtocolLanguage language,
                                                        std::uint16_t limit, bool utf8) {
  const std::string value = format_decimal(limit);
  const auto text = strict_fill(K::CHANNEL_LIMIT_CURRENT, language, {{"limit", value}});
  if (!text) {
    return std::nullopt;
  }
  return lossy_payload(*text, utf8);
}

std::string render_channel_voice_change(ProtocolLanguage language, std::string_view actor,
                                        std::string_view target, VoiceChange change, bool utf8) {
  const K key = change == VoiceChange::GivenByOperator ? K::VOICE4
                : change == VoiceChange::GivenByServer ? K::VOICE5
                                                        : K::DEVOICE5;
  return lossy_payload(message_text(key, language, {{"actor", actor}, {"target", target}}), utf8);
}

std::string render_server_operator_notice(ProtocolLanguage language, std::string_view server_alias,
                                          std::string_view channel,
                                          std::optional<std::string_view> username, bool utf8) {
  if (username) {
    return lossy_payload(
        message_text(
            K::SERVER_CHANOP, language,
            {{"server_alias", server_alias}, {"channel", channel}, {"username", *username}}),
        utf8);
  }
  return lossy_payload(message_text(K::SERVER_CHANOP_SELF, language,
                                    {{"server_alias", server_alias}, {"channel", channel}}),
                       utf8);
}

std::optional<std::string> render_server_ping_sent(ProtocolLanguage language, std::string_view name,
                                                   bool utf8) {
  const auto text = strict_fill(K::SERVER_PING_SENT, language, {{"name", name}});
  if (!text) {
    return std::nullopt;
  }
  return lossy_payload(*text, utf8);
}

std::string render_pong_wallop(ProtocolLanguage language, std::string_view hostname,
                               std::uint32_t elapsed_ms) {
  const std::string elapsed = format_decimal(elapsed_ms);
  return message_text(K::PING_ALL_PONG_WALLOP, language,
                      {{"hostname", hostname}, {"elapsed_ms", elapsed}});
}

std::string render_server_answer_notice(ProtocolLanguage language, std::string_view hostname, bool stalled,
                                        std::uint64_t silent_seconds) {
  if (!stalled) {
    return message_text(K::SERVER_ANSWERING_AGAIN, language, {{"hostname", hostname}});
  }
  const std::string seconds = format_decimal(silent_seconds);
  return message_text(K::SERVER_NOT_ANSWERING, language, {{"hostname", hostname}, {"seconds", seconds}});
}

std::string render_channel_server_pong(ProtocolLanguage language, std::string_view channel,
                                       std::string_view hostname, std::uint32_t elapsed_ms) {
  return pong_grouped(language, channel, hostname, elapsed_ms);
}

std::string render_pong_private(ProtocolLanguage language, std::string_view hostname,
                                std::uint32_t elapsed_ms, bool utf8) {
  const std::string elapsed = format_with_thousands_separators(elapsed_ms);
  return lossy_payload(message_text(K::PING_ALL_PONG_PRIVATE, language,
                                    {{"hostname", hostname}, {"elapsed_ms", elapsed}}),
                       utf8);
}

std::string render_linked_server_line(ProtocolLanguage language, const LinkedServerLine& line,
                                      bool utf8) {
  std::string text(line.display_name);
  if (line.parent_name) {
    text += " (->";
    text += *line.parent_name;
    text += ')';
  }
  text += "\t   ";
  if (line.link_id) {
    text += lookup_protocol_text(K::LINKED_SERVER_ID_LABEL, language).text();
    text += std::to_string(*line.link_id);
    text += ", ";
  }
  text += lookup_protocol_text(K::LINKED_SERVER_USERS_LABEL, language).text();
  text += format_decimal(line.users_first);
  text += '/';
  text += format_decimal(line.users_second);
  return lossy_payload(text, utf8);
}

std::string render_server_command_syntax(ProtocolLanguage language, std::uint8_t index, bool utf8) {
  const K key = index == 1 ? K::SERVER_REMOVE_SYNTAX
                           : (index == 2 ? K::SERVER_DISCONNECT_SYNTAX : K::SERVER_CONNECT_SYNTAX);
  return lossy_payload(fixed_text(key, language), utf8);
}

std::optional<std::string> render_server_passwords_reset(ProtocolLanguage language,
                                                         std::string_view new_password, bool utf8) {
  auto prefix =
      strict_payload(lookup_protocol_text(K::SERVER_PASSWORDS_RESET_PREFIX, language).text(), utf8);
  auto suffix =
      strict_payload(lookup_protocol_text(K::SERVER_PASSWORDS_RESET_SUFFIX, language).text(), utf8);
  if (!prefix || !suffix) {
    return std::nullopt;
  }
  prefix->append(new_password.size(), '*');
  *prefix += *suffix;
  return prefix;
}

std::optional<std::string> render_min_share_files(ProtocolLanguage language, std::uint64_t required,
                                                  std::uint64_t actual, bool utf8) {
  const std::string r = format_decimal(required);
  const std::string a = format_decimal(actual);
  return strict_payload(
      message_text(K::MIN_SHARE_FILES, language, {{"required", r}, {"actual", a}}), utf8);
}

std::optional<std::string> render_min_share_size(ProtocolLanguage language,
                                                 std::uint64_t required_bytes,
                                                 std::uint64_t actual_bytes, bool utf8) {
  const std::string r = format_decimal(required_bytes >> 20);
  const std::string a = format_decimal(actual_bytes >> 20);
  return strict_payload(message_text(K::MIN_SHARE_SIZE, language, {{"required", r}, {"actual", a}}),
                        utf8);
}

std::string render_share_requirement_refusal(ProtocolLanguage language, ProtocolTextKey operation,
                                             std::optional<std::string_view> server_name,
                                             const ShareRequirementResult& requirement,
                                             bool utf8) {
  const std::string op = fixed_text(operation, language);
  const std::string shared_files = format_decimal(requirement.shared_files);
  const std::string required_files = format_decimal(requirement.required_files);
  const std::string shared_mb = format_decimal(requirement.shared_mb);
  const std::string required_mb = format_decimal(requirement.required_mb);
  std::string text;
  if (requirement.verdict == 0) {
    text = message_text(
        K::POINT_SHARE_BLOCKED_FILES, language,
        {{"operation", op}, {"shared_files", shared_files}, {"required_files", required_files}});
  } else if (requirement.verdict == 1) {
    text =
        message_text(K::POINT_SHARE_BLOCKED_SIZE, language,
                     {{"operation", op}, {"shared_mb", shared_mb}, {"required_mb", required_mb}});
  } else {
    text = message_text(K::POINT_SHARE_BLOCKED_BOTH, language,
                        {{"operation", op},
                         {"shared_files", shared_files},
                         {"required_files", required_files},
                         {"shared_mb", shared_mb},
                         {"required_mb", required_mb}});
  }
  if (server_name) {
    text = "<" + std::string(*server_name) + "> " + text;
  }
  return lossy_payload(text, utf8);
}

std::string render_min_share_disconnect(ProtocolLanguage language, std::string_view server,
                                        std::string_view target, bool files, std::uint64_t count) {
  const std::string value = format_decimal(count);
  if (files) {
    return message_text(K::MIN_SHARE_DISCONNECT_FILES, language,
                        {{"server", server}, {"target", target}, {"shared_files", value}});
  }
  return message_text(K::MIN_SHARE_DISCONNECT_SIZE, language,
                      {{"server", server}, {"target", target}, {"shared_mb", value}});
}

std::optional<std::string> render_points_refusal(ProtocolLanguage language, std::int64_t credit,
                                                 std::uint8_t index, bool utf8) {
  const std::string value = fmt::format_int(credit).str();
  const K key = (index & 1U) != 0 ? K::POINT_FIREWALL_DOWNLOAD_REFUSED : K::POINT_DOWNLOAD_REFUSED;
  return strict_payload(message_text(key, language, {{"credit", value}}), utf8);
}

std::string render_user_not_online(ProtocolLanguage language, std::string_view nick, bool utf8) {
  std::string text = fixed_text(K::PRIVATE_MESSAGE_OFFLINE_PREFIX, language);
  text += nick;
  text += lookup_protocol_text(K::PRIVATE_MESSAGE_OFFLINE_SUFFIX, language).text();
  return lossy_payload(text, utf8);
}

std::optional<std::string> render_browse_request_notice(ProtocolLanguage language,
                                                        std::string_view requester,
                                                        std::string_view requester_ip,
                                                        std::string_view level_display_name,
                                                        bool utf8) {
  return request_notice(K::BROWSE_REQUEST_NOTICE, language, requester, requester_ip,
                        level_display_name, utf8);
}

std::string render_whois_login_count(ProtocolLanguage language, std::uint64_t count) {
  const std::string value = format_decimal(count);
  return "\r\n" + message_text(K::WHOIS_LOGIN_COUNT, language, {{"count", value}});
}

std::string render_whois_shared_size(ProtocolLanguage language, std::uint64_t size_mb,
                                     std::uint8_t style, bool label) {
  std::string line;
  if (style == 0) {
    line = "\r\n Size      : ";
  } else if (style == 1) {
    line = "\r\n共有サイズ\t\t: ";
  } else if (label) {
    line = "\r\n";
    line += lookup_protocol_text(K::WHOIS_SHARED_SIZE, language).text();
    line += "\t\t: ";
  } else {
    line = "\r\nShared Size: ";
  }
  line += format_with_thousands_commas(size_mb);
  line += " MB";
  return line;
}

std::optional<std::string> render_user_ip_report(ProtocolLanguage language, std::string_view name,
                                                 std::string_view ip, bool utf8) {
  const auto text = strict_fill(K::USER_IP_REPORT, language, {{"name", name}, {"ip", ip}});
  if (!text) {
    return std::nullopt;
  }
  return lossy_payload(*text, utf8);
}

std::string render_unknown_command(ProtocolLanguage language, std::string_view verb,
                                   std::uint8_t family, bool utf8) {
  const K suffix = family == 1   ? K::UNKNOWN_ADMIN_COMMAND_SUFFIX
                   : family == 2 ? K::UNKNOWN_SERVER_COMMAND_SUFFIX
                                 : K::UNKNOWN_COMMAND_SUFFIX;
  std::string text = fixed_text(K::UNKNOWN_COMMAND_PREFIX, language);
  text += verb;
  text += lookup_protocol_text(suffix, language).text();
  return lossy_payload(text, utf8);
}

std::vector<std::string> build_help_lines(std::span<const HelpEntry> table,
                                          const HelpViewer& viewer, ProtocolLanguage language) {
  std::vector<std::string> lines;
  HelpLineCursor cursor(table, viewer, language);
  while (auto line = cursor.next_visible_help_line()) {
    lines.push_back(std::move(*line));
  }
  lines.emplace_back(".");
  return lines;
}

std::vector<std::string> render_channel_help(const HelpViewer& viewer, ProtocolLanguage language,
                                             std::string_view invite_alias) {
  std::vector<std::string> lines = build_help_lines(channel_help_table(), viewer, language);
  if (invite_alias.empty()) {
    return lines;
  }
  const std::string invite = fixed_text(K::CHANNEL_HELP_16, language);
  for (auto it = lines.begin(); it != lines.end(); ++it) {
    if (*it == invite) {
      const std::string alias = ">" + std::string(invite_alias);
      lines.insert(it + 1,
                   message_text(K::CHANNEL_HELP_INVITE_ALIAS, language, {{"alias", alias}}));
      break;
    }
  }
  return lines;
}

std::vector<std::string> render_usermode_help(ProtocolLanguage language, bool full, bool utf8) {
  std::vector<std::string> lines;
  const auto add = [&](K key) {
    lines.push_back(lossy_payload(lookup_protocol_text(key, language).text(), utf8));
  };
  if (full) {
    for (unsigned id = 340; id <= 366; ++id) {
      add(protocol_text_key_at(id));
    }
  } else {
    add(K::USER_MODE_HELP_1);
    add(K::USER_MODE_HELP_2);
    add(K::USER_MODE_HELP_3);
    add(K::USER_MODE_HELP_29);
  }
  add(K::USER_MODE_HELP_28);
  return lines;
}

std::vector<std::string> msgserv_help_lines(ProtocolLanguage language) {
  return key_range(language, 461, 471);
}

std::vector<std::string> operserv_help_lines(ProtocolLanguage language) {
  return key_range(language, 472, 500);
}

std::vector<std::string> chanserv_help_lines(ProtocolLanguage language) {
  // CHANSERV_HELP_POINT (517) sits between the 16th and 17th lines, so the ids run on.
  return key_range(language, 501, 524);
}

std::optional<std::string> compose_consent_notice_payload(std::string_view sender,
                                                          std::string_view body, bool utf8) {
  std::string text(sender);
  text += ' ';
  text += crlf_line_ends(body);
  return strict_payload(text, utf8);
}

std::string error_text(const NoticeFrameError& error) {
  if (error.kind == NoticeFrameError::Kind::FrameRefused) {
    return protocol::error_text(error.frame);
  }
  return "notice cannot be encoded";
}

std::string error_debug(const NoticeFrameError& error) {
  if (error.kind == NoticeFrameError::Kind::FrameRefused) {
    return "FrameRefused(" + protocol::error_debug(error.frame) + ")";
  }
  return "Unencodable";
}

std::expected<std::optional<protocol::SharedBytes>, NoticeFrameError>
build_consent_notice_frame(bool enabled, std::string_view sender, std::string_view body, bool utf8,
                           std::size_t max_payload) {
  if (!enabled || trim_white_space(body).empty()) {
    return std::optional<protocol::SharedBytes>();
  }
  return notice_frame(sender, body, utf8, max_payload);
}

std::expected<std::optional<protocol::SharedBytes>, NoticeFrameError>
build_configured_notice_frame(bool enabled, std::string_view sender, std::string_view body,
                              bool suppress, bool utf8, std::size_t max_payload) {
  if (!enabled || suppress || body.empty()) {
    return std::optional<protocol::SharedBytes>();
  }
  return notice_frame(sender, body, utf8, max_payload);
}

} // namespace kestrum
