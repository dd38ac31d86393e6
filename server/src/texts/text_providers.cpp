/*
 * Supplies protocol texts in three ways: fixed ones copied straight from the catalogue, help lines
 * filtered for a viewer, and terminal lines filled with an address and a time. The help tables are
 * built at compile time as pairs of text key and visibility. A cursor walks one of them, asks the
 * visibility rule about each entry and fills the version into the lines that pass. Nothing here
 * changes shared state; the cursor's position is its own.
 */
#include "texts/text_providers.hpp"

#include <algorithm>
#include <array>

#include "texts/local_time_text.hpp"

namespace kestrum {
namespace {

using K = ProtocolTextKey;
using V = HelpVisibility;

// Copies the looked-up text so that the result does not depend on the catalogue's storage.
// Placeholders in it stay unfilled.
[[nodiscard]] std::string copy_text(K key, ProtocolLanguage language) {
  return std::string(lookup_protocol_text(key, language).text());
}

// Builds a table over consecutive keys: entry i gets key first_key + i and visibility kinds[i].
// The kinds are raw HelpVisibility numbers, so renumbering that enum changes who sees which line.
// A list shorter than N still compiles, and its missing tail becomes 0, which is Always.
template <std::size_t N>
[[nodiscard]] constexpr std::array<HelpEntry, N>
numbered_table(std::uint16_t first_key, const std::array<std::uint16_t, N>& kinds) {
  std::array<HelpEntry, N> table{};
  for (std::size_t i = 0; i < N; ++i) {
    table[i] = HelpEntry{protocol_text_key_at(first_key + i), static_cast<V>(kinds[i])};
  }
  return table;
}

// Covers keys 369 to 385. The single 5 stands at index 14, so key 383 is shown to the console
// only.
constexpr auto kServerHelp =
    numbered_table<17>(369, {4, 0, 2, 2, 0, 2, 0, 0, 3, 0, 0, 3, 3, 3, 5, 0, 0});

// Covers keys 428 to 460. Each 6 directly follows a 3 (449 and 450, 451 and 452, 453 and 454): an
// admin gets the second line of such a pair, an elite the first.
constexpr auto kAdminHelp =
    numbered_table<33>(428, {4, 0, 2, 1, 1, 2, 2, 2, 1, 1, 3, 2, 1, 1, 1, 1, 1,
                             3, 1, 2, 3, 3, 6, 3, 6, 3, 6, 1, 1, 2, 1, 1, 1});

// Key 404 (the invite alias line) is not listed: it only enters after the ">invite" line.
constexpr std::array<HelpEntry, 39> kChannelHelp = [] {
  // Keys are written out because the gap in their run rules out numbered_table. The row order is
  // the order in which the cursor yields the lines.
  constexpr std::array<std::pair<std::uint16_t, std::uint16_t>, 39> rows = {{
      {388, 4}, {389, 0}, {390, 1}, {391, 7}, {392, 7}, {393, 7}, {394, 7}, {395, 1},
      {396, 5}, {397, 0}, {398, 1}, {399, 1}, {400, 0}, {401, 0}, {402, 0}, {403, 0},
      {405, 7}, {406, 1}, {407, 2}, {408, 1}, {409, 1}, {410, 0}, {411, 1}, {412, 1},
      {413, 7}, {414, 7}, {415, 0}, {416, 0}, {417, 1}, {418, 1}, {419, 1}, {420, 1},
      {421, 8}, {422, 7}, {423, 7}, {424, 0}, {425, 0}, {426, 7}, {427, 0},
  }};
  std::array<HelpEntry, 39> table{};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    table[i] = HelpEntry{protocol_text_key_at(rows[i].first), static_cast<V>(rows[i].second)};
  }
  return table;
}();

[[nodiscard]] std::string fill_version(std::string_view text) {
  constexpr std::string_view placeholder = "{version}";
  std::string out;
  out.reserve(text.size());
  while (true) {
    const std::size_t at = text.find(placeholder);
    // When no placeholder is left, at is npos and substr takes the whole remainder, so the tail is
    // copied before the return. The inserted version is not scanned, because only the source view
    // moves forward.
    out += text.substr(0, at);
    if (at == std::string_view::npos) {
      return out;
    }
    out += server_version_string();
    text.remove_prefix(at + placeholder.size());
  }
}

[[nodiscard]] std::string terminal_address_text(const IpAddress& address) {
  const auto& o = address.octets;
  const bool mapped =
      address.is_v6() &&
      std::all_of(o.begin(), o.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
      o[10] == 0xFF && o[11] == 0xFF;
  if (!mapped) {
    return ip_address_text(address);
  }
  IpAddress v4;
  v4.octets[0] = o[12];
  v4.octets[1] = o[13];
  v4.octets[2] = o[14];
  v4.octets[3] = o[15];
  return ip_address_text(v4);
}

} // namespace

std::string ProtocolTextSource::unregistered_login_rejection_text() const {
  return copy_text(K::UNREGISTERED_AUTH_REJECTION, language_);
}
std::string ProtocolTextSource::wrong_password_rejection_text() const {
  return copy_text(K::WRONG_PASSWORD_REJECTION, language_);
}
std::string ProtocolTextSource::share_invalid_arguments_text() const {
  return copy_text(K::SHARE_INVALID_ARGUMENTS, language_);
}
std::string ProtocolTextSource::invalid_speed_text() const {
  return copy_text(K::SET_SPEED_INVALID_SPEED, language_);
}
std::string ProtocolTextSource::password_changed_text() const {
  return copy_text(K::SET_PASS_CHANGED, language_);
}

std::optional<std::string> ProtocolTextSource::channel_join_error_text(std::uint8_t kind) const {
  // The position in this array is the refusal kind, so the order must not change: kind 3 picks
  // CHANNEL_FULL, and kind 5 is past the end and has no text.
  static constexpr std::array<K, 5> keys = {K::INVALID_CHANNEL, K::CHANNEL_CREATE_DENIED,
                                            K::TOO_MANY_CHANNELS, K::CHANNEL_FULL,
                                            K::PERMISSION_DENIED_BODY};
  if (kind >= keys.size()) {
    return std::nullopt;
  }
  return copy_text(keys[kind], language_);
}

std::pair<ProtocolTextRef, ProtocolTextRef>
ProtocolTextSource::private_message_offline_texts() const {
  return {lookup_protocol_text(K::PRIVATE_MESSAGE_OFFLINE_PREFIX, language_),
          lookup_protocol_text(K::PRIVATE_MESSAGE_OFFLINE_SUFFIX, language_)};
}

bool is_help_entry_visible(HelpVisibility visibility, const HelpViewer& viewer) noexcept {
  switch (visibility) {
  case V::Always:
    return true;
  case V::ModeratorOrAbove:
    return is_moderator_or_above(viewer.level);
  case V::AdminOrAbove:
    return at_least(viewer.level, UserLevel::Admin);
  case V::EliteOrAbove:
    return at_least(viewer.level, UserLevel::Elite);
  case V::NotConsole:
    return !viewer.is_console;
  case V::ConsoleOnly:
    return viewer.is_console;
  case V::AdminOnly:
    return viewer.level == UserLevel::Admin;
  case V::ChannelOperator:
    return viewer.operates_channel;
  case V::ChannelOperatorOrOpenTopic:
    return viewer.operates_channel || viewer.topic_open_to_members;
  }
  // Reached only by a value outside the enum, which the casts in the tables would let through;
  // such a line stays hidden.
  return false;
}

std::span<const HelpEntry> server_help_table() noexcept {
  return kServerHelp;
}
std::span<const HelpEntry> admin_help_table() noexcept {
  return kAdminHelp;
}
std::span<const HelpEntry> channel_help_table() noexcept {
  return kChannelHelp;
}

std::optional<std::string> HelpLineCursor::next_visible_help_line() {
  while (position_ < table_.size()) {
    // The position moves on before the test, so a hidden entry is passed once and the next call
    // resumes behind the last line returned. An ordinary user outside the console gets server
    // entries 0, 1 and then 4, as 2 and 3 need an admin. Once the end is reached, every further
    // call returns none.
    const HelpEntry& entry = table_[position_++];
    if (is_help_entry_visible(entry.visibility, viewer_)) {
      return fill_version(lookup_protocol_text(entry.key, language_).text());
    }
  }
  return std::nullopt;
}

void multi_login_terminal_lines(std::span<const TerminalRecord> terminals,
                                ProtocolLanguage language, std::string_view fallback,
                                std::vector<std::string>& lines) {
  // The two fields fall back separately, so a record without a login time still shows its address.
  // Lines already in the vector are kept.
  for (const TerminalRecord& terminal : terminals) {
    const std::string ip =
        terminal.address ? terminal_address_text(*terminal.address) : std::string(fallback);
    const std::string login_time =
        terminal.login_time ? format_local_datetime(*terminal.login_time) : std::string(fallback);
    lines.push_back(render_protocol_text(K::MULTI_LOGIN_TERMINAL, language,
                                         {{"ip", ip}, {"login_time", login_time}}));
  }
}

std::string_view transfer_kind_name(TransferKind kind) noexcept {
  switch (kind) {
  case TransferKind::Download:
    return "Download";
  case TransferKind::DownloadFirewall:
    return "DownloadFirewall";
  case TransferKind::UploadAccepted:
    return "UploadAccepted";
  case TransferKind::UploadFailed:
    return "UploadFailed";
  }
  // A value outside the enum reads the same as Download.
  return "Download";
}

} // namespace kestrum
