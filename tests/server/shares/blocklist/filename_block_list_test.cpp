// The filename block list over a migrated main database: rule checks before anything is
// written, saves that replace memory only once stored, the revision, loading with its
// skipped rows, and matching on base names.

#include "shares/blocklist/filename_block_list.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

using BlockListErrorKind = FilenameBlockListError::Kind;

// GoogleTest builds a new fixture for each test, so rules saved by one test are not seen through
// the db member of another.
class FilenameBlockListTest : public ::testing::Test {
protected:
  // Reads the table at the moment of the call, so a test that needs stored rows must insert them
  // first.
  FilenameBlockList list() { return FilenameBlockList::load(db.database()).value(); }
  // Reads the table with its own query instead of asking the list, so a test can tell what was
  // saved from what is only in memory. The ORDER BY matters because SQL promises no row order
  // without it.
  std::vector<std::string> stored() {
    std::vector<std::string> rules;
    auto statement = db.connection()
                         .prepare("SELECT rule_text FROM filename_block_rules ORDER BY sort_order")
                         .value();
    while (statement.step().value()) {
      rules.push_back(statement.read_text(0).value());
    }
    return rules;
  }
  static BlockListErrorKind kind_of(const FilenameBlockListError& error) { return error.kind; }

  testing::AccountDatabase db;
};

TEST_F(FilenameBlockListTest, CommandsTrimCheckAndSaveBeforeTheyChangeTheList) {
  const FilenameBlockList rules = list();
  // True means the list changed. The spaces are trimmed before saving, and the revision goes from
  // 1 after loading to 2. The list is const, so its editing methods can be called through a const
  // object.
  EXPECT_EQ(rules.edit_from_command("  mp3  ").value(), true);
  EXPECT_EQ(stored(), (std::vector<std::string>{"mp3"}));
  EXPECT_EQ(rules.snapshot()->revision, 2U);

  EXPECT_EQ(kind_of(rules.edit_from_command("a").error()), BlockListErrorKind::RuleTooShort);
  // Input that is blank after trimming is an invalid rule, a different error from the
  // one-character rule above.
  EXPECT_EQ(kind_of(rules.edit_from_command(" \t").error()), BlockListErrorKind::InvalidRule);
  // Adding a rule that is present, or removing one that is not, succeeds with false; it is not an
  // error.
  EXPECT_EQ(rules.edit_from_command("mp3").value(), false) << "already present";
  EXPECT_EQ(rules.remove_from_command("wav").value(), false);
  EXPECT_EQ(kind_of(rules.remove_from_command("   ").error()), BlockListErrorKind::InvalidRule);
  EXPECT_EQ(rules.snapshot()->revision, 2U) << "nothing was saved";

  // Removal trims its input too, so the trailing space does not stop the match.
  EXPECT_EQ(rules.remove_from_command("mp3 ").value(), true);
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(rules.snapshot()->revision, 3U);

  // Clearing an empty list writes nothing and keeps the revision.
  ASSERT_TRUE(rules.clear());
  EXPECT_EQ(rules.snapshot()->revision, 3U);
  ASSERT_TRUE(rules.edit_from_command("xyz"));
  ASSERT_TRUE(rules.clear());
  EXPECT_TRUE(stored().empty());
  // Adding xyz made the revision 4, and clearing a list that held a rule made it 5.
  EXPECT_EQ(rules.snapshot()->revision, 5U);
}

TEST_F(FilenameBlockListTest, AReplaceChecksTheWholeListAndItsRevision) {
  const FilenameBlockList rules = list();
  // Revision 1 is that of a freshly loaded list. " abc " trims to a repeat of the first rule and
  // is dropped without an error, which leaves two rules at revision 2.
  auto replaced = rules.replace_rules(1, {"abc", " abc ", "xyz"});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, (FilenameBlockListSnapshot{{"abc", "xyz"}, 2}));
  EXPECT_EQ(stored(), (std::vector<std::string>{"abc", "xyz"}));

  // The revision is current here, so the refusal comes from "z" alone, and the valid rule beside
  // it is not saved either.
  EXPECT_EQ(kind_of(rules.replace_rules(2, {"ok rule", "z"}).error()),
            BlockListErrorKind::RuleTooShort);
  // The list is at revision 2 by now, so a caller still holding 1 is refused although its rule is
  // valid.
  EXPECT_EQ(kind_of(rules.replace_rules(1, {"fresh"}).error()),
            BlockListErrorKind::RevisionConflict);
  EXPECT_EQ(stored(), (std::vector<std::string>{"abc", "xyz"})) << "a refused replace writes nothing";

  // The revision returned by one replace is what the next one must pass.
  auto next = rules.replace_rules(replaced->revision, {"fresh"});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->revision, 3U);
}

// Whether the list keeps `name` out of a share, as a one-file share batch sees it.
bool blocks(const FilenameBlockList& rules, const char* name) {
  std::vector<protocol::ShareEntry> entries(1);
  entries[0].path = name;
  return rules.partition(std::move(entries)).blocked.size() == 1;
}

TEST_F(FilenameBlockListTest, AFailedSaveKeepsTheListInMemory) {
  const FilenameBlockList rules = list();
  ASSERT_TRUE(rules.edit_from_command("keep"));
  // The trigger aborts inserts but not deletes, so the save fails after its old rows are gone.
  // This must come after "keep" is stored, or that save would fail as well.
  ASSERT_TRUE(db.connection().exec(
      "CREATE TRIGGER refuse_rules BEFORE INSERT ON filename_block_rules BEGIN SELECT "
      "RAISE(ABORT, 'refused'); END"));
  auto added = rules.edit_from_command("more");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind, BlockListErrorKind::Sqlite);
  EXPECT_TRUE(error_text(added.error()).starts_with("filename block list storage failed: "));
  EXPECT_EQ(*rules.snapshot(), (FilenameBlockListSnapshot{{"keep"}, 2}));
  EXPECT_EQ(stored(), (std::vector<std::string>{"keep"})) << "the delete was rolled back";
  // Matching must agree with the snapshot: the old rule still blocks and the refused one has no
  // effect.
  EXPECT_TRUE(blocks(rules, "keep.txt"));
  EXPECT_FALSE(blocks(rules, "more.txt"));
}

TEST_F(FilenameBlockListTest, LoadingSkipsBlankAndRepeatedRules) {
  // Writes to the table directly to get past the checks that commands apply. Row 0 trims to "bad",
  // row 1 is blank, row 2 repeats row 0 after trimming, and row 3 is shorter than a command would
  // accept.
  ASSERT_TRUE(db.connection().exec(
      "INSERT INTO filename_block_rules (sort_order, rule_text) VALUES (0, ' bad '), (1, '   '), "
      "(2, 'bad'), (3, 'x')"));
  std::vector<std::string> lines;
  // Must be in place before the list is loaded, since loading emits the line. It refers to lines,
  // which is declared first and so outlives it.
  const ScopedDiagnosticSink capture([&](std::string_view line) { lines.emplace_back(line); });
  const FilenameBlockList rules = list();
  // Loading is not a save, so the revision is 1 even though rows were skipped.
  EXPECT_EQ(*rules.snapshot(), (FilenameBlockListSnapshot{{"bad", "x"}, 1}))
      << "a stored one-character rule loads";
  // Only the blank row is reported; the repeated one is dropped silently.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "KESTRUM_FILENAME_BLOCKLIST_DEGRADED invalid-stored-rule sort_order=1\n"}));
}

TEST_F(FilenameBlockListTest, RulesMatchTheBaseNameOnly) {
  const FilenameBlockList rules = list();
  ASSERT_TRUE(rules.edit_from_command("abc"));
  struct MatchCase {
    const char* name;
    bool blocked;
  };
  // Both slashes separate folders, and a rule matches anywhere in the base name with exact case,
  // so "xabcx.mp3" is blocked and "ABC.mp3" is not. In the second double-width row the backslash
  // does not separate, so the base name is the whole path and contains "abc". In the half-width
  // row the base name is just "x.mp3".
  const MatchCase cases[] = {
      {"music/abc.mp3", true},
      {"abc/music.mp3", false},
      {"ABC.mp3", false},
      {"C:\\share\\abc\\x.mp3", false},
      {"C:\\share\\xabcx.mp3", true},
      // A backslash after a double-width character is part of the name.
      {"C:\\\xe8\xa1\xa8\\abc.mp3", true},
      {"abc\xe8\xa1\xa8\\x.mp3", true},
      // After a half-width katakana it separates again.
      {"abc\\\xef\xbd\xb1\\x.mp3", false},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(blocks(rules, c.name), c.blocked) << c.name;
  }
}

TEST_F(FilenameBlockListTest, TheSwitchTurnsTheChecksOff) {
  const FilenameBlockList rules = list();
  ASSERT_TRUE(rules.edit_from_command("abc"));
  std::vector<protocol::ShareEntry> entries(3);
  entries[0].path = "one/abc.mp3";
  entries[1].path = "two.mp3";
  entries[2].path = "three-abc.mp3";
  // Passed without a move because the same three entries are used again once the switch is off.
  // Both result lists are expected in input order.
  const FilenameBlockPartition on = rules.partition(entries);
  ASSERT_EQ(on.blocked.size(), 2U);
  EXPECT_EQ(on.blocked[0].path, "one/abc.mp3");
  EXPECT_EQ(on.blocked[1].path, "three-abc.mp3");
  ASSERT_EQ(on.allowed.size(), 1U);

  // With the switch off every entry lands in allowed, while the rules themselves stay in the list.
  rules.set_enabled(false);
  EXPECT_FALSE(blocks(rules, "abc.mp3"));
  EXPECT_EQ(rules.partition(entries).allowed.size(), 3U);
  ASSERT_TRUE(rules.edit_from_command("more")) << "the rules are still edited";
}

} // namespace
} // namespace kestrum
