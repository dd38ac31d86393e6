#pragma once

// What the administration log views take from the log output settings (LogStreamFilter,
// the part of LogOutputSettings that log_settings.hpp declares): which operation
// categories they show and whether diagnostic capture runs (then they show every
// category). Read once when a view starts; a later change of the settings reaches the
// next view, except that the capture expiry is compared with the clock each time.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "observability/log_settings.hpp"
#include "observability/operation_event.hpp"

namespace kestrum {

// The filter of the stored settings; the default filter (everything shown, no capture)
// when there is no database. Blocking.
[[nodiscard]] std::expected<LogStreamFilter, LogOutputSettingsError>
load_log_stream_filter(const std::optional<Database>& db);

// Capture runs while an expiry is set and `now_unix` (0 before 1970) is below it.
[[nodiscard]] bool diagnostic_capture_active(const LogStreamFilter& filter, std::uint64_t now_unix);

// The categories shown, in category order: all of them while capture runs; otherwise
// login and logout, search, browse and transfer as the filter says, and always the rest.
[[nodiscard]] std::vector<OperationCategory> visible_log_categories(const LogStreamFilter& filter,
                                                                    bool capture_active);
[[nodiscard]] bool category_visible(const LogStreamFilter& filter, bool capture_active,
                                    OperationCategory category);

// The notice modes a request names, canonical and sorted; the first name that matches
// no mode (compared ignoring ASCII case) is the error.
[[nodiscard]] std::expected<std::set<std::string>, std::string>
parse_notice_modes(const std::vector<std::string>& names);

} // namespace kestrum
