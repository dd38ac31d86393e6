/*
 * Turns import errors into an operator's text and a log form, and maps store errors into the
 * import's own error type. Both text functions visit the variant, so the wording depends on the
 * alternative held.
 */
#include "import/vantrel_import_error.hpp"

#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace kestrum {

std::string error_text(const VantrelImportError& error) {
  return std::visit(
      [](const auto& detail) -> std::string {
        using Detail = std::decay_t<decltype(detail)>;
        if constexpr (std::is_same_v<Detail, VantrelImportError::TargetHasUsers>) {
          return fmt::format("the import target already has {} user rows", detail.users);
        } else {
          // The source is left out of this text; error_debug prints it.
          return "import target database failed";
        }
      },
      error.detail);
}

std::string error_debug(const VantrelImportError& error) {
  return std::visit(
      [](const auto& detail) -> std::string {
        using Detail = std::decay_t<decltype(detail)>;
        if constexpr (std::is_same_v<Detail, VantrelImportError::TargetHasUsers>) {
          return fmt::format("TargetHasUsers {{ users: {} }}", detail.users);
        } else {
          return "TargetDatabase(" + kestrum::error_debug(detail.source) + ")";
        }
      },
      error.detail);
}

VantrelImportError import_error_from_store(AccountStoreError error) {
  // The count is signed in the store's error. A negative one stays a TargetDatabase error, because
  // the cast would turn -1 into 18446744073709551615 users.
  if (error.kind == AccountStoreError::Kind::ImportTargetNotEmpty && error.users >= 0) {
    return {VantrelImportError::TargetHasUsers{static_cast<std::uint64_t>(error.users)}};
  }
  return {VantrelImportError::TargetDatabase{std::move(error)}};
}

} // namespace kestrum
