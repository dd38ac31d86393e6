#include "protocol/guild/guild_line_reader.hpp"

#include <cstring>
#include <string>

#include "encoding/ascii_case.hpp"
#include "encoding/hex_digits.hpp"
#include "encoding/unsigned_decimal.hpp"
#include "protocol/guild/guild_names.hpp"

namespace kestrum::protocol::guild_line {

bool is_plain_quoted_text(std::string_view text) noexcept {
  return text.find('"') == std::string_view::npos && !encoding::has_ascii_control(text);
}

bool is_printable_word(std::string_view text) noexcept {
  if (text.empty() || text.size() > 255) {
    return false;
  }
  for (const char c : text) {
    const auto value = static_cast<unsigned char>(c);
    if (value < 33 || value > 126) {
      return false;
    }
  }
  return true;
}

bool is_lower_hex(std::string_view text, std::size_t length) noexcept {
  if (text.size() != length) {
    return false;
  }
  for (const char c : text) {
    if (encoding::lower_hex_digit_value(c) < 0) {
      return false;
    }
  }
  return true;
}

bool is_label_field(std::string_view text) noexcept {
  return text == "-" || is_valid_server_label(text);
}

bool is_cookie(std::string_view text) noexcept {
  return text.empty() || (text.size() <= 32 && is_printable_word(text));
}

std::optional<std::uint64_t> canonical_number(std::string_view text, std::uint64_t max) noexcept {
  if (text.size() > 1 && text.front() == '0') {
    return std::nullopt;
  }
  return encoding::parse_decimal_digits(text, max);
}

std::optional<std::string_view> Cursor::next() noexcept {
  const std::size_t space = line_.find(' ', pos_);
  if (space == std::string_view::npos || space == pos_) {
    return std::nullopt;
  }
  const std::string_view field = line_.substr(pos_, space - pos_);
  pos_ = space + 1;
  return field;
}

std::optional<std::string_view> Cursor::last() noexcept {
  const std::string_view field = line_.substr(pos_);
  if (field.empty() || field.find(' ') != std::string_view::npos) {
    return std::nullopt;
  }
  pos_ = line_.size();
  return field;
}

std::string_view Cursor::rest() noexcept {
  const std::string_view field = line_.substr(pos_);
  pos_ = line_.size();
  return field;
}

std::optional<std::string_view> Cursor::quoted() noexcept {
  if (pos_ >= line_.size() || line_[pos_] != '"') {
    return std::nullopt;
  }
  const std::size_t close = line_.find('"', pos_ + 1);
  if (close == std::string_view::npos || close + 1 >= line_.size() || line_[close + 1] != ' ') {
    return std::nullopt;
  }
  const std::string_view field = line_.substr(pos_ + 1, close - pos_ - 1);
  pos_ = close + 2;
  return field;
}

std::optional<std::string_view> Cursor::quoted_tail() noexcept {
  const std::string_view tail = line_.substr(pos_);
  if (tail.size() < 2 || tail.front() != '"' || tail.back() != '"') {
    return std::nullopt;
  }
  const std::string_view inner = tail.substr(1, tail.size() - 2);
  if (!is_plain_quoted_text(inner)) {
    return std::nullopt;
  }
  pos_ = line_.size();
  return inner;
}

std::optional<std::uint64_t> Cursor::number(std::uint64_t max, bool final) noexcept {
  const auto field = final ? last() : next();
  if (!field) {
    return std::nullopt;
  }
  return canonical_number(*field, max);
}

std::optional<std::string_view> Cursor::server_name(bool final) noexcept {
  const auto field = final ? last() : next();
  if (!field || !is_valid_guild_name(*field)) {
    return std::nullopt;
  }
  return field;
}

std::optional<std::string_view> Cursor::token(bool final) noexcept {
  const auto field = final ? last() : next();
  if (!field || !is_guild_token(*field)) {
    return std::nullopt;
  }
  return field;
}

std::optional<std::string_view> Cursor::printable(bool final) noexcept {
  const auto field = final ? last() : next();
  if (!field || !is_printable_word(*field)) {
    return std::nullopt;
  }
  return field;
}

namespace {

// Five printable words joined by single spaces; the fifth ends the line when `final`.
std::optional<std::string> read_meta(Cursor& cursor, bool final) {
  std::string meta;
  for (int i = 0; i < 5; ++i) {
    const auto word = cursor.printable(final && i == 4);
    if (!word) {
      return std::nullopt;
    }
    if (i > 0) {
      meta.push_back(' ');
    }
    meta.append(*word);
  }
  return meta;
}

} // namespace

std::optional<GuildBrowseEntry> read_browse_entry(Cursor& cursor) {
  const auto nick = cursor.token();
  if (!nick) {
    return std::nullopt;
  }
  const auto filename = cursor.quoted();
  if (!filename || encoding::has_ascii_control(*filename)) {
    return std::nullopt;
  }
  auto meta = read_meta(cursor, true);
  if (!meta) {
    return std::nullopt;
  }
  return GuildBrowseEntry{std::string(*nick), std::string(*filename), std::move(*meta)};
}

std::optional<GuildSearchEntry> read_search_entry(Cursor& cursor) {
  const auto filename = cursor.quoted();
  if (!filename || encoding::has_ascii_control(*filename)) {
    return std::nullopt;
  }
  auto meta = read_meta(cursor, false);
  if (!meta) {
    return std::nullopt;
  }
  const auto nick = cursor.token();
  const auto number = nick ? cursor.number(UINT32_MAX) : std::nullopt;
  if (!number) {
    return std::nullopt;
  }
  const std::string_view tail = cursor.rest();
  if (tail.empty() || encoding::has_ascii_control(tail)) {
    return std::nullopt;
  }
  return GuildSearchEntry{std::string(*filename), std::move(*meta), std::string(*nick),
                          static_cast<std::uint32_t>(*number), std::string(tail)};
}

std::optional<GuildTransferEntry> read_transfer_entry(Cursor& cursor) {
  const auto nick = cursor.token();
  const auto ip = nick ? cursor.number(UINT32_MAX) : std::nullopt;
  const auto port = ip ? cursor.number(UINT16_MAX) : std::nullopt;
  const auto filename = port ? cursor.quoted() : std::nullopt;
  if (!filename || encoding::has_ascii_control(*filename)) {
    return std::nullopt;
  }
  const auto md5 = cursor.printable();
  const auto speed = md5 ? cursor.number(10, true) : std::nullopt;
  if (!speed) {
    return std::nullopt;
  }
  return GuildTransferEntry{std::string(*nick),
                            static_cast<std::uint32_t>(*ip),
                            static_cast<std::uint16_t>(*port),
                            std::string(*filename),
                            std::string(*md5),
                            static_cast<std::uint8_t>(*speed)};
}

} // namespace kestrum::protocol::guild_line
