#include "import/readers/vantrel_source_items.hpp"

#include <fmt/format.h>

#include "encoding/ascii_case.hpp"

namespace kestrum {
namespace {

bool valid_channel_choice(std::string_view name) noexcept {
  return !name.empty() && name.size() <= 32 &&
         name.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

} // namespace

std::string_view error_code(const ImportItemError& error) noexcept {
  return error.kind == ImportItemError::Kind::MissingFile ? "missing-file" : "unknown-channel";
}

std::string error_debug(const ImportItemError& error) {
  return fmt::format("{}({:?})",
                     error.kind == ImportItemError::Kind::MissingFile ? "MissingFile" : "UnknownChannel",
                     error.name);
}

std::expected<std::vector<ImportedChannel>, ImportItemError> filter_selected_channels(
    const std::optional<std::set<std::string, std::less<>>>& selection,
    std::vector<ImportedChannel> channels) {
  if (!selection) {
    return channels;
  }
  const auto chosen = [&](std::string_view name) {
    if (!valid_channel_choice(name)) {
      return false;
    }
    for (const auto& wanted : *selection) {
      if (encoding::ascii_iequals(wanted, name)) {
        return true;
      }
    }
    return false;
  };
  for (const auto& wanted : *selection) {
    bool known = false;
    if (valid_channel_choice(wanted)) {
      for (const auto& channel : channels) {
        if (encoding::ascii_iequals(wanted, channel.name)) {
          known = true;
          break;
        }
      }
    }
    if (!known) {
      return std::unexpected(ImportItemError{ImportItemError::Kind::UnknownChannel, wanted});
    }
  }
  std::vector<ImportedChannel> kept;
  for (auto& channel : channels) {
    if (chosen(channel.name)) {
      kept.push_back(std::move(channel));
    }
  }
  return kept;
}

} // namespace kestrum
