/*
 * Tests the life of a protocol language file: finding it by name, parsing it, installing its texts
 * as overrides, and rendering a template that reads back unchanged. In the fixture, `write` puts
 * raw bytes into a scratch languages folder, `load` returns the parse result alone, and `install`
 * makes the texts active and collects the diagnostics. Installed overrides are shared by the whole
 * process, so `english` sees whatever was installed last and the fixture removes them at the end.
 * Later tests cover the management texts, the list of files usable by the UI, and the status that
 * reveals a changed file.
 */
#include "texts/protocol_language_files.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "core/text_trim.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/texts/protocol_text_shorthands.hpp"
#include "texts/protocol_text.hpp"
#include "texts/ui_texts.hpp"

namespace kestrum {
namespace {

using LoadKind = LanguageFileLoad::Kind;
using Problem = LanguageFileProblem;
using Reason = LanguageSkipReason;

class ProtocolLanguageFiles : public ::testing::Test {
protected:
  // `write` relies on this folder, because opening an output stream does not create directories.
  ProtocolLanguageFiles() { std::filesystem::create_directories(root_.path() / "languages"); }
  // Without this, overrides from one test would still be active in the next one run by the same
  // process.
  ~ProtocolLanguageFiles() override { install_protocol_text_overrides(nullptr); }

  void write(const std::string& name, std::string_view bytes) const {
    // Binary mode keeps line ends and invalid UTF-8 bytes exactly as given, which the encoding and
    // size cases depend on.
    std::ofstream out(root_.path() / "languages" / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  [[nodiscard]] LanguageFileLoad load(std::string_view name) const {
    return load_protocol_language_file(root_.path(), name, known_);
  }

  // Installs `name` and returns the diagnostic lines written meanwhile.
  [[nodiscard]] std::vector<std::string> install(std::string_view name) const {
    std::vector<std::string> lines;
    // The sink must exist before the install call and lasts only for this function, so the result
    // holds the lines of one installation.
    const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
    install_protocol_language(root_.path(), name);
    return lines;
  }

  testing::ScratchDir root_;
  // Maps each address, a pair of section and variable, to its built-in text. The parser checks
  // entries against it, and the template is rendered from it.
  ProtocolTextEntries known_ = protocol_text_key_set();
};

// Returns a copy of the active text, override or built-in, so a value taken before an installation
// can be compared after it.
[[nodiscard]] std::string english(ProtocolTextKey key) {
  return std::string(lookup_protocol_text(key, ProtocolLanguage::English).text());
}

TEST_F(ProtocolLanguageFiles, NamesAndFilesThatCannotBeLoaded) {
  write("en-gb.lng", "[Main]\n");
  write(std::string(64, 'a') + ".lng", "");
  write("latin1.lng", "[Main]\nRECONNECT=caf\xE9\n");
  // A directory with a matching name must be reported just like a missing file.
  std::filesystem::create_directory(root_.path() / "languages" / "folder.lng");
  struct Case {
    const char* label;
    std::string name;
    LoadKind kind;
    Problem problem;
  };
  // The problem column counts only in NotFound rows; elsewhere it is a filler. A 65-byte name
  // gives UnusableName, not the NoMetadata of a missing file, so the name rule decides before the
  // disk is consulted. The same holds for "../en-gb" and the absolute path. Trimming comes first,
  // which is why " en-gb" followed by a full-width space loads.
  const Case cases[] = {
      {"empty", "", LoadKind::NotConfigured, Problem::UnusableName},
      {"only spaces", "  \t ", LoadKind::NotConfigured, Problem::UnusableName},
      {"usable", "en-gb", LoadKind::Loaded, Problem::UnusableName},
      {"trimmed before use", " en-gb\u3000", LoadKind::Loaded, Problem::UnusableName},
      {"64 bytes", std::string(64, 'a'), LoadKind::Loaded, Problem::UnusableName},
      {"65 bytes", std::string(65, 'a'), LoadKind::NotFound, Problem::UnusableName},
      {"dot", "en.gb", LoadKind::NotFound, Problem::UnusableName},
      {"space inside", "en gb", LoadKind::NotFound, Problem::UnusableName},
      {"non-ASCII letter", "\xC3\xA9n", LoadKind::NotFound, Problem::UnusableName},
      {"parent folder", "../en-gb", LoadKind::NotFound, Problem::UnusableName},
      {"absolute path", "/etc/passwd", LoadKind::NotFound, Problem::UnusableName},
      {"backslash", "..\\en-gb", LoadKind::NotFound, Problem::UnusableName},
      {"missing file", "fr", LoadKind::NotFound, Problem::NoMetadata},
      {"folder, not a file", "folder", LoadKind::NotFound, Problem::NoMetadata},
      {"not UTF-8", "latin1", LoadKind::NotFound, Problem::NotUtf8},
  };
  for (const Case& c : cases) {
    const LanguageFileLoad result = load(c.name);
    EXPECT_EQ(result.kind, c.kind) << c.label;
    if (c.kind == LoadKind::NotFound) {
      EXPECT_EQ(result.problem, c.problem) << c.label;
    }
  }
  EXPECT_EQ(protocol_language_file_path(root_.path(), " en-gb "),
            root_.path() / "languages" / "en-gb.lng");
  // A refused name yields no path at all, rather than one that leads out of the languages folder.
  EXPECT_EQ(protocol_language_file_path(root_.path(), "../x"), std::nullopt);
  EXPECT_EQ(error_text(Problem::NotUtf8), "language file is not valid UTF-8");
  EXPECT_EQ(error_debug(Problem::TooLarge), "TooLarge");
}

TEST_F(ProtocolLanguageFiles, SizeLimitIsOneMebibyte) {
  // A comment line padded to the exact limit, then one byte more.
  std::string text = "[Main]\nRECONNECT=again\n#";
  // The text ends in "#", so the added x's all belong to that comment line. RECONNECT stays the
  // only entry, and the accepted count of 1 shows the file was parsed at its full size.
  text.resize(kMaxProtocolLanguageFileBytes, 'x');
  write("exact.lng", text);
  write("over.lng", text + "x");
  const LanguageFileLoad exact = load("exact");
  ASSERT_EQ(exact.kind, LoadKind::Loaded);
  EXPECT_EQ(exact.accepted.size(), 1U);
  const LanguageFileLoad over = load("over");
  EXPECT_EQ(over.kind, LoadKind::NotFound);
  EXPECT_EQ(over.problem, Problem::TooLarge);
}

// Uses no fixture, since the parser works on text in memory and these cases install nothing.
TEST(ProtocolLanguageFileText, ParsesLinesSectionsAndEntries) {
  const ProtocolTextEntries known = protocol_text_key_set();
  using Address = std::pair<std::string, std::string>;
  struct Case {
    const char* label;
    // Here `\n` ends a line of the file, while `\\n` is a backslash and an n within it. The second
    // becomes a line break only where the built-in text has breaks, so CONSENT_DEFAULT_BODY gets
    // real ones and `C:\new` in RECONNECT keeps its backslash.
    std::string_view text;
    // Listed by section and then variable, not in file order: MUZZLE1 comes before RECONNECT
    // although its line is later in the file.
    std::vector<std::pair<Address, std::string>> accepted;
    // Holds unknown keys and placeholder mismatches, in the same order by address. Other dropped
    // lines leave no trace: duplicates, comments, lines without a key or an equals sign, lines
    // outside a section, and [Client] entries.
    std::vector<SkippedLanguageEntry> skipped;
  };
  // One pair of quotes is removed only where quotes serve a purpose: the inner text has white
  // space at an end or is itself quoted, or the built-in text has white space at an end. So
  // `""wait""` gives `"wait"`, while `"wait"` and `""` stay whole, and a lone opening quote is
  // ordinary text. Sections follow the last section line: "[]" leaves none open, so entries after
  // it are ignored, and "[Main" without its closing bracket opens nothing.
  const Case cases[] = {
      {"accepted with its placeholders",
       "[Main]\nPOINT_BALANCE_LINE=Balance of {username}: {balance}\n",
       {{{"Main", "POINT_BALANCE_LINE"}, "Balance of {username}: {balance}"}},
       {}},
      {"placeholder set differs",
       "[Main]\nPOINT_BALANCE_LINE=Balance of {user}: {balance}\n",
       {},
       {{"Main", "POINT_BALANCE_LINE", Reason::PlaceholderMismatch}}},
      {"misspelt section until the next section line",
       "[Mian]\nRECONNECT=a\nPOINT_BALANCE_LINE={username}{balance}\n[Main]\nRECONNECT=b\n",
       {{{"Main", "RECONNECT"}, "b"}},
       {{"Mian", "POINT_BALANCE_LINE", Reason::UnknownKey},
        {"Mian", "RECONNECT", Reason::UnknownKey}}},
      {"first entry wins",
       "[Main]\nRECONNECT=first\nRECONNECT=second\n",
       {{{"Main", "RECONNECT"}, "first"}},
       {}},
      {"empty text is an override",
       "[Channels]\nINVITE_ALIAS=\n",
       {{{"Channels", "INVITE_ALIAS"}, ""}},
       {}},
      {"byte-order mark, CR LF, trimming",
       "\xEF\xBB\xBF[ Main ]\r\n  RECONNECT = again later \r\n",
       {{{"Main", "RECONNECT"}, "again later"}},
       {}},
      {"a written line break in a text whose built-in one has line breaks",
       "[Admin]\nCONSENT_DEFAULT_BODY=Agree:\\n\\n1. be kind\\nreply \"{phrase}\"\n",
       {{{"Admin", "CONSENT_DEFAULT_BODY"}, "Agree:\n\n1. be kind\nreply \"{phrase}\""}},
       {}},
      {"a written line break in any other text is kept as written",
       "[Main]\nRECONNECT=C:\\new\n",
       {{{"Main", "RECONNECT"}, "C:\\new"}},
       {}},
      {"quotes keep white space at either end, also a full-width one",
       "[Users]\nPRIVATE_MESSAGE_OFFLINE_PREFIX=  \"user \"  \nPRIVATE_MESSAGE_OFFLINE_SUFFIX="
       "\"\xE3\x80\x80is away\"\n",
       {{{"Users", "PRIVATE_MESSAGE_OFFLINE_PREFIX"}, "user "},
        {{"Users", "PRIVATE_MESSAGE_OFFLINE_SUFFIX"}, "\xE3\x80\x80is away"}},
       {}},
      {"the template's quotes of a text that begins or ends with a space, kept by a translation "
       "that needs none",
       "[Users]\nPRIVATE_MESSAGE_OFFLINE_PREFIX=\"\xE3\x83\xA6\xE3\x83\xBC\"\n",
       {{{"Users", "PRIVATE_MESSAGE_OFFLINE_PREFIX"}, "\xE3\x83\xA6\xE3\x83\xBC"}},
       {}},
      {"quotes around a quoted text are taken off once",
       "[Main]\nRECONNECT=\"\"wait\"\"\n",
       {{{"Main", "RECONNECT"}, "\"wait\""}},
       {}},
      {"quotes a text needs none of stay, as in files written before",
       "[Main]\nRECONNECT=\"wait\"\nMUZZLE1=\"\"\n[Users]\nPRIVATE_MESSAGE_OFFLINE_PREFIX=\" x\n",
       {{{"Main", "MUZZLE1"}, "\"\""},
        {{"Main", "RECONNECT"}, "\"wait\""},
        {{"Users", "PRIVATE_MESSAGE_OFFLINE_PREFIX"}, "\" x"}},
       {}},
      {"text cut at the first equals sign only",
       "[Main]\nRECONNECT=a=b\n",
       {{{"Main", "RECONNECT"}, "a=b"}},
       {}},
      {"ignored lines",
       "RECONNECT=before any section\n[Main]\n# RECONNECT=x\n; RECONNECT=y\nRECONNECT\n=z\n[]\n"
       "RECONNECT=after an empty section\n[ ]\nRECONNECT=again\n",
       {},
       {}},
      {"Client entries dropped silently", "[Client]\nANYTHING=x\n", {}, {}},
      {"a lone bracket is an entry line without =", "[\n[Main\nRECONNECT=x\n", {}, {}},
  };
  for (const Case& c : cases) {
    const LanguageFileLoad result = parse_language_file_text(c.text, known);
    // A text without a single usable entry still counts as Loaded; the failure kinds are not used
    // for bad content lines.
    ASSERT_EQ(result.kind, LoadKind::Loaded) << c.label;
    // Copied into plain pairs so that the comparison with the row covers the order as well as the
    // contents.
    const std::vector<std::pair<Address, std::string>> accepted(result.accepted.begin(),
                                                                result.accepted.end());
    EXPECT_EQ(accepted, c.accepted) << c.label;
    EXPECT_EQ(result.skipped, c.skipped) << c.label;
  }
}

TEST_F(ProtocolLanguageFiles, InstallOverrideAndRemoval) {
  // Must be read before the first installation, because `english` would otherwise return an
  // override.
  const std::string built_in = english(TextKey::RECONNECT);
  // Four entries, two of them good: NOPE is unknown and POINT_BALANCE_LINE lacks the required
  // placeholders, hence installed=2 and two skip lines. [Main] appears twice to show that a
  // section can be reopened.
  write("one.lng", "[Main]\nRECONNECT=first file\n[Channels]\nINVITE_ALIAS=\nNOPE=x\n"
                   "[Main]\nPOINT_BALANCE_LINE={user}\n");
  write("two.lng", "[Main]\nRECONNECT=second file\n");
  write("broken.lng", "[Main]\nRECONNECT=\xFF\n");

  EXPECT_EQ(install("one"),
            (std::vector<std::string>{
                "KESTRUM_PROTOCOL_LANGUAGE installed=2\n",
                "KESTRUM_PROTOCOL_LANGUAGE_SKIPPED section=Channels variable=NOPE "
                "reason=unknown_key\n",
                "KESTRUM_PROTOCOL_LANGUAGE_SKIPPED section=Main variable=POINT_BALANCE_LINE "
                "reason=placeholder_mismatch\n"}));
  EXPECT_EQ(english(TextKey::RECONNECT), "first file");
  // An override replaces the text in both languages.
  EXPECT_EQ(lookup_protocol_text(TextKey::RECONNECT, ProtocolLanguage::Japanese).text(),
            "first file");
  // An empty override is still an override. The flag tells it apart from a key that the file does
  // not cover.
  EXPECT_TRUE(
      lookup_protocol_text(TextKey::INVITE_ALIAS, ProtocolLanguage::Japanese).is_override());
  EXPECT_EQ(lookup_protocol_text(TextKey::INVITE_ALIAS, ProtocolLanguage::Japanese).text(), "");

  // A new file replaces the whole table: keys it does not cover return to built-in.
  EXPECT_EQ(install("two"), std::vector<std::string>{"KESTRUM_PROTOCOL_LANGUAGE installed=1\n"});
  EXPECT_EQ(english(TextKey::RECONNECT), "second file");
  EXPECT_FALSE(
      lookup_protocol_text(TextKey::INVITE_ALIAS, ProtocolLanguage::Japanese).is_override());

  // A file that cannot be used falls back to the built-in texts with one line.
  struct Failing {
    const char* label;
    std::string_view name;
  };
  for (const Failing f : {Failing{"not UTF-8", "broken"}, Failing{"missing", "gone"},
                          Failing{"unusable name", "../two"}}) {
    // Puts an override back before each failing name. Without it, the first failure would leave
    // the built-in text active and the later rows would pass even if they changed nothing.
    ASSERT_EQ(install("two").size(), 1U) << f.label;
    // Bad encoding, a missing file and a refused name all produce this same line; the particular
    // problem is visible only through `load`.
    EXPECT_EQ(install(f.name),
              std::vector<std::string>{"KESTRUM_PROTOCOL_LANGUAGE result=not_found\n"})
        << f.label;
    EXPECT_EQ(english(TextKey::RECONNECT), built_in) << f.label;
  }

  // No name configured: built-in texts, and nothing logged.
  ASSERT_EQ(install("two").size(), 1U);
  // White space alone trims to an empty name, which means not configured. It must still remove the
  // override installed just above.
  EXPECT_TRUE(install("   ").empty());
  EXPECT_EQ(english(TextKey::RECONNECT), built_in);
}

TEST_F(ProtocolLanguageFiles, TemplateRoundTripsEveryKey) {
  // The CR LF in the heading must give two comment lines, each with its own semicolon, and no
  // stray carriage return.
  const std::string text = render_protocol_language_template(known_, "Kestrum texts\r\nline two");
  EXPECT_TRUE(text.starts_with("; Kestrum texts\n; line two\n\n[Admin]\n"));
  write("template.lng", text);
  // Every key of the catalogue.
  EXPECT_EQ(install("template"),
            std::vector<std::string>{"KESTRUM_PROTOCOL_LANGUAGE installed=" +
                                     std::to_string(ALL_PROTOCOL_TEXT_KEYS.size()) + "\n"});

  // Every known text reads back as it is built in, white space at its ends and line
  // breaks included, the administration page's own texts too.
  const LanguageFileLoad read = parse_language_file_text(text, known_);
  EXPECT_TRUE(read.skipped.empty());
  // Compared with `known_`, not with the catalogue used for the installed count above, because the
  // parser also accepts texts that are never installed as protocol overrides.
  EXPECT_EQ(read.accepted.size(), known_.size());
  // Counts the built-in texts that trimming would change. These need quotes in the template, and
  // the minimum checked after the loop ensures that the round trip really exercised that rule.
  std::size_t edged = 0;
  for (const auto& [address, built_in] : known_) {
    const auto found = read.accepted.find(address);
    // Has to end the test when the address is missing, as the next line dereferences the iterator.
    ASSERT_NE(found, read.accepted.end()) << address.first << " " << address.second;
    EXPECT_EQ(found->second, built_in) << address.first << " " << address.second;
    edged += built_in != std::string(trim_white_space(built_in)) ? 1 : 0;
  }
  EXPECT_GE(edged, 10U);
  EXPECT_NE(text.find("\nPRIVATE_MESSAGE_OFFLINE_PREFIX=\"user \"\n"), std::string::npos);

  // The consent body keeps its line breaks (and with them its empty lines) through the
  // template; a translation made from it does too.
  const std::string_view consent =
      builtin_protocol_text(TextKey::CONSENT_DEFAULT_BODY, ProtocolLanguage::English);
  // Guards the checks that follow: without an empty line in the built-in text they would say
  // nothing about keeping one.
  ASSERT_NE(consent.find("\n\n"), std::string_view::npos);
  EXPECT_EQ(english(TextKey::CONSENT_DEFAULT_BODY), consent);
  // The override equals the built-in text, so comparing the texts cannot show where it came from.
  // The flag proves that the template's entry was accepted.
  EXPECT_TRUE(
      lookup_protocol_text(TextKey::CONSENT_DEFAULT_BODY, ProtocolLanguage::English).is_override());
  for (const TextKey key : {TextKey::STATS_UPTIME_MINUTES, TextKey::WHOIS_POINT_SUFFIX}) {
    EXPECT_EQ(english(key), builtin_protocol_text(key, ProtocolLanguage::English));
    EXPECT_TRUE(lookup_protocol_text(key, ProtocolLanguage::English).is_override());
  }

  // Traces the renderer on a small table. Addresses come out sorted, so [A] precedes [B] and w
  // precedes x. CR LF, a lone CR and a lone LF each become one written `\n`, giving `a\nb\nc\nd`.
  // The value `"q"` gains a second pair of quotes because the parser takes one off, and the empty
  // value needs none. An empty heading leaves just the blank line before the first section.
  EXPECT_EQ(render_protocol_language_template({{{"B", "y"}, "a\r\nb\rc\nd"},
                                               {{"A", "x"}, ""},
                                               {{"A", "z"}, " \"q\" "},
                                               {{"A", "w"}, "\"q\""}},
                                              ""),
            "\n[A]\nw=\"\"q\"\"\nx=\nz=\" \"q\" \"\n\n[B]\ny=a\\nb\\nc\\nd\n");
}

TEST_F(ProtocolLanguageFiles, ManagementEntriesAreCheckedButOverrideNothing) {
  // The first entry is valid, yet installed=0 is expected: the count covers protocol texts only.
  // The second is still checked and reported for its missing placeholder.
  write("ui.lng", "[Management]\ntray.exit=Quitter\ntray.tooltip=no count\n");
  EXPECT_EQ(install("ui"),
            (std::vector<std::string>{"KESTRUM_PROTOCOL_LANGUAGE installed=0\n",
                                      "KESTRUM_PROTOCOL_LANGUAGE_SKIPPED section=Management "
                                      "variable=tray.tooltip reason=placeholder_mismatch\n"}));
  EXPECT_FALSE(lookup_protocol_text(ProtocolTextKey::RECONNECT, ProtocolLanguage::English).is_override());
}

TEST_F(ProtocolLanguageFiles, ListsTheFilesTheUiCanUse) {
  // Written in reverse order to show that the list is sorted. Only "aa" and "zz" qualify: one file
  // has no [Management] entry, one has its extension in capitals, and "en" is left out despite a
  // usable entry.
  write("zz.lng", "[Management]\ntray.exit=Sortir\n");
  write("aa.lng", "[Management]\ntray.exit=Exit here\n");
  write("protocol-only.lng", "[Main]\nRECONNECT=x\n");
  write("upper.LNG", "[Management]\ntray.exit=x\n");
  write("en.lng", "[Management]\ntray.exit=x\n");
  EXPECT_EQ(list_ui_language_files(root_.path()), (std::vector<std::string>{"aa", "zz"}));
  // A missing folder gives an empty list rather than an exception.
  EXPECT_TRUE(list_ui_language_files(root_.path() / "missing").empty());
}

TEST_F(ProtocolLanguageFiles, StatusFollowsNameAndModificationTime) {
  write("en.lng", "[Main]\n");
  const ProtocolLanguageFileStatus status = protocol_language_file_status(root_.path(), " en ");
  EXPECT_EQ(status.name, "en");
  // Needed before the time is dereferenced below.
  ASSERT_TRUE(status.modified.has_value());
  // The name is stored trimmed, so " en " and "en" give equal statuses and stray spaces do not
  // look like a change.
  EXPECT_EQ(protocol_language_file_status(root_.path(), "en"), status);

  // Moves the time forward explicitly by five seconds, so the test neither waits nor depends on
  // how finely the file system records times. The contents stay the same, and the status must
  // differ all the same.
  std::filesystem::last_write_time(root_.path() / "languages" / "en.lng",
                                   *status.modified + std::chrono::seconds(5));
  EXPECT_NE(protocol_language_file_status(root_.path(), "en"), status);
  EXPECT_EQ(protocol_language_file_status(root_.path(), "missing").modified, std::nullopt);
  EXPECT_EQ(protocol_language_file_status(root_.path(), "bad name").modified, std::nullopt);
  // A missing file keeps its name and has no time, so asking repeatedly gives equal statuses until
  // the file appears.
  EXPECT_EQ(protocol_language_file_status(root_.path(), "missing"),
            (ProtocolLanguageFileStatus{"missing", std::nullopt}));
}

} // namespace
} // namespace kestrum
