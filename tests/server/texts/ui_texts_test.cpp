/*
 * Checks the user interface texts: the built-in English and Japanese ones, the choice of a
 * language from a preference string, and extra languages read from files. Rendering falls back in
 * steps, from the chosen language to English and then to the dotted key, and the tests take each
 * step in turn. Loading a language file is what makes its name selectable, so the last test
 * follows a fixed sequence of load, choose, render, remove and load again. That test works on
 * process-wide state and sets the language back to English at its end.
 */
#include "texts/ui_texts.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "server/persistence/scratch_dir.hpp"

namespace kestrum {
namespace {

TEST(UiTexts, BothLanguagesHoldTheSamePlaceholders) {
  for (std::size_t i = 0; i < kUiTextKeyCount; ++i) {
    const auto key = static_cast<UiTextKey>(i);
    // The parser returns a sorted list without repeats, so the two languages may place or repeat
    // their placeholders differently; just the set of names has to agree.
    EXPECT_EQ(parse_template_placeholders(builtin_ui_text(key, false)),
              parse_template_placeholders(builtin_ui_text(key, true)))
        << ui_text_key_name(key);
    EXPECT_FALSE(builtin_ui_text(key, true).empty()) << ui_text_key_name(key);
  }
  // One fixed pair, so that the dotted names, which language files use as keys, cannot shift
  // against the enum unnoticed.
  EXPECT_EQ(ui_text_key_name(UiTextKey::LocaleNativeName), "locale.nativeName");
}

// The known texts are the page's locale files whole: the ones the server renders among
// them with their English text, and the page's own beside them, so a language file's
// "[Management]" entries for the page are checked, not refused as unknown.
TEST(UiTexts, KnownTextsAreThoseOfThePage) {
  const auto known = builtin_english_ui_texts();
  const auto text_of = [&](std::string_view key) -> std::optional<std::string_view> {
    const auto found = std::ranges::find(known, key, [](const auto& row) { return row.first; });
    // An unknown key gives no value, so a missing row fails the comparison below instead of
    // reading past the end.
    return found == known.end() ? std::nullopt : std::optional(found->second);
  };
  for (std::size_t i = 0; i < kUiTextKeyCount; ++i) {
    const auto key = static_cast<UiTextKey>(i);
    EXPECT_EQ(text_of(ui_text_key_name(key)), builtin_ui_text(key, false)) << ui_text_key_name(key);
  }
  EXPECT_EQ(text_of("views.operations"), "Dashboard");
  // Strictly more: the page has keys of its own, such as the one looked up above.
  EXPECT_GT(known.size(), kUiTextKeyCount);
  EXPECT_TRUE(std::ranges::is_sorted(known));
}

TEST(UiTexts, PreferredLanguageMapsToJapaneseOrEnglish) {
  struct Case {
    std::optional<std::string_view> preferred;
    std::string_view language;
  };
  // Case and the separator ("_" or "-") do not matter. "jav" shows that the whole language part is
  // compared, not its first two letters; an empty or absent preference gives English.
  const Case cases[] = {
      {"ja_JP", "ja"}, {"JA-jp", "ja"}, {"ja", "ja"},         {"jav", "en"},
      {"en-US", "en"}, {"", "en"},      {std::nullopt, "en"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ui_language_from_preferred(c.preferred), c.language)
        << c.preferred.value_or("(none)");
  }
}

TEST(UiTexts, RenderingFallsBackToEnglishThenToTheKey) {
  const TextArg count[] = {{"count", "3"}};
  EXPECT_EQ(render_ui_text("en", UiTextKey::TrayTooltip, count), "KESTRUM Server — 3 connected");
  EXPECT_EQ(render_ui_text("ja", UiTextKey::TrayTooltip, count), "KESTRUM Server — 接続 3人");
  EXPECT_EQ(render_ui_text("en", UiTextKey::TrayExitHeading), "Stop KESTRUM Server?");
  // An unknown language renders English.
  EXPECT_EQ(render_ui_text("xx", UiTextKey::TrayExit), "Exit");
  // Arguments that fit no template: the dotted key.
  EXPECT_EQ(render_ui_text("ja", UiTextKey::TrayTooltip), "tray.tooltip");
  // A surplus argument is refused just like a missing one, although count alone would have filled
  // the template.
  const TextArg extra[] = {{"count", "3"}, {"other", "x"}};
  EXPECT_EQ(render_ui_text("en", UiTextKey::TrayTooltip, extra), "tray.tooltip");
}

TEST(UiTexts, LanguageFilesLoadCacheAndChoose) {
  // The cache is process-wide: a name no other test installs keeps this test free of
  // what ran before it.
  testing::ScratchDir root;
  std::filesystem::create_directories(root.path() / "languages");
  const auto write = [&](const std::string& name, std::string_view text) {
    // Binary mode keeps the line ends as written. The stream closes when the lambda returns, so
    // the file is complete on disk before it is loaded.
    std::ofstream out(root.path() / "languages" / (name + ".lng"),
                      std::ios::binary | std::ios::trunc);
    out << text;
  };
  // Of the six entries three survive: tray.exit, locale.nativeName and views.guild. tray.tooltip
  // names {product} where the known text has {count}, no.such.key is unknown, and
  // control.connectedUsers lacks the placeholder its known text has.
  write("fr-texts", "[Management]\ntray.exit=Quitter\ntray.tooltip={product} — connectés\n"
                    "locale.nativeName=Français\nno.such.key=x\nviews.guild=Guilde\n"
                    "control.connectedUsers=utilisateurs connectés\n");
  write("unknownonly", "[Management]\nno.such.key=x\nother.key=y\n");

  std::vector<std::string> lines;
  // Declared after the vector it writes to, so it is destroyed first and the reference stays
  // valid.
  const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });

  // Names are matched exactly, so "EN" is refused; "fr-texts" is refused because its file has not
  // been loaded yet, even though it exists.
  EXPECT_FALSE(set_ui_language("EN"));
  EXPECT_FALSE(set_ui_language("fr-texts"));
  EXPECT_TRUE(set_ui_language("en"));
  EXPECT_EQ(current_ui_language(), "en");

  const auto fr = load_ui_language(root.path(), "fr-texts");
  ASSERT_NE(fr, nullptr);
  EXPECT_EQ(fr->size(), 3U);
  EXPECT_EQ(fr->at("views.guild"), "Guilde");
  // The skipped entries are reported in key order, not in the order of the file, where
  // tray.tooltip comes first.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "KESTRUM_UI_LANGUAGE_SKIPPED name=fr-texts variable=control.connectedUsers "
                       "reason=placeholder_mismatch\n",
                       "KESTRUM_UI_LANGUAGE_SKIPPED name=fr-texts variable=no.such.key "
                       "reason=unknown_key\n",
                       "KESTRUM_UI_LANGUAGE_SKIPPED name=fr-texts variable=tray.tooltip "
                       "reason=placeholder_mismatch\n"}));
  // Unchanged file: the cached texts, no second read and no second log.
  EXPECT_EQ(load_ui_language(root.path(), "fr-texts"), fr);
  EXPECT_EQ(lines.size(), 3U);

  // The same call failed above; the load in between is what makes the name selectable.
  EXPECT_TRUE(set_ui_language("fr-texts"));
  EXPECT_EQ(current_ui_language(), "fr-texts");
  EXPECT_EQ(render_ui_text("fr-texts", UiTextKey::TrayExit), "Quitter");
  const TextArg count[] = {{"count", "2"}};
  // The file's tooltip was skipped, so this one key falls back to English while others stay
  // French.
  EXPECT_EQ(render_ui_text("fr-texts", UiTextKey::TrayTooltip, count),
            "KESTRUM Server — 2 connected");
  EXPECT_EQ(ui_language_native_name("fr-texts"), "Français");
  EXPECT_EQ(ui_language_native_name("ja"), "日本語");
  EXPECT_EQ(ui_language_native_name("zz"), std::nullopt);

  // Emptied so that the count below covers the second file alone.
  lines.clear();
  // A file with no usable entry yields no language at all, and its name cannot be chosen either.
  EXPECT_EQ(load_ui_language(root.path(), "unknownonly"), nullptr);
  EXPECT_EQ(lines.size(), 2U);
  EXPECT_FALSE(set_ui_language("unknownonly"));
  // A null result here does not mean an unknown language: "ja" is built in, but has no file in
  // this directory.
  EXPECT_EQ(load_ui_language(root.path(), "ja"), nullptr);
  EXPECT_EQ(load_ui_language(root.path(), "../fr"), nullptr);

  // A removed file leaves the cache, and its language can no longer be chosen.
  std::filesystem::remove(root.path() / "languages" / "fr-texts.lng");
  // Load first, then choose: set_ui_language is given no path, so it can go only by what the last
  // load left behind.
  EXPECT_EQ(load_ui_language(root.path(), "fr-texts"), nullptr);
  EXPECT_FALSE(set_ui_language("fr-texts"));
  // The selected language outlives this test, so it is put back.
  EXPECT_TRUE(set_ui_language("en"));
}

} // namespace
} // namespace kestrum
