#include "linked_commands/guild_entry_lines.hpp"

#include <string>
#include <variant>

#include "protocol/guild_codec.hpp"

namespace kestrum {

std::optional<protocol::GuildSearchEntry> guild_search_entry_of(std::string_view line) {
  std::string text = "x 1 ";
  text.append(line);
  auto message = protocol::decode_guild_message(9051, text);
  if (!message) {
    return std::nullopt;
  }
  return std::get<protocol::GuildSearchResult>(*message).entry;
}

std::optional<protocol::GuildBrowseEntry> guild_browse_entry_of(std::string_view line) {
  std::string text = "x 1 ";
  text.append(line);
  auto message = protocol::decode_guild_message(9041, text);
  if (!message) {
    return std::nullopt;
  }
  return std::get<protocol::GuildBrowseResult>(*message).entry;
}

} // namespace kestrum
