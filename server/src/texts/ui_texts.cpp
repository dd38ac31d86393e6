/*
 * Serves UI texts from the built-in tables or from language files parsed on demand.
 * load_ui_language is the one place that reads a file; it leaves an accepted table in a
 * process-wide cache under the file's name. Choosing or rendering a language other than "en" and
 * "ja" consults that cache alone, so the file must have been loaded first. Tables leave the cache
 * as shared pointers, so a reader can keep using one that has since been replaced or dropped.
 */
#include "texts/ui_texts.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "core/diagnostic_line.hpp"
#include "encoding/ascii_case.hpp"
#include "encoding/utf8.hpp"
#include "texts/protocol_language_files.hpp"

namespace kestrum {
namespace {

// File tables are keyed by text, not by UiTextKey, so this must stay equal to the dotted key of
// UiTextKey::LocaleNativeName.
constexpr std::string_view kNativeNameKey = "locale.nativeName";

// The modification time and size form the stamp that load_ui_language compares to decide whether
// the parsed texts still stand for the file.
struct CachedUiLanguage {
  std::filesystem::file_time_type modified;
  std::uintmax_t size = 0;
  std::shared_ptr<const UiTextTable> texts;
};

// The two locks guard unrelated data and no function holds both at once, so there is no lock order
// to keep. Tables in the cache are never empty.
struct UiLanguageState {
  std::shared_mutex chosen_lock;
  std::optional<std::string> chosen;
  std::shared_mutex cache_lock;
  std::map<std::string, CachedUiLanguage, std::less<>> cache;
};

// A function-local static is built on first use and its initialisation is thread-safe, so callers
// do not depend on the order of static initialisation.
UiLanguageState& state() {
  static UiLanguageState instance;
  return instance;
}

// The pointer is copied under the lock; the caller then reads the immutable table without it.
[[nodiscard]] std::shared_ptr<const UiTextTable> cached_texts(std::string_view language) {
  UiLanguageState& s = state();
  const std::shared_lock lock(s.cache_lock);
  const auto found = s.cache.find(language);
  return found == s.cache.end() ? nullptr : found->second.texts;
}

void drop_cached(std::string_view name) {
  UiLanguageState& s = state();
  const std::unique_lock lock(s.cache_lock);
  if (const auto found = s.cache.find(name); found != s.cache.end()) {
    s.cache.erase(found);
  }
}

// `text` filled with `args` and, when it uses it, "product".
[[nodiscard]] std::optional<std::string> fill(std::string_view text,
                                              std::span<const TextArg> args) {
  // `args` is a read-only view, so a copy is needed to add the product name.
  std::vector<TextArg> all(args.begin(), args.end());
  for (const std::string_view name : parse_template_placeholders(text)) {
    if (name == "product") {
      all.push_back({"product", kProductName});
    }
  }
  auto filled = substitute_template_placeholders(text, all);
  if (!filled) {
    return std::nullopt;
  }
  return std::move(*filled);
}

} // namespace

std::vector<std::string> list_ui_language_files(const std::filesystem::path& data_root) {
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator it(data_root / kLanguagesFolder, error);
  if (error) {
    return names;
  }
  // The error_code form of increment replaces the throwing ++. A read error part-way ends the walk
  // and keeps the names found so far.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) {
      break;
    }
    const std::filesystem::path& path = it->path();
    if (path.extension().native() != kLanguageFileExtension) {
      continue;
    }
    const std::string stem = path.stem().native();
    // The load also fills the cache, so a name listed here can be passed to set_ui_language. A
    // file named "ja.lng" is left out because built-in names load as null.
    if (!encoding::is_valid_utf8(stem) || load_ui_language(data_root, stem) == nullptr) {
      continue;
    }
    names.push_back(stem);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string ui_language_from_preferred(std::optional<std::string_view> preferred) {
  if (!preferred) {
    return "en";
  }
  // "ja_JP" becomes "ja-jp" and gives "ja"; "jav" gives "en", since the dash is required after the
  // two letters.
  std::string name = encoding::ascii_lowercase(*preferred);
  for (char& c : name) {
    if (c == '_') {
      c = '-';
    }
  }
  return name == "ja" || name.starts_with("ja-") ? "ja" : "en";
}

std::string current_ui_language() {
  UiLanguageState& s = state();
  {
    const std::shared_lock lock(s.chosen_lock);
    if (s.chosen) {
      return *s.chosen;
    }
  }
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    // An empty variable counts as unset. The first non-empty one decides alone: LC_ALL=C with
    // LANG=ja_JP.UTF-8 gives "en".
    if (value != nullptr && *value != '\0') {
      std::string_view locale(value);
      locale = locale.substr(0, locale.find_first_of(".@"));
      return ui_language_from_preferred(locale);
    }
  }
  return ui_language_from_preferred(std::nullopt);
}

bool set_ui_language(std::string_view name) {
  UiLanguageState& s = state();
  // The comparison is case-sensitive: "JA" is sought in the cache and refused, because
  // load_ui_language never caches it. A choice is not withdrawn when its file later leaves the
  // cache; rendering then falls back to English.
  if (name != "en" && name != "ja") {
    const std::shared_lock lock(s.cache_lock);
    if (!s.cache.contains(name)) {
      return false;
    }
  }
  const std::unique_lock lock(s.chosen_lock);
  s.chosen = std::string(name);
  return true;
}

std::shared_ptr<const UiTextTable> load_ui_language(const std::filesystem::path& data_root,
                                                    std::string_view name) {
  const std::string lowered = encoding::ascii_lowercase(name);
  if (lowered == "en" || lowered == "ja") {
    return nullptr;
  }
  const auto path = protocol_language_file_path(data_root, name);
  if (!path) {
    return nullptr;
  }
  std::error_code error;
  // The stamp is taken before the file is read. If the file changes during the read, the cached
  // stamp is the older one and the next call reads it again.
  const auto modified = std::filesystem::last_write_time(*path, error);
  // The size is asked for only after the first call succeeded, because a successful second call
  // would clear its error.
  const auto size = error ? 0 : std::filesystem::file_size(*path, error);
  if (error) {
    drop_cached(name);
    return nullptr;
  }
  {
    // This scope must end before the write lock below: taking the same mutex again in this thread
    // would deadlock. It also keeps the lock free during the file read.
    UiLanguageState& s = state();
    const std::shared_lock lock(s.cache_lock);
    const auto found = s.cache.find(name);
    if (found != s.cache.end() && found->second.modified == modified &&
        found->second.size == size) {
      return found->second.texts;
    }
  }
  const LanguageFileLoad load =
      load_protocol_language_file(data_root, name, protocol_text_key_set());
  // Any outcome other than Loaded leaves this table empty and so takes the same path as a file
  // without accepted entries.
  auto texts = std::make_shared<UiTextTable>();
  if (load.kind == LanguageFileLoad::Kind::Loaded) {
    for (const SkippedLanguageEntry& skipped : load.skipped) {
      if (skipped.section == kUiLanguageSection) {
        DiagnosticLine("KESTRUM_UI_LANGUAGE_SKIPPED")
            .field("name", name)
            .field("variable", skipped.variable)
            .field("reason", language_skip_word(skipped.reason))
            .emit();
      }
    }
    for (const auto& [address, text] : load.accepted) {
      if (address.first == kUiLanguageSection) {
        texts->emplace(address.second, text);
      }
    }
  }
  if (texts->empty()) {
    drop_cached(name);
    return nullptr;
  }
  std::shared_ptr<const UiTextTable> shared = std::move(texts);
  UiLanguageState& s = state();
  // Two threads may parse the same file at once; the later one replaces the entry, and both
  // callers keep a valid table.
  const std::unique_lock lock(s.cache_lock);
  s.cache.insert_or_assign(std::string(name), CachedUiLanguage{modified, size, shared});
  return shared;
}

std::string render_ui_text(std::string_view language, UiTextKey key,
                           std::span<const TextArg> args) {
  const std::string_view name = ui_text_key_name(key);
  std::optional<std::string_view> text;
  std::shared_ptr<const UiTextTable> file; // keeps `text` alive
  if (language == "en" || language == "ja") {
    text = builtin_ui_text(key, language == "ja");
  } else if ((file = cached_texts(language))) {
    if (const auto found = file->find(name); found != file->end()) {
      text = found->second;
    }
  }
  if (text) {
    if (auto filled = fill(*text, args)) {
      return std::move(*filled);
    }
  }
  // Reached when the language has no text for the key or its template could not be filled. If
  // English fails too, the dotted key is returned, so the caller still gets a string.
  if (auto filled = fill(builtin_ui_text(key, false), args)) {
    return std::move(*filled);
  }
  return std::string(name);
}

std::optional<std::string> ui_language_native_name(std::string_view language,
                                                   const UiTextTable* loaded) {
  // A given table decides alone: if it lacks the key the answer is none, even for a built-in
  // language.
  if (loaded != nullptr) {
    const auto found = loaded->find(kNativeNameKey);
    return found == loaded->end() ? std::nullopt : std::optional<std::string>(found->second);
  }
  if (language == "en" || language == "ja") {
    return std::string(builtin_ui_text(UiTextKey::LocaleNativeName, language == "ja"));
  }
  const auto file = cached_texts(language);
  if (!file) {
    return std::nullopt;
  }
  const auto found = file->find(kNativeNameKey);
  return found == file->end() ? std::nullopt : std::optional<std::string>(found->second);
}

} // namespace kestrum
