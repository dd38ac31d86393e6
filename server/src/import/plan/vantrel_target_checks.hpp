#pragma once

// The checks of an import target that need nothing but the paths and the loaded source:
// the source folder and the data root must not overlap, and the settings can be planned
// against the default server state when there is no target. Never write anything.

#include <expected>
#include <string_view>

#include "import/errors/vantrel_import_error.hpp"
#include "import/plan/vantrel_settings_plan.hpp"
#include "import/plan/vantrel_source.hpp"

namespace kestrum {

// Both folders canonicalised (ResolveFolder "source" or "data-root" when one cannot
// be); FoldersOverlap when either lies under the other, component by component, equal
// paths included.
[[nodiscard]] std::expected<void, VantrelImportError>
check_source_outside_data_root(std::string_view source, std::string_view data_root);

// The source's settings planned against the default server state; a plan refusal is
// Config.
[[nodiscard]] std::expected<VantrelImportPlan, VantrelImportError>
plan_vantrel_import_defaults(const VantrelSource& source);

} // namespace kestrum
