#include "texts/protocol_language_files.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "core/text_trim.hpp"
#include "encoding/ascii_case.hpp"
#include "encoding/utf8.hpp"
#include "texts/protocol_text_catalogue.hpp"
#include "texts/text_template.hpp"
#include "texts/ui_text_catalogue.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

[[nodiscard]] bool is_name_byte(unsigned char byte) noexcept {
  return encoding::is_ascii_alnum(static_cast<char>(byte)) || byte == '-' || byte == '_';
}

[[nodiscard]] LanguageFileLoad not_found(LanguageFileProblem problem) {
  LanguageFileLoad load;
  load.kind = LanguageFileLoad::Kind::NotFound;
  load.problem = problem;
  return load;
}

// Calls `line_fn` with each line of `text`, split at LF with a CR just before the LF
// dropped.
template <typename LineFn>
void for_each_line(std::string_view text, LineFn&& line_fn) {
  while (true) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    line_fn(line);
    if (lf == std::string_view::npos) {
      return;
    }
    text.remove_prefix(lf + 1);
  }
}

// How a line break of a text is written in a language file, where a text is one line.
constexpr std::string_view kWrittenLineBreak = "\\n";

[[nodiscard]] bool has_line_break(std::string_view text) noexcept {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// `text` with every written line break made a line feed again.
[[nodiscard]] std::string read_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = text.find(kWrittenLineBreak); at != std::string_view::npos;
       at = text.find(kWrittenLineBreak)) {
    out += text.substr(0, at);
    out += '\n';
    text.remove_prefix(at + kWrittenLineBreak.size());
  }
  out += text;
  return out;
}

// Whether `text`, written as it is, would not read back whole: it begins or ends with
// white space, which the reader trims, or it is itself enclosed in double quotes, which
// the reader would take for the quotes of the written form.
[[nodiscard]] bool needs_quotes(std::string_view text) noexcept {
  return trim_white_space(text).size() != text.size() ||
         (text.size() >= 2 && text.starts_with('"') && text.ends_with('"'));
}

// The text of an entry (already trimmed) without the double quotes the template writes
// around a text that needs them: where the text within needs them, and for every key
// whose built-in English text does (`edged`), so that a translation of "user " that
// needs no space ("ユーザー") keeps the template's quotes and still reads without them.
// Quotes around any other text are part of it, as they always were.
[[nodiscard]] std::string_view read_quotes(std::string_view value, bool edged) noexcept {
  if (value.size() >= 2 && value.starts_with('"') && value.ends_with('"')) {
    const std::string_view inner = value.substr(1, value.size() - 2);
    if (edged || needs_quotes(inner)) {
      return inner;
    }
  }
  return value;
}

// Reads at most limit + 1 bytes, so a file that grew after its size was read is still
// refused without reading all of it.
[[nodiscard]] std::optional<std::string> read_bounded(const std::filesystem::path& path,
                                                      std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string bytes(limit + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) {
    return std::nullopt;
  }
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// The display text and the debug name of each problem, indexed by the problem; a value
// out of range reads as Unreadable.
struct ProblemTexts {
  std::string_view text;
  std::string_view debug;
};

constexpr ProblemTexts kProblemTexts[] = {
    {"language name is not usable", "UnusableName"},
    {"language file not found", "NoMetadata"},
    {"language file is larger than 1 MiB", "TooLarge"},
    {"language file cannot be read", "Unreadable"},
    {"language file is not valid UTF-8", "NotUtf8"},
};
static_assert(std::size(kProblemTexts) ==
              static_cast<std::size_t>(LanguageFileProblem::NotUtf8) + 1);

const ProblemTexts& problem_texts(LanguageFileProblem problem) noexcept {
  const auto index = static_cast<std::size_t>(problem);
  return kProblemTexts[index < std::size(kProblemTexts)
                           ? index
                           : static_cast<std::size_t>(LanguageFileProblem::Unreadable)];
}

} // namespace

std::string_view error_text(LanguageFileProblem problem) noexcept {
  return problem_texts(problem).text;
}

std::string_view error_debug(LanguageFileProblem problem) noexcept {
  return problem_texts(problem).debug;
}

std::string_view language_skip_word(LanguageSkipReason reason) noexcept {
  return reason == LanguageSkipReason::UnknownKey ? "unknown_key" : "placeholder_mismatch";
}

std::string_view language_load_word(LanguageFileLoad::Kind kind) noexcept {
  switch (kind) {
  case LanguageFileLoad::Kind::NotConfigured:
    return "not_configured";
  case LanguageFileLoad::Kind::NotFound:
    return "not_found";
  case LanguageFileLoad::Kind::Loaded:
    return "loaded";
  }
  return "not_found";
}

ProtocolTextEntries protocol_text_key_set() {
  ProtocolTextEntries known;
  for (const ProtocolTextKey key : ALL_PROTOCOL_TEXT_KEYS) {
    known.emplace(std::pair{std::string(protocol_text_section(key)),
                            std::string(protocol_text_variable(key))},
                  std::string(builtin_protocol_text(key, ProtocolLanguage::English)));
  }
  for (const auto& [key, text] : builtin_english_ui_texts()) {
    known.emplace(std::pair{std::string(kUiLanguageSection), std::string(key)}, std::string(text));
  }
  return known;
}

bool is_usable_language_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxProtocolLanguageNameBytes) {
    return false;
  }
  for (const char c : name) {
    if (!is_name_byte(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::optional<std::filesystem::path>
protocol_language_file_path(const std::filesystem::path& data_root, std::string_view name) {
  const std::string_view trimmed = trim_white_space(name);
  if (!is_usable_language_name(trimmed)) {
    return std::nullopt;
  }
  std::string file_name(trimmed);
  file_name += kLanguageFileExtension;
  return data_root / kLanguagesFolder / file_name;
}

LanguageFileLoad parse_language_file_text(std::string_view text, const ProtocolTextEntries& known) {
  if (text.starts_with(kByteOrderMark)) {
    text.remove_prefix(kByteOrderMark.size());
  }
  ProtocolTextEntries entries;
  std::optional<std::string> section;
  for_each_line(text, [&](std::string_view raw) {
    const std::string_view line = trim_white_space(raw);
    if (line.empty() || line.starts_with('#') || line.starts_with(';')) {
      return;
    }
    if (line.size() >= 2 && line.starts_with('[') && line.ends_with(']')) {
      const std::string_view name = trim_white_space(line.substr(1, line.size() - 2));
      section = name.empty() ? std::nullopt : std::optional<std::string>(name);
      return;
    }
    if (!section) {
      return;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      return;
    }
    const std::string_view variable = trim_white_space(line.substr(0, equals));
    if (variable.empty()) {
      return;
    }
    entries.emplace(std::pair{*section, std::string(variable)},
                    std::string(trim_white_space(line.substr(equals + 1))));
  });

  LanguageFileLoad load;
  load.kind = LanguageFileLoad::Kind::Loaded;
  for (auto& [address, written] : entries) {
    if (address.first == "Client") {
      continue;
    }
    const auto found = known.find(address);
    if (found == known.end()) {
      load.skipped.push_back({address.first, address.second, LanguageSkipReason::UnknownKey});
      continue;
    }
    std::string value(read_quotes(written, needs_quotes(found->second)));
    if (parse_template_placeholders(value) != parse_template_placeholders(found->second)) {
      load.skipped.push_back(
          {address.first, address.second, LanguageSkipReason::PlaceholderMismatch});
      continue;
    }
    // Only where the built-in text has line breaks does "\n" stand for one, so the
    // other texts of a file made before it did keep reading as they always have.
    load.accepted.emplace(address, has_line_break(found->second) ? read_line_breaks(value)
                                                                 : std::move(value));
  }
  return load;
}

LanguageFileLoad load_protocol_language_file(const std::filesystem::path& data_root,
                                             std::string_view name,
                                             const ProtocolTextEntries& known) {
  if (trim_white_space(name).empty()) {
    return LanguageFileLoad{};
  }
  const auto path = protocol_language_file_path(data_root, name);
  if (!path) {
    return not_found(LanguageFileProblem::UnusableName);
  }
  std::error_code error;
  const auto size = std::filesystem::file_size(*path, error);
  if (error) {
    return not_found(LanguageFileProblem::NoMetadata);
  }
  if (size > kMaxProtocolLanguageFileBytes) {
    return not_found(LanguageFileProblem::TooLarge);
  }
  const auto bytes = read_bounded(*path, kMaxProtocolLanguageFileBytes);
  if (!bytes) {
    return not_found(LanguageFileProblem::Unreadable);
  }
  if (bytes->size() > kMaxProtocolLanguageFileBytes) {
    return not_found(LanguageFileProblem::TooLarge);
  }
  if (!encoding::is_valid_utf8(*bytes)) {
    return not_found(LanguageFileProblem::NotUtf8);
  }
  return parse_language_file_text(*bytes, known);
}

void install_protocol_language(const std::filesystem::path& data_root, std::string_view name) {
  // Most servers name no language: building the table of every known text (thousands of
  // strings) only to find that out cost a visible part of each start.
  if (trim_white_space(name).empty()) {
    install_protocol_text_overrides(nullptr);
    return;
  }
  const ProtocolTextEntries known = protocol_text_key_set();
  const LanguageFileLoad load = load_protocol_language_file(data_root, name, known);
  switch (load.kind) {
  case LanguageFileLoad::Kind::NotConfigured:
    install_protocol_text_overrides(nullptr);
    return;
  case LanguageFileLoad::Kind::NotFound:
    install_protocol_text_overrides(nullptr);
    DiagnosticLine("KESTRUM_PROTOCOL_LANGUAGE")
        .field("result", language_load_word(load.kind))
        .emit();
    return;
  case LanguageFileLoad::Kind::Loaded:
    break;
  }
  const std::size_t installed = build_protocol_text_overrides(load.accepted);
  DiagnosticLine("KESTRUM_PROTOCOL_LANGUAGE").field("installed", installed).emit();
  for (const SkippedLanguageEntry& skipped : load.skipped) {
    DiagnosticLine("KESTRUM_PROTOCOL_LANGUAGE_SKIPPED")
        .field("section", skipped.section)
        .field("variable", skipped.variable)
        .field("reason", language_skip_word(skipped.reason))
        .emit();
  }
}

ProtocolLanguageFileStatus protocol_language_file_status(const std::filesystem::path& data_root,
                                                         std::string_view name) {
  ProtocolLanguageFileStatus status{std::string(trim_white_space(name)), std::nullopt};
  if (const auto path = protocol_language_file_path(data_root, name)) {
    std::error_code error;
    const auto modified = std::filesystem::last_write_time(*path, error);
    if (!error) {
      status.modified = modified;
    }
  }
  return status;
}

std::string render_protocol_language_template(const ProtocolTextEntries& known,
                                              std::string_view header) {
  std::string out;
  if (!header.empty()) {
    for_each_line(header, [&](std::string_view line) {
      out += "; ";
      out += line;
      out += '\n';
    });
  }
  const std::string* previous_section = nullptr;
  for (const auto& [address, text] : known) {
    if (previous_section == nullptr || *previous_section != address.first) {
      out += "\n[";
      out += address.first;
      out += "]\n";
      previous_section = &address.first;
    }
    std::string written;
    written.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
        written += kWrittenLineBreak;
      } else if (text[i] == '\r' || text[i] == '\n') {
        written += kWrittenLineBreak;
      } else {
        written += text[i];
      }
    }
    const bool quoted = needs_quotes(written);
    out += address.second;
    out += '=';
    if (quoted) {
      out += '"';
    }
    out += written;
    if (quoted) {
      out += '"';
    }
    out += '\n';
  }
  return out;
}

} // namespace kestrum
