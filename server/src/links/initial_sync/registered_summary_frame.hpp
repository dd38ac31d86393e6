#pragma once

// The summary 8020 through which a Kestrum link learns of one registered account of
// this server: the account's name, level and figures (downloads, uploads, last IPv4
// address as a signed 32-bit number, last-seen time, state bits, the order the receiving
// side reads them, linked_commands/linked_account_row.hpp), its password in the link's
// credential form, and in the Kestrum extension its point balance with the balance's
// time ("-" without one) and, when `email` asks for it, the recovery address ("-" for
// none), then the account's version, claim time and registration times, by which the
// peer chooses between its copy and this one (persistence/links/linked_account_merge.hpp).
// The account publication and the follow-up of an initial sync build it here.
//
// The notice's credential moves into the frame (the summary wipes it); the frame carries
// a secret and is never logged. Pure.

#include <optional>

#include "links/frames/link_frame.hpp"
#include "links/frames/registered_account_row.hpp"
#include "links/sync/registered_sync_records.hpp"

namespace kestrum {

// None when the frame cannot be built (a name the link form cannot hold, an address
// that is no e-mail address).
[[nodiscard]] std::optional<LinkFrame> registered_summary_frame(RegisteredNotice& notice,
                                                                const Summary8020Email& email);

} // namespace kestrum
