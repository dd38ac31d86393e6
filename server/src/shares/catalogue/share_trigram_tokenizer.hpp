#pragma once

// The word index's tokenizer, "kestrum_trigram" (share_catalogue_statements.hpp): SQLite's
// built-in trigram tokenizer with a shorter path for the names most clients share.
//
// It yields exactly the built-in's tokens (the same bytes, offsets and flags, in the same
// order) for every input, so that an index it wrote and a query it splits agree with
// one the built-in would write. It takes the built-in's arguments and makes a built-in
// tokenizer with them; a text of ASCII bytes without NUL (up to 1,024 bytes, with only
// the case_sensitive argument) is split here, each run of three bytes case folded as the
// built-in folds ASCII (A-Z to a-z unless case_sensitive is 1); every other text goes to
// the built-in tokenizer.
//
// Each connection that reads or writes share_words registers it first: the index names
// it, and SQLite refuses the table on a connection that does not know it.

#include <expected>

#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

inline constexpr const char* kShareTrigramTokenizer = "kestrum_trigram";

// Registers the tokenizer on `connection`; SQLite's error when FTS5 or its trigram
// tokenizer is missing, or the registration fails.
[[nodiscard]] std::expected<void, SqliteError>
register_share_trigram_tokenizer(Connection& connection);

} // namespace kestrum
