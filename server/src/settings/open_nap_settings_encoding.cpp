/*
 * Turns a settings record into the two JSON texts that are stored, and can merge those texts into
 * one object. The merge works on the encoded texts rather than on the record, so it reports
 * exactly what a save would write. The runtime document is built first, and its failure ends both
 * encodings before any text is made.
 */
#include "settings/open_nap_settings_encoding.hpp"

#include <utility>

#include "core/network_address.hpp"
#include "core/user_level.hpp"
#include "documents/listener_settings.hpp"
#include "json/json_codec.hpp"
#include "settings/role_labels.hpp"
#include "settings/runtime_document_fields.hpp"

namespace kestrum {
namespace {

using Kind = OpenNapSettingsError::Kind;

[[nodiscard]] ConsentDocument consent_document(const ConsentSettings& consent) {
  ConsentDocument document;
  document.body = consent.body;
  document.accept_phrase = consent.accept_phrase;
  // The cast to a reference assigns the ConsentPolicy part in place; a cast by value would fill a
  // temporary and lose it.
  static_cast<ConsentPolicy&>(document) = consent;
  return document;
}

[[nodiscard]] ListenerDocument listener_document(const OpenNapRuntimeSettings& settings) {
  ListenerDocument document;
  document.endpoints.reserve(settings.endpoints.size());
  for (const ListenerEndpoint& endpoint : settings.endpoints) {
    document.endpoints.push_back(
        EndpointDocument{ip_address_text(endpoint.address), endpoint.port});
  }
  return document;
}

} // namespace

std::expected<RuntimeDocument, OpenNapSettingsError>
runtime_document_from_settings(const OpenNapRuntimeSettings& s) {
  const std::optional<std::uint64_t> timeout_millis = s.login_timeout.whole_millis();
  if (!timeout_millis) {
    return std::unexpected(OpenNapSettingsError::of(Kind::InvalidSettings));
  }
  RuntimeDocument d;
  static_cast<SettingsKeyValues&>(d) = s;
  d.login_timeout_millis = *timeout_millis;
  d.max_new_logins_per_minute = s.new_logins_per_minute;
  // Presence decides, not content: a password that is set but empty is still written as required.
  d.common_password = s.common_password
                          ? CommonEntrancePasswordDocument::required(*s.common_password)
                          : CommonEntrancePasswordDocument::disabled();
  d.unregistered_level = user_level_number(s.unregistered_level);
  d.consent = consent_document(s.consent);
  d.role_reserved_keys = role_reserved_keys(s.role_display_names);
  d.allow_share = true;
  // Takes one pair of member pointers, record side first, so a pair added to either table below is
  // written without more code here.
  const auto copy = [&](auto settings_field, auto document_field) {
    d.*document_field = s.*settings_field;
  };
  for_each_member_pair(kRuntimeFieldsKeptAsStored, copy);
  for_each_member_pair(kRuntimeFieldsCheckedOnLoad, copy);
  return d;
}

std::expected<OpenNapSettingsTexts, OpenNapSettingsError>
encode_open_nap_settings(const OpenNapSettings& settings) {
  auto runtime = runtime_document_from_settings(settings.runtime);
  if (!runtime) {
    return std::unexpected(std::move(runtime.error()));
  }
  return OpenNapSettingsTexts{json_to_text(listener_document(settings.runtime)),
                              runtime->to_json_text()};
}

std::expected<JsonValue::Object, OpenNapSettingsError>
open_nap_settings_json_map(const OpenNapSettings& settings) {
  auto texts = encode_open_nap_settings(settings);
  if (!texts) {
    return std::unexpected(std::move(texts.error()));
  }
  JsonValue::Object merged;
  // The runtime text comes second and insert_or_assign lets the later value win. For example
  // {"endpoints":[]} and {"allowShare":true} merge into one object with both keys.
  for (const std::string* text : {&texts->listeners, &texts->runtime}) {
    auto tree = JsonValue::from_json_text(*text);
    // Valid JSON such as an array parses but has no members to merge, hence the second test.
    if (!tree || tree->if_object() == nullptr) {
      return std::unexpected(OpenNapSettingsError::of(Kind::InvalidSettings));
    }
    for (auto& [key, value] : *tree->if_object()) {
      merged.insert_or_assign(key, std::move(value));
    }
  }
  return merged;
}

} // namespace kestrum
