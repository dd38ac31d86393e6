#pragma once

// Keyword auto-join: a user who shares a file whose name starts with the configured
// keyword is offered the channel that the rest of the name spells. Pure and
// thread-safe.

#include <span>
#include <vector>
#include <string>
#include <string_view>

namespace kestrum {

// The keyword channels of newly shared files, in the files' order (duplicates kept): of
// each name's base name (after the last "/" or "\"), when it begins with `prefix` (exact
// bytes), the rest cut before its last "." (the whole rest without one); an empty rest
// names nothing. "#x.y.z" names "x.y".
[[nodiscard]] std::vector<std::string> keyword_file_channels(std::span<const std::string> file_names,
                                                             std::string_view prefix);

} // namespace kestrum
