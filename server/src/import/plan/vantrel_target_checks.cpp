#include "import/plan/vantrel_target_checks.hpp"

#include <filesystem>

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// Whether `inner` is `outer` or lies under it, compared component by component, so
// "/data/root2" does not count as inside "/data/root".
bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto inner_part = inner.begin();
  for (auto outer_part = outer.begin(); outer_part != outer.end(); ++outer_part, ++inner_part) {
    if (inner_part == inner.end() || *inner_part != *outer_part) {
      return false;
    }
  }
  return true;
}

} // namespace

std::expected<void, VantrelImportError> check_source_outside_data_root(std::string_view source,
                                                                       std::string_view data_root) {
  std::error_code io;
  const auto source_path = fs::canonical(fs::path(source), io);
  if (io) {
    return std::unexpected(VantrelImportError{VantrelImportError::ResolveFolder{"source", io}});
  }
  const auto root_path = fs::canonical(fs::path(data_root), io);
  if (io) {
    return std::unexpected(VantrelImportError{VantrelImportError::ResolveFolder{"data-root", io}});
  }
  if (lies_within(source_path, root_path) || lies_within(root_path, source_path)) {
    return std::unexpected(VantrelImportError{VantrelImportError::FoldersOverlap{}});
  }
  return {};
}

// g++ 12 reports a set of the empty snapshot, destroyed after the call, as maybe unset.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::expected<VantrelImportPlan, VantrelImportError>
plan_vantrel_import_defaults(const VantrelSource& source) {
  auto plan = plan_vantrel_settings_import(source.settings, ServerStateSnapshot{});
  if (!plan) {
    return std::unexpected(VantrelImportError{VantrelImportError::Config{plan.error()}});
  }
  return std::move(*plan);
}
#pragma GCC diagnostic pop

} // namespace kestrum
