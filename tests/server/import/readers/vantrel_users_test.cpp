#include "import/readers/vantrel_users.hpp"

#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "server/import/vantrel_ini_fixture.hpp"

namespace kestrum {
namespace {

using vantrel_fixture::crlf_lines;

// A twelve-field line with one field replaced (fields from 1).
std::string vantrel_line(std::size_t field = 0, std::string_view value = {}) {
  std::string fields[] = {"alice",     "abcdefghijklmnop", "1", "10", "20", "192.0.2.1",
                          "1700000000", "7",               "-50", "x",  "y",  "z"};
  if (field != 0) {
    fields[field - 1] = std::string(value);
  }
  std::string line;
  for (const auto& f : fields) {
    line += (line.empty() ? "" : " ") + f;
  }
  return line;
}

constexpr std::string_view kRozuzUdoLine = "bob abcdefghijklmnop 2 1 2 10.0.0.1 5 0 99 y z";

TEST(VantrelUsersFile, ReadsBothLayoutsWithEveryField) {
  const auto vantrel = parse_vantrel_users_file(crlf_lines({"# version 3", vantrel_line()}));
  ASSERT_TRUE(vantrel.has_value());
  ASSERT_EQ(vantrel->records.size(), 1u);
  const auto& alice = vantrel->records[0];
  EXPECT_EQ(vantrel->layout, UsersFileLayout::Vantrel);
  EXPECT_EQ(alice.name, "alice");
  EXPECT_EQ(alice.line, 2u);
  EXPECT_EQ(alice.level, 1);
  EXPECT_EQ(alice.downloads, 10u);
  EXPECT_EQ(alice.uploads, 20u);
  EXPECT_EQ(alice.last_ipv4, (std::array<std::uint8_t, 4>{192, 0, 2, 1}));
  EXPECT_EQ(alice.last_seen, 1700000000u);
  EXPECT_EQ(alice.state_bits, 7u);
  EXPECT_EQ(alice.points, -50);
  ASSERT_TRUE(alice.password.has_value());
  EXPECT_EQ(alice.password->view(), "abcdefghijklmnop");
  EXPECT_TRUE(vantrel->notes.empty());

  // RozuzUdo reads no points, even where field 9 holds a number; a bare LF is accepted.
  const auto rozuzudo = parse_vantrel_users_file("# Version 3\n" + std::string(kRozuzUdoLine));
  ASSERT_TRUE(rozuzudo.has_value());
  EXPECT_EQ(rozuzudo->layout, UsersFileLayout::RozuzUdo);
  ASSERT_EQ(rozuzudo->records.size(), 1u);
  EXPECT_FALSE(rozuzudo->records[0].points.has_value());
}

TEST(VantrelUsersFile, BadLinesBecomeNotesAndTheReadGoesOn) {
  using NoteKind = UsersFileNote::Kind;
  struct NoteCase {
    std::string line;
    UsersFileNote note;
    bool kept; // UnusablePassword keeps the record
  };
  const NoteCase cases[] = {
      {vantrel_line(1, "\x82"), {NoteKind::Undecodable, 2, {}, 0}, false},
      {vantrel_line(3, "5"), {NoteKind::ConsoleLevel, 2, {}, 0}, false},
      {vantrel_line(3, "6"), {NoteKind::InvalidLevel, 2, {}, 0}, false},
      {vantrel_line(3, "-1"), {NoteKind::InvalidNumber, 2, "level", 0}, false},
      {vantrel_line(3, "one"), {NoteKind::InvalidNumber, 2, "level", 0}, false},
      {vantrel_line(4, "9223372036854775808"), {NoteKind::InvalidNumber, 2, "downloads", 0}, false},
      {vantrel_line(5, "x"), {NoteKind::InvalidNumber, 2, "uploads", 0}, false},
      {vantrel_line(6, "192.0.2.01"), {NoteKind::InvalidIpAddress, 2, {}, 0}, false},
      {vantrel_line(6, "\"\""), {NoteKind::InvalidIpAddress, 2, {}, 0}, false},
      {vantrel_line(7, "-5"), {NoteKind::InvalidNumber, 2, "last_seen", 0}, false},
      {vantrel_line(8, "4294967296"), {NoteKind::InvalidNumber, 2, "state_bits", 0}, false},
      {vantrel_line(9, "1.5"), {NoteKind::InvalidNumber, 2, "points", 0}, false},
      {vantrel_line(2, "abcdefghijklmn"), {NoteKind::UnusablePassword, 2, {}, 0}, true},
      {vantrel_line(2, "abcdefghijklmnopabcdefghi"), {NoteKind::UnusablePassword, 2, {}, 0}, true},
      {vantrel_line(2, "abcdefghijklmnoq"), {NoteKind::UnusablePassword, 2, {}, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto readout = parse_vantrel_users_file(crlf_lines({"# version 3", c.line}));
    ASSERT_TRUE(readout.has_value());
    ASSERT_EQ(readout->notes.size(), 1u);
    EXPECT_EQ(readout->notes[0], c.note);
    EXPECT_EQ(readout->records.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_FALSE(readout->records[0].password.has_value());
    }
  }
  // Accepted at the limits: a "+" level, state bits 2^32-1, the lowest points.
  const auto edges = parse_vantrel_users_file(crlf_lines(
      {"# version 3", vantrel_line(3, "+4"), "carol p 0 0 0 0.0.0.0 0 4294967295 -9223372036854775808 x y z"}));
  ASSERT_TRUE(edges.has_value());
  ASSERT_EQ(edges->records.size(), 2u);
  EXPECT_EQ(edges->records[0].level, 4);
  EXPECT_EQ(edges->records[1].state_bits, 4294967295u);
  EXPECT_EQ(edges->records[1].points, INT64_MIN);
}

TEST(VantrelUsersFile, HeaderCommentsAndShortLines) {
  using NoteKind = UsersFileNote::Kind;
  // Lines above the header are notes; "#version 3" is a plain comment; a one-byte line
  // is skipped without a note.
  const auto readout =
      parse_vantrel_users_file(crlf_lines({vantrel_line(), "#version 3", "x", "# VERSION 3", "", vantrel_line(1, "dave")}));
  ASSERT_TRUE(readout.has_value());
  ASSERT_EQ(readout->notes.size(), 1u);
  EXPECT_EQ(readout->notes[0], (UsersFileNote{NoteKind::BeforeVersionHeader, 1, {}, 0}));
  ASSERT_EQ(readout->records.size(), 1u);
  EXPECT_EQ(readout->records[0].line, 6u);

  const auto empty = parse_vantrel_users_file(crlf_lines({"# version 3", "# comment"}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->records.empty());
  EXPECT_FALSE(empty->layout.has_value());
}

TEST(VantrelUsersFile, FileErrorsRefuseTheWholeFile) {
  using ErrorKind = UsersFileError::Kind;
  struct FileCase {
    std::string bytes;
    UsersFileError error;
    std::string text;
  };
  const FileCase cases[] = {
      {crlf_lines({"# users", "# more"}), {ErrorKind::MissingVersionHeader, 0, 0, 0, 0},
       "Vantrel users file has no '# version 3' header"},
      {crlf_lines({vantrel_line()}), {ErrorKind::MissingVersionHeader, 0, 0, 0, 0},
       "Vantrel users file has no '# version 3' header"},
      {crlf_lines({"# version 30"}), {ErrorKind::UnverifiedVersion, 1, 0, 0, 0},
       "Vantrel users file declares an unverified version"},
      {crlf_lines({"# version 3 "}), {ErrorKind::UnverifiedVersion, 1, 0, 0, 0},
       "Vantrel users file declares an unverified version"},
      {crlf_lines({"# versions"}), {ErrorKind::UnverifiedVersion, 1, 0, 0, 0},
       "Vantrel users file declares an unverified version"},
      {crlf_lines({"# version 3", "a b c"}), {ErrorKind::UnrecognisedLayout, 2, 3, 0, 0},
       "Vantrel users line 2 has 3 fields, which is neither the Vantrel nor the RozuzUdo layout"},
      // A first line that is skipped by a note still fixes the layout.
      {crlf_lines({"# version 3", std::string(kRozuzUdoLine).replace(0, 3, "\x82\x20"), vantrel_line()}),
       {ErrorKind::LayoutMismatch, 3, 12, 2, 11},
       "Vantrel users line 3 has 12 fields but line 2 has 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto readout = parse_vantrel_users_file(c.bytes);
    ASSERT_FALSE(readout.has_value());
    EXPECT_EQ(readout.error(), c.error);
    EXPECT_EQ(error_text(readout.error()), c.text);
  }
}

TEST(VantrelUsersFile, NamesRepeatUnderUnicodeCaseAndQuotesHoldSpaces) {
  using NoteKind = UsersFileNote::Kind;
  // "\x82\x60" is a full-width capital A, "\x82\x81" its small form.
  const auto readout = parse_vantrel_users_file(crlf_lines(
      {"# version 3", vantrel_line(1, "Alice"), vantrel_line(1, "ALICE"), vantrel_line(1, "\x82\x60"),
       vantrel_line(1, "\x82\x81"), vantrel_line(1, "\"two words\"")}));
  ASSERT_TRUE(readout.has_value());
  ASSERT_EQ(readout->notes.size(), 2u);
  EXPECT_EQ(readout->notes[0], (UsersFileNote{NoteKind::DuplicateName, 3, {}, 2}));
  EXPECT_EQ(readout->notes[1], (UsersFileNote{NoteKind::DuplicateName, 5, {}, 4}));
  ASSERT_EQ(readout->records.size(), 3u);
  EXPECT_EQ(readout->records[2].name, "two words");
  EXPECT_EQ(note_debug(readout->notes[0]), "DuplicateName { first_line: 2 }");

  // Unquoted, the same name is two fields and the line fits no layout.
  const auto split = parse_vantrel_users_file(crlf_lines({"# version 3", vantrel_line(1, "two words")}));
  ASSERT_FALSE(split.has_value());
  EXPECT_EQ(split.error().fields, 13u);
}

} // namespace
} // namespace kestrum
