#pragma once

// Administration UI texts rendered by the server itself (tray icon, its dialogs, the
// start-up failure dialog, the language-file template header), in English, Japanese
// or a UI language loaded from the "[Management]" section of a language file
// (protocol_language_files.hpp). Texts use "{name}" placeholders; "{product}" is filled
// with the product name without the caller giving it.
//
// Process-wide state, each behind its own reader-writer lock: the chosen UI language
// name (none until chosen: the platform's default applies) and the cache of loaded
// language files (name -> modification time, size and the shared texts). Every
// function is thread-safe.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "texts/text_template.hpp"
#include "texts/ui_text_catalogue.hpp"

namespace kestrum {

// Texts of a loaded UI language: dotted key -> text. Shared and immutable.
using UiTextTable = std::map<std::string, std::string, std::less<>>;

// "ja" for a preferred language name that is "ja" or starts with "ja-" once "_" is made
// "-" and ASCII letters are folded to lower case; "en" for anything else or none.
[[nodiscard]] std::string ui_language_from_preferred(std::optional<std::string_view> preferred);

// The chosen UI language, or the platform's default when none was chosen. The default
// comes from the first of LC_ALL, LC_MESSAGES and LANG that is set (its part before
// "." or "@").
[[nodiscard]] std::string current_ui_language();

// Chooses `name`: "en" and "ja" (exactly) always; any other name only when a file of
// that name is in the cache. Returns whether the choice was taken.
bool set_ui_language(std::string_view name);

// The "[Management]" texts of the language file `name` under `data_root`, or none: for
// the built-in names ("en", "ja" in any case) without touching the disk; for a file
// that cannot be read or has no accepted entry (the name is then dropped from the
// cache). A file with the same modification time and size as the cached one is not
// read again. Each skipped "Management" entry writes "KESTRUM_UI_LANGUAGE_SKIPPED
// name=.. variable=.. reason=..".
[[nodiscard]] std::shared_ptr<const UiTextTable>
load_ui_language(const std::filesystem::path& data_root, std::string_view name);

// The text of `key` in `language`: the built-in locale of that name, else the cached
// file texts, else English; rendered with `args` (and "product"); on failure the
// English text rendered; last the dotted key itself.
[[nodiscard]] std::string render_ui_text(std::string_view language, UiTextKey key,
                                         std::span<const TextArg> args = {});

// The stems of the language files the administration UI can use, sorted: entries of
// the languages folder with the extension "lng" (lower case) whose stem is valid UTF-8
// and which load_ui_language accepts. An unreadable folder gives an empty list.
[[nodiscard]] std::vector<std::string> list_ui_language_files(const std::filesystem::path& data_root);

// The language's own name (its "locale.nativeName" text): from `loaded` when given,
// else the built-in locale or the cache; none when unknown.
[[nodiscard]] std::optional<std::string>
ui_language_native_name(std::string_view language, const UiTextTable* loaded = nullptr);

} // namespace kestrum
