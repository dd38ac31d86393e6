#pragma once

// A complete stored runtime document for tests, with members set or removed at will.

#include <functional>
#include <string>
#include <string_view>

#include "documents/legacy_runtime_document.hpp"
#include "json/json_value.hpp"

namespace kestrum::testing {

// The document a version 3 document with these values becomes, after `edit` has
// changed its members; written compact with keys in byte order.
inline std::string runtime_document_text(std::uint64_t max_sessions,
                                         const std::function<void(JsonValue::Object&)>& edit = {}) {
  const std::string text =
      runtime_document_from_v3(
          LegacyRuntimeDocumentV3{"a.example", max_sessions, 8192, 30000, ProtocolLocale::Japanese})
          .to_json_text();
  auto tree = JsonValue::from_json_text(text);
  if (edit) {
    edit(*tree.value().if_object());
  }
  return tree->to_json_text();
}

} // namespace kestrum::testing
