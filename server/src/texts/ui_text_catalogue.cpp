#include "texts/ui_text_catalogue.hpp"

#include <array>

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

} // namespace kestrum
