#pragma once

// Catalogue and link answer lines read as guild entries: a 201 payload as a search entry,
// a 212 payload as a browse entry (through the guild codec's own field rules); none when
// the line does not read as one.

#include <optional>
#include <string_view>

#include "protocol/guild/guild_message.hpp"

namespace kestrum {

[[nodiscard]] std::optional<protocol::GuildSearchEntry> guild_search_entry_of(std::string_view line);
[[nodiscard]] std::optional<protocol::GuildBrowseEntry> guild_browse_entry_of(std::string_view line);

} // namespace kestrum
