#pragma once

// The entry rule every deny list shares, apart from the list's store so that readers of
// imported lists need no database.

#include <string>
#include <vector>

namespace kestrum {

// `entries` without later repeats of an earlier text (exact bytes), order otherwise kept.
[[nodiscard]] std::vector<std::string> dedupe_text_entries(std::vector<std::string> entries);

} // namespace kestrum
