#pragma once

// Which areas of the server's settings an import overwrites: the runtime settings
// compared member by member with what the plan writes, and the separate stores (channel
// policy, block and deny lists, points, link, compatibility and log output settings)
// compared value by value. Shown before the import is confirmed and kept in its report
// and fingerprint. Pure.

#include <cstddef>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "import/errors/vantrel_import_error.hpp"
#include "import/plan/vantrel_settings_plan.hpp"
#include "json/json_value.hpp"

namespace kestrum {

inline constexpr std::string_view kChannelLimitWarning =
    "max-channels-total-at-most-registered-channels";

struct ImportSettingsSelection {
  std::vector<std::string> overwritten; // area labels, byte order, each once
  std::vector<std::string> warnings;
  std::size_t channels_to_create = 0;
  friend bool operator==(const ImportSettingsSelection&, const ImportSettingsSelection&) = default;
};

// The area of a runtime settings member ("motd" -> "motd", "showOperators" ->
// "channel"); "other" for a member the table does not name. Exact, case-sensitive.
[[nodiscard]] std::string_view settings_member_area(std::string_view member);

// The areas of the members that differ between two settings objects: a member on one
// side only differs, so does a floating-point value that is not a number.
[[nodiscard]] std::set<std::string> changed_settings_areas(const JsonValue::Object& current,
                                                           const JsonValue::Object& planned);

// The plan against the target state it was planned on (`plan.current`, whose runtime
// settings, when it has none, are the plan's base: the defaults). A runtime settings
// record that does not serialise is TargetSettings.
[[nodiscard]] std::expected<ImportSettingsSelection, VantrelImportError>
select_import_settings(const VantrelImportPlan& plan,
                       const std::vector<std::string>& planned_user_id_blacklist);

} // namespace kestrum
