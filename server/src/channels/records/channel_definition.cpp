/*
 * Builds and checks channel definitions, and turns name lists into JSON text and back. Both create
 * and for_new_channel end in from_parts, so the name rule and the lower bound on the member limit
 * are enforced there whichever way a definition is made. Operators and voices start empty and are
 * set afterwards through the two list setters, which share one check-then-replace body.
 */
#include "channels/records/channel_definition.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "channels/records/channel_default_topic.hpp"
#include "channels/records/channel_names.hpp"
#include "encoding/ascii_case.hpp"
#include "encoding/unicode_case.hpp"
#include "json/json_codec.hpp"
#include "json/json_text_writer.hpp"
#include "persistence/names/list_filters.hpp"
#include "persistence/names/login_names.hpp"
#include "texts/login_welcome.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using StoreKind = ChannelStoreError::Kind;

} // namespace

std::expected<void, ChannelStoreError> check_channel_name_list(std::span<const std::string> names,
                                                               bool multibyte_user_names) {
  // Holds the lower-cased forms, not the spellings given, so "Bob" followed by "bob" fails on the
  // second insert and the whole list is refused. An empty list passes.
  std::set<std::string, std::less<>> seen;
  for (const std::string& name : names) {
    if (!validate_user_name(name, multibyte_user_names) ||
        !seen.insert(encoding::unicode_lowercase(name)).second) {
      return channel_store_failure(StoreKind::InvalidChannel);
    }
  }
  return {};
}

std::expected<ChannelDefinition, ChannelStoreError>
ChannelDefinition::create(std::string_view name, std::string topic, bool is_private,
                          UserLevel min_level, std::uint16_t member_limit) {
  auto normalized = normalize_registered_channel_name(name);
  if (!normalized) {
    return std::unexpected(std::move(normalized.error()));
  }
  // The normalised name is checked again in from_parts, which also refuses a limit of 0 or 1.
  return from_parts(*normalized, std::move(topic), is_private, min_level, member_limit);
}

std::expected<ChannelDefinition, ChannelStoreError>
ChannelDefinition::from_parts(std::string_view name, std::string topic, bool is_private,
                              UserLevel min_level, std::uint16_t member_limit) {
  if (!is_keyable_name(name) || member_limit < 2) {
    return channel_store_failure(StoreKind::InvalidChannel);
  }
  ChannelDefinition definition(std::string(name), member_limit);
  definition.topic = std::move(topic);
  definition.is_private = is_private;
  definition.min_level = min_level;
  return definition;
}

std::expected<ChannelDefinition, ChannelStoreError>
ChannelDefinition::for_new_channel(std::string_view name, ProtocolLanguage language) {
  // Checked before the topic is rendered, so no text is built around a name that from_parts would
  // refuse anyway.
  if (!is_keyable_name(name)) {
    return channel_store_failure(StoreKind::InvalidChannel);
  }
  return from_parts(name, default_channel_topic(language, name), false, UserLevel::User,
                    kDefaultChannelMemberLimit);
}

void ChannelDefinition::fill_default_texts(ProtocolLanguage language) {
  if (topic.empty()) {
    topic = default_channel_topic(language, name_);
  }
  if (motd.empty()) {
    motd = render_default_channel_motd(language, name_);
  }
}

std::expected<void, ChannelStoreError>
ChannelDefinition::set_operators(std::span<const std::string> names, bool multibyte_user_names) {
  return replace_name_list(operators_, names, multibyte_user_names);
}

std::expected<void, ChannelStoreError>
ChannelDefinition::set_voices(std::span<const std::string> names, bool multibyte_user_names) {
  return replace_name_list(voices_, names, multibyte_user_names);
}

std::expected<void, ChannelStoreError> ChannelDefinition::replace_name_list(
    std::vector<std::string>& list, std::span<const std::string> names, bool multibyte_user_names) {
  // The whole list is checked before the old one is touched, so one bad entry leaves the previous
  // list complete.
  if (auto checked = check_channel_name_list(names, multibyte_user_names); !checked) {
    return checked;
  }
  list.assign(names.begin(), names.end());
  return {};
}

std::string ChannelDefinition::key() const {
  return name_key(name_);
}

const ChannelDefinition* find_definition_by_key(std::span<const ChannelDefinition> definitions,
                                                std::string_view key) noexcept {
  for (const ChannelDefinition& definition : definitions) {
    const std::string& name = definition.name();
    // The size test must come first: std::equal gets no end for the key and would read past a
    // shorter one. Only the definition's name is lower-cased, so the key must already be folded: a
    // channel "Foo" is found by "foo" but not by "FOO".
    if (name.size() == key.size() &&
        std::equal(name.begin(), name.end(), key.begin(),
                   [](char a, char b) { return encoding::ascii_lower(a) == b; })) {
      return &definition;
    }
  }
  return nullptr;
}

std::string channel_name_list_text(std::span<const std::string> names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The comma goes before every entry but the first, so no trailing comma can appear and an
    // empty list gives "[]".
    if (i != 0) {
      text += ',';
    }
    append_json_string(text, names[i]);
  }
  text += ']';
  return text;
}

std::optional<std::vector<std::string>> parse_channel_name_list_text(std::string_view text) {
  auto names = json_from_text<std::vector<std::string>>(text);
  if (!names) {
    return std::nullopt;
  }
  return std::move(*names);
}

} // namespace kestrum
