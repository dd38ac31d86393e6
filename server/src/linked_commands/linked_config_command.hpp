#pragma once

// A remote user's variable command (8033 "nick arguments"): the nick must be the
// directory user of the origin link, spelt as the directory spells it, else nothing
// happens. In the arguments every "=" counts as a space; word 1 is the reply word, word
// 2 the variable (its letter case ignored), word 3 the new value:
//   one word     every variable, one line each: "<server> <name> = <value>"
//   two words    that variable's line, or "<server> " and text 77 for an unknown name
//   three words  from Elite up (the level the directory holds): the change (updater
//                "remote-config"); done: text 50 naming the user to the operators and,
//                to the user, text 50 naming this server; refused: text 78. Below
//                Elite: text 79, nothing changed.
// Each line goes back over the origin link as an 8034 "nick word line" (a line that
// cannot be sent is skipped). Answered in every case.

#include <boost/asio/awaitable.hpp>

#include "linked_commands/linked_command_context.hpp"
#include "links/frames/link_frame.hpp"

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<LinkCommandOutcome>
run_linked_config_command(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                          const LinkFrame& frame);

} // namespace kestrum
