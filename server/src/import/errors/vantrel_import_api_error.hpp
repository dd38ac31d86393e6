#pragma once

// The error of an import reviewed in the administration interface and applied later
// (by the import job, or at the next start from the request file): an import error
// proper, or one of the apply's own failures. Its document is the import error's own
// document, or {"error": code} with "path" for a staging copy left behind. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "import/errors/vantrel_import_error.hpp"
#include "json/json_value.hpp"

namespace kestrum {

struct VantrelImportApiError {
  enum class Kind : std::uint8_t {
    Import,               // `import`
    Changed,              // the data changed after the review
    RestartRequired,      // settings or channels asked of a database in service
    RequestIo,            // reading, deleting or writing the request file
    RequestFormat,        // the request does not serialise or parse, or its version is not 3
    StagedCopyNotRemoved, // cleaning up failed; `path` is left
  };
  Kind kind = Kind::Import;
  std::optional<VantrelImportError> import;
  std::string path;
  std::string detail; // for logs only: the underlying failure's text

  friend bool operator==(const VantrelImportApiError&, const VantrelImportApiError&) = default;
};

[[nodiscard]] VantrelImportApiError api_error(VantrelImportError error);
[[nodiscard]] VantrelImportApiError api_error(VantrelImportApiError::Kind kind,
                                              std::string detail = {});

// "changed", "restart-required", "request-io", "request-format",
// "staged-copy-not-removed", or the import error's code.
[[nodiscard]] std::string_view api_error_code(const VantrelImportApiError& error);

[[nodiscard]] JsonValue import_api_error_document(const VantrelImportApiError& error);

// The wrapped import error is "swap-unrecoverable": the main database was being
// replaced and the replacement was not undone.
[[nodiscard]] bool is_swap_unrecoverable(const VantrelImportApiError& error);

} // namespace kestrum
