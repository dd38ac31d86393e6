#pragma once

// The cursor and field readers behind guild_codec.hpp: each reader takes one field off
// the front of the line (the kinds and their rules are listed there) and reports a
// broken rule as none; a failed read leaves the cursor where it stopped, and the caller
// gives the whole line up. Also the three entry readers, which the encoder uses to check
// its own output. Internal to the codec.

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/guild/guild_message.hpp"

namespace kestrum::protocol::guild_line {

// No double quote and no control byte: a filename or a quoted text.
[[nodiscard]] bool is_plain_quoted_text(std::string_view text) noexcept;
[[nodiscard]] bool is_printable_word(std::string_view text) noexcept;
[[nodiscard]] bool is_lower_hex(std::string_view text, std::size_t length) noexcept;
// "-" or a valid server label.
[[nodiscard]] bool is_label_field(std::string_view text) noexcept;
// 0 to 32 bytes, each 33 to 126.
[[nodiscard]] bool is_cookie(std::string_view text) noexcept;
// Canonical decimal of at most `max`.
[[nodiscard]] std::optional<std::uint64_t> canonical_number(std::string_view text,
                                                            std::uint64_t max) noexcept;

class Cursor {
public:
  explicit Cursor(std::string_view line) noexcept : line_(line) {}

  // The text up to the next space, not empty; the cursor moves past that one space.
  std::optional<std::string_view> next() noexcept;
  // The whole remaining text, not empty and without a space.
  std::optional<std::string_view> last() noexcept;
  // The whole remaining text as it is (possibly empty).
  std::string_view rest() noexcept;
  // '"' text '"' SP: the text, which holds no double quote.
  std::optional<std::string_view> quoted() noexcept;
  // The remaining text as '"' text '"': at least two characters, no other double quote
  // and no control byte.
  std::optional<std::string_view> quoted_tail() noexcept;

  [[nodiscard]] bool at_end() const noexcept { return pos_ == line_.size(); }

  // Typed readers over next() (or last() with `final`).
  std::optional<std::uint64_t> number(std::uint64_t max, bool final = false) noexcept;
  std::optional<std::string_view> server_name(bool final = false) noexcept;
  std::optional<std::string_view> token(bool final = false) noexcept;
  std::optional<std::string_view> printable(bool final = false) noexcept;

private:
  std::string_view line_;
  std::size_t pos_ = 0;
};

// The entries as the whole remaining line; none when a rule is broken.
[[nodiscard]] std::optional<GuildBrowseEntry> read_browse_entry(Cursor& cursor);
[[nodiscard]] std::optional<GuildSearchEntry> read_search_entry(Cursor& cursor);
[[nodiscard]] std::optional<GuildTransferEntry> read_transfer_entry(Cursor& cursor);

} // namespace kestrum::protocol::guild_line
