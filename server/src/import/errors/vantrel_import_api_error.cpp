/*
 * Wraps the failures of a reviewed import in one error value and turns that value into a code or a
 * JSON document. The two api_error overloads build it; api_error_code and
 * import_api_error_document read it, testing both kind and whether import is set. For a wrapped
 * import error, both defer to that error's own functions.
 */
#include "import/errors/vantrel_import_api_error.hpp"

#include "import/errors/vantrel_import_document.hpp"

namespace kestrum {

VantrelImportApiError api_error(VantrelImportError error) {
  VantrelImportApiError wrapped;
  wrapped.kind = VantrelImportApiError::Kind::Import;
  wrapped.import = std::move(error);
  return wrapped;
}

// Leaves import and path empty. Kind::Import passed here therefore reads as "changed", and a
// caller reporting a leftover staging copy sets path itself.
VantrelImportApiError api_error(VantrelImportApiError::Kind kind, std::string detail) {
  VantrelImportApiError error;
  error.kind = kind;
  error.detail = std::move(detail);
  return error;
}

std::string_view api_error_code(const VantrelImportApiError& error) {
  using Kind = VantrelImportApiError::Kind;
  switch (error.kind) {
  case Kind::Import:
    return error.import ? import_error_code(*error.import) : "changed";
  case Kind::Changed:
    return "changed";
  case Kind::RestartRequired:
    return "restart-required";
  case Kind::RequestIo:
    return "request-io";
  case Kind::RequestFormat:
    return "request-format";
  case Kind::StagedCopyNotRemoved:
    return "staged-copy-not-removed";
  }
  return "changed";
}

JsonValue import_api_error_document(const VantrelImportApiError& error) {
  if (error.kind == VantrelImportApiError::Kind::Import && error.import) {
    return import_error_document(*error.import);
  }
  JsonValue::Object document;
  document["error"] = api_error_code(error);
  if (error.kind == VantrelImportApiError::Kind::StagedCopyNotRemoved) {
    document["path"] = error.path;
  }
  return document;
}

bool is_swap_unrecoverable(const VantrelImportApiError& error) {
  return error.kind == VantrelImportApiError::Kind::Import && error.import &&
         std::holds_alternative<VantrelImportError::ReplaceNotUndone>(error.import->detail);
}

} // namespace kestrum
