#include "linked_commands/guild_entry_lines.hpp"

#include <string>
#include <variant>

#include "protocol/guild/guild_codec.hpp"

namespace kestrum {

namespace {

// The entry of a result line as a guild peer sends it: read behind a stand-in origin and
// request id as the result message of `type`; none when it does not read.
template <class Result>
std::optional<decltype(Result::entry)> entry_of(std::string_view line, std::uint16_t type) {
  std::string text = "x 1 ";
  text.append(line);
  auto message = protocol::decode_guild_message(type, text);
  if (!message) {
    return std::nullopt;
  }
  return std::get<Result>(*message).entry;
}

} // namespace

std::optional<protocol::GuildSearchEntry> guild_search_entry_of(std::string_view line) {
  return entry_of<protocol::GuildSearchResult>(line, 9051);
}

std::optional<protocol::GuildBrowseEntry> guild_browse_entry_of(std::string_view line) {
  return entry_of<protocol::GuildBrowseResult>(line, 9041);
}

} // namespace kestrum
