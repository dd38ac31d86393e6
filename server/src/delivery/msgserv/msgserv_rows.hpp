#pragma once

// The row reader of the offline message store's listing query: each result row of
//
//   SELECT id, unread, stamp_date, stamp_time, sender, body FROM msgserv_messages ...
//
// becomes one MsgServMessage (msgserv_store.hpp): id (integer), unread (true when the
// stored integer is not 0), the date and time stamps, sender and body (texts). Columns
// are read strictly: a NULL or a value of another storage class is the listing's error,
// not a skipped row. The message's recipient is not among the columns and stays empty.
//
// Pure over the statement the caller prepared and bound; thread-compatible.

#include <expected>
#include <optional>
#include <vector>

#include "delivery/msgserv/msgserv_store.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

// The next message of the rows, none at their end, or the error of the row step or of a
// column read.
[[nodiscard]] std::expected<std::optional<MsgServMessage>, SqliteError>
read_msgserv_message(Statement& rows);

// Every message of the rows in query order; the first error ends the listing.
[[nodiscard]] std::expected<std::vector<MsgServMessage>, SqliteError>
read_msgserv_messages(Statement& rows);

} // namespace kestrum
