#pragma once

// The JSON document of an import failure: a stable kebab-case `error` code, the fixed
// members "stage" ("import-vantrel"), "message" (the error's text) and "causes" (the
// texts of the lower-level errors underneath, nearest first), and the members an
// operator needs to act on it (line numbers, names, counts, paths). Keys come out in
// byte order, the text compact. Pure.

#include <string_view>

#include "import/errors/vantrel_import_error.hpp"
#include "json/json_value.hpp"

namespace kestrum {

// The code of the error's variant, as the document's `error` member names it.
[[nodiscard]] std::string_view import_error_code(const VantrelImportError& error);

[[nodiscard]] JsonValue import_error_document(const VantrelImportError& error);

} // namespace kestrum
