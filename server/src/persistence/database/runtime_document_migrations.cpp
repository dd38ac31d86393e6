#include "persistence/database/runtime_document_migrations.hpp"

#include <utility>

#include "documents/legacy_runtime_document.hpp"
#include "documents/open_nap_settings.hpp"
#include "json/json_value.hpp"
#include "persistence/passwords/password_hash.hpp"

namespace kestrum {

std::optional<std::string> migrate_runtime_locale(std::string_view stored) {
  if (auto v3 = LegacyRuntimeDocumentV3::from_json_text(stored)) {
    return v3->to_json_text();
  }
  auto v2 = LegacyRuntimeDocumentV2::from_json_text(stored);
  if (!v2) {
    return std::nullopt;
  }
  return LegacyRuntimeDocumentV3::from_v2(std::move(*v2)).to_json_text();
}

std::optional<std::string> migrate_runtime_full_document(std::string_view stored) {
  if (auto document = deserialize_runtime_document(stored)) {
    if (const std::string* hash = document->common_password.password_hash();
        hash != nullptr && !password_hash_has_current_params(*hash)) {
      return std::nullopt;
    }
    if (document->unregistered_level != 0 && document->unregistered_level != 1) {
      return std::nullopt;
    }
    return document->to_json_text();
  }
  auto v3 = LegacyRuntimeDocumentV3::from_json_text(stored);
  if (!v3) {
    return std::nullopt;
  }
  return runtime_document_from_v3(std::move(*v3)).to_json_text();
}

std::optional<std::string> migrate_runtime_document(std::string_view stored) {
  auto tree = JsonValue::from_json_text(stored);
  if (!tree) {
    return std::nullopt;
  }
  if (JsonValue::Object* object = tree->if_object()) {
    for (std::string_view key : {"winmxBlock", "winmxjBlock", "winmxDetect"}) {
      if (auto found = object->find(key); found != object->end()) {
        object->erase(found);
      }
    }
  }
  auto document = RuntimeDocument::from_json_value(*tree);
  if (!document) {
    return std::nullopt;
  }
  return document->to_json_text();
}

std::optional<RuntimeMaxSessionsMigration> migrate_runtime_max_sessions(std::string_view stored) {
  auto document = deserialize_runtime_document(stored);
  if (!document) {
    return std::nullopt;
  }
  RuntimeMaxSessionsMigration out;
  out.previous = document->max_sessions;
  if (document->max_sessions > kRuntimeMaxSessionsCeiling) {
    document->max_sessions = kRuntimeMaxSessionsCeiling;
    out.clamped = true;
  }
  out.text = document->to_json_text();
  return out;
}

} // namespace kestrum
