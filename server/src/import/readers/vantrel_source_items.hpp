#pragma once

// The source channels a selection takes from the earlier server's folder, and the
// ImportItemError the import reports for a selection's items.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "import/readers/vantrel_channels.hpp"

namespace kestrum {

// The import's refusals of a selection's items.
struct ImportItemError {
  enum class Kind : std::uint8_t {
    MissingFile,    // "missing-file": a selected family's file is not in the folder
    UnknownChannel, // "unknown-channel": a selected channel name names no source channel
  };
  Kind kind = Kind::MissingFile;
  std::string name; // the file name, or the channel name as the operator gave it
  friend bool operator==(const ImportItemError&, const ImportItemError&) = default;
};
[[nodiscard]] std::string_view error_code(const ImportItemError& error) noexcept;
[[nodiscard]] std::string error_debug(const ImportItemError& error);

// The source channels the operator chose, in source order, names matched ignoring ASCII
// case; all of them without a choice. A chosen name of 0 or over 32 bytes, holding NUL,
// CR or LF, or matching no source channel is UnknownChannel (names tried in byte order).
[[nodiscard]] std::expected<std::vector<ImportedChannel>, ImportItemError> filter_selected_channels(
    const std::optional<std::set<std::string, std::less<>>>& selection,
    std::vector<ImportedChannel> channels);

} // namespace kestrum
