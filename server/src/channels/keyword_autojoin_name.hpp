#pragma once

// Keyword auto-join: a user who shares a file whose name starts with the configured
// keyword is offered the channel that the rest of the name spells. Pure and
// thread-safe.

#include <optional>
#include <span>
#include <vector>
#include <string>
#include <string_view>

namespace kestrum {

// The candidate channel name of the shared file `path`: its last component (after the
// last "/" or "\"), which must begin with `keyword` (exact bytes), without the keyword
// and without everything from its first "." on; none when the name does not begin with
// the keyword or nothing is left.
[[nodiscard]] std::optional<std::string> keyword_autojoin_name(std::string_view path,
                                                               std::string_view keyword);

// The keyword channels of newly shared files, in the files' order (duplicates kept): of
// each name's base name (after the last "/" or "\"), when it begins with `prefix` (exact
// bytes), the rest cut before its last "." (the whole rest without one); an empty rest
// names nothing. Unlike keyword_autojoin_name, "#x.y.z" names "x.y".
[[nodiscard]] std::vector<std::string> keyword_file_channels(std::span<const std::string> file_names,
                                                             std::string_view prefix);

} // namespace kestrum
