#include "settings/refused_setting.hpp"

#include <string>
#include <utility>

#include "core/text_trim.hpp"
#include "json/json_value.hpp"

namespace kestrum {
namespace {

// A stored text longer than this is cut in the failure: the line names the value, it
// does not copy a message of the day.
constexpr std::size_t kShownTextChars = 64;

std::string quoted_key(std::string_view key) {
  return JsonValue(key).to_json_text();
}

std::unexpected<OpenNapSettingsError> refused(std::string text) {
  OpenNapSettingsError error =
      OpenNapSettingsError::of(OpenNapSettingsError::Kind::InvalidSettings);
  error.refused = std::move(text);
  return std::unexpected(std::move(error));
}

} // namespace

std::unexpected<OpenNapSettingsError> refused_setting(std::string_view key, std::uint64_t value) {
  return refused(quoted_key(key) + ":" + std::to_string(value));
}

std::unexpected<OpenNapSettingsError> refused_text_setting(std::string_view key,
                                                           std::string_view value) {
  const std::string_view shown = utf8_prefix(value, kShownTextChars);
  std::string text = JsonValue(shown).to_json_text();
  if (shown.size() < value.size()) {
    text.insert(text.size() - 1, "...");
  }
  return refused(quoted_key(key) + ":" + text);
}

std::unexpected<OpenNapSettingsError> refused_setting(std::string_view key) {
  return refused(quoted_key(key));
}

} // namespace kestrum
