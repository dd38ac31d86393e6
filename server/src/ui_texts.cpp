#include "ui_texts.hpp"

#include <array>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "encoding/ascii_case.hpp"
#include "observability/diagnostic_line.hpp"
#include "protocol_language_files.hpp"

namespace kestrum {
namespace {

struct UiTextRow {
  std::string_view key;
  std::string_view english;
  std::string_view japanese;
};

constexpr std::array<UiTextRow, kUiTextKeyCount> kRows = {{
    {"tray.tooltip", "{product} — {count} connected", "{product} — 接続 {count}人"},
    {"tray.tooltipRelease", "New release {version}", "新しい版 {version}"},
    {"tray.updateTitle", "A newer release is available", "新しい版があります"},
    {"tray.updateBody",
     "{version} has been published. Fetch it from the distribution site — nothing is installed "
     "for you.",
     "{version} が公開されています。配布サイトで入手してください（自動では入りません）。"},
    {"tray.skerrowHaltTitle", "Skerrow updates have stopped", "Skerrow の IP 更新を止めました"},
    {"tray.skerrowHalt.badauth",
     "The Skerrow e-mail address or password is wrong. Enter them again under Settings > "
     "{section}.",
     "Skerrow "
     "のメールアドレスかパスワードが違います。管理画面の「{section}」で入力し直してください。"},
    {"tray.skerrowHalt.abuse",
     "Skerrow refused the update because of its rate limit. Wait a while, then press “{button}” "
     "under Settings > {section}.",
     "Skerrow "
     "の回数制限に達しました。しばらく待ってから、管理画面の「{section}」で「{button}」を押し"
     "てください。"},
    {"tray.skerrowHalt.nohost",
     "The linked host is not in your Skerrow account. Choose the host again under Settings > "
     "{section}.",
     "連携しているホストが Skerrow "
     "のアカウントにありません。管理画面の「{section}」でホストを選び直し"
     "てください。"},
    {"tray.openAdmin", "Open admin page", "管理画面を開く"},
    {"tray.exit", "Exit", "終了"},
    {"tray.exitHeading", "Stop {product}?", "{product} を終了しますか？"},
    {"tray.exitDetail", "The {count} connected users will be disconnected.",
     "接続中の {count} 人は切断されます。"},
    {"tray.alreadyRunning", "{product} is already running. Open the admin page from the tray icon.",
     "{product} は既に起動しています。タスクトレイのアイコンから管理画面を開いてください。"},
    {"tray.abnormalExit", "{product} stopped with an error (exit code {code}).",
     "{product} が誤りで停止しました（終了コード {code}）。"},
    {"startup.cause.lock",
     "Another {product} is using the same data folder, or the folder permissions are "
     "insufficient.",
     "同じデータフォルダーを別の {product} "
     "が使っているか、フォルダーへのアクセス権限が足りません。"},
    {"startup.cause.dataRoot",
     "The data folder could not be prepared. Check the folder location, its permissions and its "
     "contents.",
     "データフォルダーを準備できませんでした。フォルダーの場所、アクセス権限、中身を確かめてくださ"
     "い。"},
    {"startup.cause.adminBind",
     "The admin page could not start listening. Check that no other program is using the same "
     "port.",
     "管理画面の待ち受けを開始できませんでした。ほかのプログラムが同じポートを使っていないか確かめ"
     "てく"
     "ださい。"},
    {"protocolLanguage.templateHeader",
     "{product} language file template ({count} entries).\n"
     "Rename this file to <language>.{extension} and put it in the {directory} folder of the data "
     "root.\n"
     "Set the name in the management page to use it for protocol messages; pick the language for "
     "the management page to use the [Management] section (management page and tray).\n"
     "Lines you leave out keep their built-in text (English for the management page and tray). "
     "Keep every {slot} slot; you may move them around.",
     "{product} 言語ファイルのテンプレート（{count} 項目）。\n"
     "このファイルを <言語名>.{extension} に名前を変えて、データフォルダーの {directory} "
     "フォルダーに置いてください。\n"
     "プロトコルメッセージは管理画面で名前を設定すると、[Management] "
     "節（管理画面・トレイ）は管理画面の言語で選ぶと使われます。\n"
     "書かなかった行は組み込みの文言（管理画面・トレイは英語）のまま使われます。{slot} "
     "のような差し込み部分はすべて残してください（位置は移動できます）。"},
    {"settings.section.connection", "Connection settings", "接続設定"},
    {"settings.skerrowLink.updateNow", "Update now", "今すぐ更新"},
    {"locale.nativeName", "English", "日本語"},
}};

constexpr std::string_view kNativeNameKey = "locale.nativeName";

struct CachedUiLanguage {
  std::filesystem::file_time_type modified;
  std::uintmax_t size = 0;
  std::shared_ptr<const UiTextTable> texts;
};

struct UiLanguageState {
  std::shared_mutex chosen_lock;
  std::optional<std::string> chosen;
  std::shared_mutex cache_lock;
  std::map<std::string, CachedUiLanguage, std::less<>> cache;
};

UiLanguageState& state() {
  static UiLanguageState instance;
  return instance;
}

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

std::string_view ui_text_key_name(UiTextKey key) noexcept {
  return kRows[static_cast<std::size_t>(key)].key;
}

std::string_view builtin_ui_text(UiTextKey key, bool japanese) noexcept {
  const UiTextRow& row = kRows[static_cast<std::size_t>(key)];
  return japanese ? row.japanese : row.english;
}

std::vector<std::pair<std::string_view, std::string_view>> builtin_english_ui_texts() {
  std::vector<std::pair<std::string_view, std::string_view>> texts;
  texts.reserve(kRows.size());
  for (const UiTextRow& row : kRows) {
    texts.emplace_back(row.key, row.english);
  }
  return texts;
}

std::string ui_language_from_preferred(std::optional<std::string_view> preferred) {
  if (!preferred) {
    return "en";
  }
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
  const auto modified = std::filesystem::last_write_time(*path, error);
  const auto size = error ? 0 : std::filesystem::file_size(*path, error);
  if (error) {
    drop_cached(name);
    return nullptr;
  }
  {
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
  if (auto filled = fill(builtin_ui_text(key, false), args)) {
    return std::move(*filled);
  }
  return std::string(name);
}

std::optional<std::string> ui_language_native_name(std::string_view language,
                                                   const UiTextTable* loaded) {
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
