#pragma once

// The filename block list of linked servers kept in step: 8031 clears the list, 8032
// adds the one rule its payload holds. Both run only while the link settings share block
// lists (sync_blocks); addressed they end Answered, flooded Executed (so the flood goes
// on), and that outcome stays when sharing is off, the payload holds no rule, or the rule
// is a single character ("KESTRUM_FILENAME_BLOCKLIST_REJECTED link
// single-character-rule"). Any other failure of the list writes
// "KESTRUM_FILENAME_BLOCKLIST_DEGRADED link error=<text>" and ends Dropped.

#include <boost/asio/awaitable.hpp>

#include "linked_commands/linked_command_context.hpp"
#include "links/frames/link_frame.hpp"

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<LinkCommandOutcome>
run_linked_block_list(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                      const LinkFrame& frame);

} // namespace kestrum
