#pragma once

// The sender gate of the linked command executor: a linked command row's `.sender_level`
// (links/link_command_table.hpp), checked once for every command of the row before its
// operation runs, so that no operation checks it again.
//
// First the row's `.fields_first`: a payload without what it names ends as it says.
// Then the sender the payload names as its first word, through
// resolve_link_command_sender (linked_command_sender.hpp) at the row's level; a refused
// one ends as the row's `.refused_sender` says. A passed sender is what the operation
// acts for.
//
// Pure apart from the directory's own lock and the lines it writes; thread-safe.

#include <expected>

#include "delivery/directory/user_directory.hpp"
#include "linked_commands/linked_command_sender.hpp"
#include "links/frames/link_frame.hpp"
#include "links/link_command_origin.hpp"
#include "links/link_command_table.hpp"

namespace kestrum {

// The checked sender of a command of `row` (a row with a sender level), or how the
// command ends when its fields or its sender are refused (the lines written).
[[nodiscard]] std::expected<PrivilegedSender, LinkCommandOutcome>
pass_linked_sender_gate(const UserDirectory* directory, const LinkCommandRow& row,
                        const LinkCommandOrigin& origin, const LinkFrame& frame);

} // namespace kestrum
