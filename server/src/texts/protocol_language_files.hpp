#pragma once

// Protocol language files: an operator's replacement texts for the protocol text
// catalogue, kept in the data root's "languages" folder as <name>.lng.
//
// File grammar (UTF-8, at most 1 MiB, an optional leading EF BB BF skipped; lines split at
// LF with a CR just before the LF dropped; every line trimmed of Unicode white space):
//
//   empty line                  ignored
//   "#" ... | ";" ...           comment, ignored
//   "[" section "]"             the section (trimmed) of the following entries; an empty
//                               section leaves no current section
//   variable "=" text           an entry of the current section: the variable is the part
//                               before the first "=", the text the part after it, both
//                               trimmed; a line without "=", with an empty variable, or
//                               before any section is ignored
//
// The first entry for a (section, variable) pair wins. No continuation lines. A text
// that begins or ends with white space (which the trimming would take), or that is itself
// enclosed in double quotes, is written between double quotes, and those are taken off
// again: `PRIVATE_MESSAGE_OFFLINE_PREFIX="user "` reads "user ". They are taken off too
// wherever the key's built-in English text is written so, whatever the text within
// (`PRIVATE_MESSAGE_OFFLINE_PREFIX="ユーザー"` reads ユーザー); quotes around any other
// text that needs none (`RECONNECT="Hello"`) stay part of it, as in files written before
// quotes were read. And one escape: in
// the text of a key whose built-in English text has line breaks (the consent notice's
// body, the template's own header), the two characters "\n" stand for a line break, as
// the template writes them; every other text is taken as it stands.
// Entries of section "Client" are dropped silently; every other entry is checked against
// the known entries: an unknown pair is skipped as `unknown_key`, a text whose placeholder
// set differs from the known English template's is skipped as `placeholder_mismatch`.
//
// Names: 1 to 64 bytes of A-Z, a-z, 0-9, "-" and "_" after trimming, so a name can only
// ever address a file directly inside the languages folder; anything else is unusable.
//
// Thread safety: loading and rendering are pure apart from reading the file system.
// Installing touches shared state only through install_protocol_text_overrides.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "texts/protocol_text.hpp"

namespace kestrum {

// Language files are "<name>.lng" in the data root's "languages" folder.
inline constexpr std::string_view kLanguagesFolder = "languages";
inline constexpr std::string_view kLanguageFileExtension = ".lng";
inline constexpr std::size_t kMaxProtocolLanguageFileBytes = 1'048'576;
inline constexpr std::size_t kMaxProtocolLanguageNameBytes = 64;
// The section that holds the administration UI texts (ui_texts.hpp).
inline constexpr std::string_view kUiLanguageSection = "Management";

// Why a configured file gave NotFound. The log does not distinguish them (one line
// "result=not_found"); callers and tests may.
enum class LanguageFileProblem : std::uint8_t {
  UnusableName, // not 1..64 bytes of A-Z a-z 0-9 - _
  NoMetadata,   // the file's metadata cannot be read (missing, not a file, no access)
  TooLarge,     // more than kMaxProtocolLanguageFileBytes
  Unreadable,   // the file cannot be read
  NotUtf8,      // the contents are not valid UTF-8
};

// "language name is not usable", "language file not found", "language file is larger
// than 1 MiB", "language file cannot be read", "language file is not valid UTF-8".
[[nodiscard]] std::string_view error_text(LanguageFileProblem problem) noexcept;
// The variant name, e.g. "TooLarge".
[[nodiscard]] std::string_view error_debug(LanguageFileProblem problem) noexcept;

enum class LanguageSkipReason : std::uint8_t { UnknownKey, PlaceholderMismatch };

// The log word: "unknown_key" or "placeholder_mismatch".
[[nodiscard]] std::string_view language_skip_word(LanguageSkipReason reason) noexcept;

struct SkippedLanguageEntry {
  std::string section;
  std::string variable;
  LanguageSkipReason reason = LanguageSkipReason::UnknownKey;

  friend bool operator==(const SkippedLanguageEntry&, const SkippedLanguageEntry&) = default;
};

// The result of loading a language file. A struct with a kind: `problem` is set only for
// NotFound; `accepted` and `skipped` are filled only for Loaded, both ordered by section
// then variable, byte-wise.
struct LanguageFileLoad {
  enum class Kind : std::uint8_t { NotConfigured, NotFound, Loaded };
  Kind kind = Kind::NotConfigured;
  LanguageFileProblem problem = LanguageFileProblem::UnusableName;
  ProtocolTextEntries accepted;
  std::vector<SkippedLanguageEntry> skipped;
};

// "not_configured", "not_found" or "loaded".
[[nodiscard]] std::string_view language_load_word(LanguageFileLoad::Kind kind) noexcept;

// The known entries: (section, variable) -> English template, one per protocol text key,
// and one per built-in administration UI text under "Management" with its dotted key.
[[nodiscard]] ProtocolTextEntries protocol_text_key_set();

// True when `name` (already trimmed) is 1..64 bytes of A-Z a-z 0-9 - _.
[[nodiscard]] bool is_usable_language_name(std::string_view name) noexcept;

// <data_root>/languages/<trimmed name>.lng, or nothing when the name is unusable.
[[nodiscard]] std::optional<std::filesystem::path>
protocol_language_file_path(const std::filesystem::path& data_root, std::string_view name);

// Parses language file text (the grammar above) against `known`. Never fails: bad
// entries are skipped or ignored. `text` must be valid UTF-8; a leading BOM is skipped.
[[nodiscard]] LanguageFileLoad parse_language_file_text(std::string_view text,
                                                        const ProtocolTextEntries& known);

// Reads and parses the file of `name` under `data_root`.
[[nodiscard]] LanguageFileLoad load_protocol_language_file(const std::filesystem::path& data_root,
                                                           std::string_view name,
                                                           const ProtocolTextEntries& known);

// Loads the file of `name` and installs the result as the process-wide protocol text
// overrides: no table for NotConfigured and NotFound (every text is the built-in one),
// else a table of the accepted protocol texts. Writes "KESTRUM_PROTOCOL_LANGUAGE
// result=not_found", or "KESTRUM_PROTOCOL_LANGUAGE installed=<n>" followed by one
// "KESTRUM_PROTOCOL_LANGUAGE_SKIPPED section=.. variable=.. reason=.." line per skipped
// entry. Reads a file: run it off the asynchronous threads.
void install_protocol_language(const std::filesystem::path& data_root, std::string_view name);

// What an installation was made from: the trimmed name and the file's modification
// time (none when the name is unusable or the metadata cannot be read). Two statuses are
// equal when the names are equal and both times are absent or equal.
struct ProtocolLanguageFileStatus {
  std::string name;
  std::optional<std::filesystem::file_time_type> modified;

  friend bool operator==(const ProtocolLanguageFileStatus&,
                         const ProtocolLanguageFileStatus&) = default;
};

[[nodiscard]] ProtocolLanguageFileStatus
protocol_language_file_status(const std::filesystem::path& data_root, std::string_view name);

// The text of a template language file: each line of `header` as "; " line LF, then
// for each section (in order) an empty line and "[section]", and for each entry
// "variable=template" with every CR LF pair, CR and LF of the template written "\n", which
// a file made from it reads back as the line break, and the text between double quotes
// where the grammar above needs them: installed unchanged, the file gives every text as
// it is built in.
[[nodiscard]] std::string render_protocol_language_template(const ProtocolTextEntries& known,
                                                            std::string_view header);

} // namespace kestrum
