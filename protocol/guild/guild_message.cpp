/*
 * Turns guild values into the text that travels in a line: a user level into its word, an entry
 * into its space-separated fields.
 */
#include "protocol/guild/guild_message.hpp"

#include <fmt/format.h>

namespace kestrum::protocol {

std::string_view guild_level_word(GuildUserLevel level) noexcept {
  switch (level) {
  case GuildUserLevel::Leech:
    return "Leech";
  case GuildUserLevel::User:
    return "User";
  case GuildUserLevel::Moderator:
    return "Moderator";
  case GuildUserLevel::Admin:
    return "Admin";
  case GuildUserLevel::Elite:
    return "Elite";
  }
  // Reached only by a value outside the five enumerators, such as a cast 9, which then reads as
  // "User".
  return "User";
}

// `meta` already holds its inner spaces, so one placeholder writes several fields.
std::string entry_text(const GuildBrowseEntry& entry) {
  return fmt::format("{} \"{}\" {}", entry.nick, entry.filename, entry.meta);
}

std::string entry_text(const GuildSearchEntry& entry) {
  return fmt::format("\"{}\" {} {} {} {}", entry.filename, entry.meta, entry.nick, entry.number,
                     entry.tail);
}

std::string entry_text(const GuildTransferEntry& entry) {
  return fmt::format("{} {} {} \"{}\" {} {}", entry.nick, entry.ip, entry.port, entry.filename,
                     entry.md5, entry.speed);
}

} // namespace kestrum::protocol
