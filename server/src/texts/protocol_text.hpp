#pragma once

// User-visible protocol texts: the built-in catalogue of numbered templates in Japanese
// and English (protocol_text_catalogue.hpp), the override table filled by protocol
// language files, and rendering of named "{placeholder}" arguments (text_template.hpp).
// Rendering never fails: a template that cannot be filled falls back to the built-in
// one, and last to the raw built-in text.
//
// The protocol language is one setting of the whole service: a notice is rendered once,
// in that language, and every recipient gets the same text.
//
// Thread safety: every function may be called from any thread at any time. The
// override table is process-wide and swapped atomically; an installation never blocks
// lookups, and a lookup always sees one whole table (the old or the new one).

#include "texts/protocol_text_catalogue.hpp"
#include "texts/protocol_text_keys.hpp"
#include "texts/text_template.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kestrum {

// Replacement texts from a protocol language file, at most one per key. An override
// replaces its key's text in both languages. An empty text is an override too (it
// makes the key's text empty); a key without an override keeps its built-in text.
// Installed tables are shared and immutable.
class ProtocolTextOverrides {
public:
  // Sets or replaces the override of `key` (broken invariant for an invalid key).
  void set(ProtocolTextKey key, std::string text);

  // The override of `key`, or nothing. The view lives as long as this table.
  [[nodiscard]] std::optional<std::string_view> find(ProtocolTextKey key) const;

  // How many keys have an override.
  [[nodiscard]] std::size_t size() const noexcept;

private:
  std::array<std::optional<std::string>, protocol_text_key_count> texts_;
};

// The accepted entries of a language file: (section, variable) -> text, ordered by
// section then variable, byte-wise.
using ProtocolTextEntries = std::map<std::pair<std::string, std::string>, std::string>;

// A template handed out by lookup_protocol_text. A built-in text is static; an override
// lives in its table, which this value keeps alive, so text() stays valid for as long
// as this value lives, even when another table is installed meanwhile. Copying it
// copies a shared pointer and never allocates.
class ProtocolTextRef {
public:
  [[nodiscard]] std::string_view text() const noexcept { return text_; }
  // True when the text comes from an installed language file.
  [[nodiscard]] bool is_override() const noexcept { return table_ != nullptr; }

private:
  friend ProtocolTextRef lookup_protocol_text(ProtocolTextKey key, ProtocolLanguage language);
  ProtocolTextRef(std::shared_ptr<const ProtocolTextOverrides> table, std::string_view text)
      : table_(std::move(table)), text_(text) {}

  std::shared_ptr<const ProtocolTextOverrides> table_; // null for a built-in text
  std::string_view text_;
};

// The template of `key`: the installed override if there is one (whatever the
// language), else the built-in template in `language`. For texts without placeholders
// and for pieces (prefixes, suffixes, units, words) that the caller joins itself.
// Constant-time; never allocates.
[[nodiscard]] ProtocolTextRef lookup_protocol_text(ProtocolTextKey key, ProtocolLanguage language);

// The text of `key` in `language` with its placeholders filled from `args`, in this
// order: the looked-up template (override or built-in); when the arguments do not match
// it, the built-in template; when they match neither, the built-in template unfilled.
[[nodiscard]] std::string render_protocol_text(ProtocolTextKey key, ProtocolLanguage language,
                                               std::span<const TextArg> args);
[[nodiscard]] std::string render_protocol_text(ProtocolTextKey key, ProtocolLanguage language,
                                               std::initializer_list<TextArg> args);

// Replaces the process-wide override table; nullptr removes every override. The
// previous table is released once no ProtocolTextRef refers to it any more.
void install_protocol_text_overrides(std::shared_ptr<const ProtocolTextOverrides> table);

// Builds a fresh table from a language file's accepted entries, taking for each key the
// entry at its (section, variable) address and ignoring entries that address no key,
// installs it (even when it is empty) and returns the number of keys overridden.
std::size_t build_protocol_text_overrides(const ProtocolTextEntries& accepted);

// "KESTRUM Server <version> (<maker>)": printed for `--version` and at service start.
[[nodiscard]] std::string_view version_line() noexcept;

// "KESTRUM-SERVER <version> [<yyyy/mm/dd>]": the product name upper-cased with its spaces
// made dashes, the version and the release date; the version text sent to clients (the
// login welcome's version line, the MOTD placeholder "version").
[[nodiscard]] std::string_view server_version_string() noexcept;

} // namespace kestrum
