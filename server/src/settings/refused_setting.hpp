#pragma once

// The failure of a settings value that breaks its rule, naming the value as the stored
// runtime document names it ("open_nap_runtime" of app_settings), so that a start that
// refuses a stored value says which one: `invalid OpenNap settings: "maxSessions":0`.
// The setters and the reader of the stored sections use it; an API write maps the
// failure to its own code and shows none of it.
//
// The value is written as in the document: a number in decimal, a text as a JSON string
// (control characters escaped, cut after 64 characters with "..." before the closing
// quote), a list or an object by its key alone ("clientBlockRules"), a password hash by
// its key alone. Pure.

#include <cstdint>
#include <expected>
#include <string_view>

#include "persistence/settings/open_nap_settings_error.hpp"

namespace kestrum {

[[nodiscard]] std::unexpected<OpenNapSettingsError> refused_setting(std::string_view key,
                                                                    std::uint64_t value);
[[nodiscard]] std::unexpected<OpenNapSettingsError> refused_text_setting(std::string_view key,
                                                                         std::string_view value);
// The key alone: a list, an object, a secret.
[[nodiscard]] std::unexpected<OpenNapSettingsError> refused_setting(std::string_view key);

} // namespace kestrum
