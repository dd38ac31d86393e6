/*
 * Pins the rules of text templates: which brace runs count as placeholders, how they are filled,
 * and when filling is refused. Parsing and filling are tested with much the same awkward inputs,
 * because both must agree on what a placeholder is: a run the parser ignores has to be copied
 * unchanged and needs no argument. Each test is a table of cases walked by one loop.
 */
#include "texts/text_template.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

struct ParseCase {
  std::string_view text;
  // Compared as a list, so the order counts too: sorted by bytes, without repeats.
  std::vector<std::string_view> names;
};

TEST(TemplatePlaceholders, FollowTheBraceRules) {
  const ParseCase cases[] = {
      {"plain text", {}},
      {"{a}-{b}-{a}", {"a", "b"}},          // a repeated name counts once
      {"{b}{B}{a}", {"B", "a", "b"}},       // byte order, case-sensitive
      {"{ x }{x}", {" x ", "x"}},           // spaces belong to the name
      {"{\xc3\xa9}{z}", {"z", "\xc3\xa9"}}, // bytes compare unsigned
      {"{}", {}},                           // empty name
      {"{{a}}", {}},                        // the name would hold a brace
      {"{a{b}", {}},                        // scanning resumes after the "}"
      {"{a{b}{c}", {"c"}},
      {"{a", {}}, // unclosed: the rest is plain
      {"{a}{b", {"a"}},
      {"a}b{c}", {"c"}}, // a stray "}" is plain text
      {"{a}}", {"a"}},
      {"{1:2}{-}", {"-", "1:2"}}, // names are not only letters
  };
  // Trace of "{a{b}{c}": the first "{" pairs with the first "}", the name "a{b" would hold a
  // brace, so the run is dropped and b is not found; scanning goes on behind it and finds c.
  for (const ParseCase& c : cases) {
    EXPECT_EQ(parse_template_placeholders(c.text), c.names) << c.text;
  }
}

struct FillCase {
  std::string_view text;
  // Arguments are matched by name, so their order is free.
  std::vector<TextArg> args;
  std::string_view expected;
};

TEST(TemplateSubstitution, FillsEveryOccurrenceAndCopiesTheRest) {
  const FillCase cases[] = {
      {"<current point>  {username}: {balance}",
       {{"username", "alice"}, {"balance", "10"}},
       "<current point>  alice: 10"},
      {"<current point>  {username}: {balance}",
       {{"balance", "10"}, {"username", "alice"}},
       "<current point>  alice: 10"},
      {"{a}-{a}", {{"a", "x"}}, "x-x"},
      // Values are inserted verbatim and never scanned again.
      {"{a} {b}", {{"a", "{b}"}, {"b", "y"}}, "{b} y"},
      {"{a}", {{"a", "{a}"}}, "{a}"},
      {"{a}", {{"a", ""}}, ""},
      // Not placeholders: copied unchanged, filled with no arguments.
      {"{}", {}, "{}"},
      {"{{a}}", {}, "{{a}}"},
      {"{a{b}", {}, "{a{b}"},
      {"{a", {}, "{a"},
      {"", {}, ""},
      {"{{a}} {a} {b", {{"a", "1"}}, "{{a}} 1 {b"},
      {"x\t{a}\n", {{"a", "\xe6\x8b\x9b"}}, "x\t\xe6\x8b\x9b\n"},
  };
  for (const FillCase& c : cases) {
    const auto filled = substitute_template_placeholders(c.text, c.args);
    // Stops the test at the first refusal, since the next line reads the value.
    ASSERT_TRUE(filled.has_value()) << c.text << ": " << error_debug(filled.error());
    EXPECT_EQ(*filled, c.expected) << c.text;
  }
}

struct RefuseCase {
  std::string_view text;
  std::vector<TextArg> args;
  TemplateSubstitutionError error;
};

TEST(TemplateSubstitution, RefusesArgumentsThatDoNotNameThePlaceholderSet) {
  // The rows also fix the order of the checks. The count comes first: one argument for two
  // placeholders is ArgumentCount, not MissingArgument. Duplicates come before missing names: u
  // given twice for {u} and {b} has the right count and lacks b, yet reports DuplicateArgument.
  const RefuseCase cases[] = {
      {"{u}: {b}", {{"u", "alice"}}, TemplateSubstitutionError::ArgumentCount},
      {"{u}: {b}", {{"u", "a"}, {"b", "1"}, {"c", "2"}}, TemplateSubstitutionError::ArgumentCount},
      {"plain", {{"u", "a"}}, TemplateSubstitutionError::ArgumentCount},
      {"{{a}}", {{"a", "x"}}, TemplateSubstitutionError::ArgumentCount},
      {"{u}: {b}", {{"u", "a"}, {"u", "b"}}, TemplateSubstitutionError::DuplicateArgument},
      {"{u}", {{"U", "a"}}, TemplateSubstitutionError::MissingArgument},
      {"{u}: {b}", {{"u", "a"}, {"c", "1"}}, TemplateSubstitutionError::MissingArgument},
  };
  for (const RefuseCase& c : cases) {
    const auto filled = substitute_template_placeholders(c.text, c.args);
    // The error may be read only when there is no value, hence the assertion first.
    ASSERT_FALSE(filled.has_value()) << c.text;
    EXPECT_EQ(filled.error(), c.error) << c.text << ": " << error_debug(filled.error());
  }
}

} // namespace
} // namespace kestrum
