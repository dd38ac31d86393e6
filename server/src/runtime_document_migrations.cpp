#include "runtime_document_migrations.hpp"

#include <utility>

#include "json_value.hpp"
#include "legacy_runtime_document.hpp"
#include "open_nap_settings.hpp"

namespace kestrum {
namespace {

// Whether a stored password hash carries the current parameters: Argon2id, version 19,
// m=19456, t=2, p=1, then a non-empty salt and hash.
// TODO(credentials): use password_hash_has_current_params once the credential store
// provides it; this is its rule restated for the one migration that needs it.
bool has_current_hash_params(std::string_view hash) {
  constexpr std::string_view kPrefix = "$argon2id$v=19$m=19456,t=2,p=1$";
  if (!hash.starts_with(kPrefix)) {
    return false;
  }
  const std::string_view rest = hash.substr(kPrefix.size());
  const auto separator = rest.find('$');
  return separator != std::string_view::npos && separator > 0 && separator + 1 < rest.size() &&
         rest.find('$', separator + 1) == std::string_view::npos;
}

} // namespace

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
        hash != nullptr && !has_current_hash_params(*hash)) {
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
