/*
 * Derives channel names from file paths by stripping the directory, the prefix and the last
 * extension, keeping no state between calls.
 */
#include "channels/keyword_autojoin_name.hpp"

namespace kestrum {

std::vector<std::string> keyword_file_channels(std::span<const std::string> file_names,
                                               std::string_view prefix) {
  std::vector<std::string> channels;
  for (const std::string& path : file_names) {
    const std::size_t separator = path.find_last_of("/\\");
    const std::string_view file = separator == std::string::npos
                                      ? std::string_view(path)
                                      : std::string_view(path).substr(separator + 1);
    if (!file.starts_with(prefix)) {
      continue;
    }
    const std::string_view rest = file.substr(prefix.size());
    // The dot is searched after the prefix, so one inside the prefix never cuts: with prefix "k.",
    // "k.room" gives "room".
    const std::size_t dot = rest.rfind('.');
    const std::string_view name = dot == std::string_view::npos ? rest : rest.substr(0, dot);
    if (!name.empty()) {
      channels.emplace_back(name);
    }
  }
  return channels;
}

} // namespace kestrum
