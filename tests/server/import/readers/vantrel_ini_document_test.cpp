#include "import/readers/vantrel_ini_document.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrum {
namespace {

using namespace std::string_literals;
using IniKind = VantrelConfigError::Kind;

TEST(VantrelIniDocument, ParsesSectionsEntriesAndComments) {
  const std::string bytes =
      "; top comment\r\n"
      " \t \r\n"
      "[ Server ]\r\n"
      "ReportHost = nap.example \r\n"
      "#Note = kept\r\n"
      "Empty=\r\n"
      "Url=a=b\r\n"
      "[]\r\n"
      "[Share]\r\n"
      "Name=\x82\xa0\x81\x40"; // no line end; the ideographic space is not trimmed
  const auto document = IniDocument::parse(bytes);
  ASSERT_TRUE(document.has_value()) << error_text(document.error());
  ASSERT_EQ(document->sections().size(), 3u);
  EXPECT_EQ(document->sections()[0].name, "Server");
  EXPECT_EQ(document->sections()[1].name, "");
  EXPECT_EQ(document->sections()[0].entries,
            (std::vector<IniEntry>{{"ReportHost", "nap.example", 4},
                                   {"#Note", "kept", 5},
                                   {"Empty", "", 6},
                                   {"Url", "a=b", 7}}));
  const auto* name = document->find_entry("SHARE", "name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->value, "\xe3\x81\x82\xe3\x80\x80");
  EXPECT_EQ(name->line, 10u);
  EXPECT_EQ(document->find_entry("server", "NAME"), nullptr);
  const std::pair<std::string_view, std::string_view> keys[] = {
      {"server", "reporthost"}, {"Share", "Name"}, {"Share", "ReportHost"}};
  EXPECT_EQ(document->count_present(keys), 2u);

  const auto ended = IniDocument::parse("[A]\r\nk=v\r\n");
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->sections()[0].entries.size(), 1u);
  EXPECT_TRUE(IniDocument::parse("").value().sections().empty());
}

TEST(VantrelIniDocument, TheFirstFaultRefusesTheFile) {
  struct IniCase {
    std::string bytes;
    std::string text;
    std::string_view code;
  };
  const IniCase cases[] = {
      {"[A]\r\nbad line\r\nk=\x82", "Vantrel config is not valid CP932", "config-not-cp932"},
      {"[A]\r\n; comment\n", "Vantrel config line 2 ends with LF without CR", "config-bare-lf"},
      {"[A]\r\n\n", "Vantrel config line 2 ends with LF without CR", "config-bare-lf"},
      {"[A]\r\nk=\0v\rw\r\n"s, "Vantrel config line 2 has CR that is not followed by LF",
       "config-stray-cr"},
      {"[A]\r\nk=\0\r\n"s, "Vantrel config line 2 contains NUL", "config-nul"},
      {"[A]\r\n# no equals\r\n", "Vantrel config line 2 is neither a section nor a key", "config-malformed-line"},
      {"[A]\r\n[\r\n", "Vantrel config line 2 is neither a section nor a key", "config-malformed-line"},
      {"[A]\r\n[B] tail\r\n", "Vantrel config line 2 is neither a section nor a key", "config-malformed-line"},
      {"[A]\r\n = v\r\n", "Vantrel config line 2 is neither a section nor a key", "config-malformed-line"},
      {"k=v\r\n[A]\r\n", "Vantrel config line 1 has a key outside any section", "config-key-outside-section"},
      {"[Server]\r\n\r\n[ SERVER ]\r\n", "Vantrel config line 3 repeats section [SERVER] (first at line 1)",
       "config-duplicate-section"},
      {"[Server]\r\nMaxClones=1\r\n maxclones =2\r\n",
       "Vantrel config line 3 repeats [Server] maxclones (first at line 2)", "config-duplicate-key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto document = IniDocument::parse(c.bytes);
    ASSERT_FALSE(document.has_value());
    EXPECT_EQ(error_text(document.error()), c.text);
    EXPECT_EQ(error_code(document.error()), c.code);
  }
}

} // namespace
} // namespace kestrum
