#include "texts/protocol_text.hpp"

#include <atomic>
#include <stdexcept>

namespace kestrum {

namespace {

// Swapped whole by installations; readers copy the pointer and read without a lock.
// An old table stays alive while a ProtocolTextRef into it exists.
constinit std::atomic<std::shared_ptr<const ProtocolTextOverrides>> installed_overrides;

// A key's entry in the table is at its position in ALL_PROTOCOL_TEXT_KEYS, which is its
// id; an id beyond the list cannot come from an enumerator.
std::size_t position_of(ProtocolTextKey key) {
  const std::size_t id = std::to_underlying(key);
  if (id >= ALL_PROTOCOL_TEXT_KEYS.size()) {
    throw std::logic_error("Key::ALL はすべての鍵を並べている");
  }
  return id;
}

} // namespace

void ProtocolTextOverrides::set(ProtocolTextKey key, std::string text) {
  texts_[position_of(key)] = std::move(text);
}

std::optional<std::string_view> ProtocolTextOverrides::find(ProtocolTextKey key) const {
  const std::optional<std::string>& text = texts_[position_of(key)];
  if (!text) {
    return std::nullopt;
  }
  return std::string_view(*text);
}

std::size_t ProtocolTextOverrides::size() const noexcept {
  std::size_t count = 0;
  for (const std::optional<std::string>& text : texts_) {
    count += text.has_value() ? 1 : 0;
  }
  return count;
}

ProtocolTextRef lookup_protocol_text(ProtocolTextKey key, ProtocolLanguage language) {
  const std::string_view builtin = builtin_protocol_text(key, language);
  std::shared_ptr<const ProtocolTextOverrides> table =
      installed_overrides.load(std::memory_order_acquire);
  if (table) {
    if (const std::optional<std::string_view> text = table->find(key)) {
      return ProtocolTextRef(std::move(table), *text);
    }
  }
  return ProtocolTextRef(nullptr, builtin);
}

std::string render_protocol_text(ProtocolTextKey key, ProtocolLanguage language,
                                 std::span<const TextArg> args) {
  const ProtocolTextRef current = lookup_protocol_text(key, language);
  if (auto filled = substitute_template_placeholders(current.text(), args)) {
    return std::move(*filled);
  }
  const std::string_view builtin = builtin_protocol_text(key, language);
  if (current.is_override()) {
    if (auto filled = substitute_template_placeholders(builtin, args)) {
      return std::move(*filled);
    }
  }
  return std::string(builtin);
}

std::string render_protocol_text(ProtocolTextKey key, ProtocolLanguage language,
                                 std::initializer_list<TextArg> args) {
  return render_protocol_text(key, language, std::span<const TextArg>(args.begin(), args.size()));
}

void install_protocol_text_overrides(std::shared_ptr<const ProtocolTextOverrides> table) {
  installed_overrides.store(std::move(table), std::memory_order_release);
}

std::size_t build_protocol_text_overrides(const ProtocolTextEntries& accepted) {
  auto table = std::make_shared<ProtocolTextOverrides>();
  std::pair<std::string, std::string> address;
  for (const ProtocolTextKey key : ALL_PROTOCOL_TEXT_KEYS) {
    address.first.assign(protocol_text_section(key));
    address.second.assign(protocol_text_variable(key));
    if (const auto entry = accepted.find(address); entry != accepted.end()) {
      table->set(key, entry->second);
    }
  }
  const std::size_t count = table->size();
  install_protocol_text_overrides(std::move(table));
  return count;
}

std::string_view version_line() noexcept {
  return "KESTRUM Server 1.3.20 (Kestrum project)";
}

std::string_view server_version_string() noexcept {
  return "KESTRUM-SERVER 1.3.20 [2026/11/05]";
}

} // namespace kestrum
