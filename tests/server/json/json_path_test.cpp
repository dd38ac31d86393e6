/*
 * Reads small nested documents from JSON and checks that a failure names both the path to the
 * offending value and what was wrong there. Leaf sits inside Tree in lists and maps, and each type
 * describes its keys through json_type(). Every table row runs twice: once straight from text, and
 * once by parsing a JsonValue first and converting that. Both routes end in one string, either "ok
 * " with the document written again or the error with its path, so a single comparison covers
 * success and failure.
 */
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/support/json_test_support.hpp"
#include "json/json_document.hpp"
#include "json/json_uuid.hpp"
#include "json/json_words.hpp"

namespace kestrum {
namespace {

enum class Colour : std::uint8_t { Red, Blue };

} // namespace

// A specialisation has to stand in a namespace that encloses its template, so the unnamed
// namespace is closed before this and opened again after it.
template <>
struct JsonWords<Colour> {
  // The words follow the order of the enumerators, and the error for an unknown word lists them in
  // this same order.
  static constexpr std::array<std::string_view, 2> words{"red", "blue"};
};

namespace {

using testing::BothPathsCase;

struct Leaf {
  Colour colour = Colour::Red;
  // This key may be left out, as in {"colour":"red"}, whereas a Leaf without colour fails with a
  // missing field error placed at its closing brace.
  std::uint16_t size = 0;

  friend bool operator==(const Leaf&, const Leaf&) = default;
  static const JsonDocumentType<Leaf>& json_type();
};

const JsonDocumentType<Leaf>& Leaf::json_type() {
  using D = Leaf;
  // Built once, on the first call, and alive until the program ends, so the returned reference
  // stays valid. The order of the fields is also their order in the sequence form: in
  // ["blue",70000] index 1 is size, and 70000 fails because a u16 ends at 65535.
  static const JsonDocumentType<D> type("Leaf", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::colour>("colour"),
                                            json_field<&D::size>("size").defaulted(),
                                        });
  return type;
}

// Lists, maps and sets of nested documents, and UUIDs, under a lenient top.
struct Tree {
  std::vector<Leaf> leaves;
  std::map<std::string, std::vector<Leaf>> groups;
  // A set drops repeats and sorts: 8888,80,8888 is written back as [80,8888].
  std::set<std::uint16_t> ports;
  std::vector<Uuid> ids;
  // Appears in the output under the key "count" but is never read. An input of {"count":3}
  // therefore leaves the 7 in place, and the key is skipped like an unknown one.
  std::uint32_t written_only = 7;

  static const JsonDocumentType<Tree>& json_type();
};

const JsonDocumentType<Tree>& Tree::json_type() {
  using D = Tree;
  // Skipping a key ignores its meaning but not its grammar: {"other":[1,}, ...} still fails inside
  // the skipped value. Leaf rejects unknown keys even though the document around it skips them.
  static const JsonDocumentType<D> type("Tree", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::leaves>("leaves").defaulted(),
                                            json_field<&D::written_only>("count").write_only(),
                                            json_field<&D::groups>("groups").defaulted(),
                                            json_field<&D::ports>("ports").defaulted(),
                                            json_field<&D::ids>("ids").defaulted(),
                                        });
  return type;
}

// The error with its path, as the administration API shows it, or "ok" and the text.
std::string with_path_from_text(std::string_view text) {
  auto read = json_from_text<Tree>(text);
  return read ? "ok " + json_to_text(*read) : error_text_with_path(read.error());
}
std::string with_path_from_tree(std::string_view text) {
  // Syntax errors surface here, before the text is matched against Tree, so they carry no path.
  // That is why SyntaxInsideSkippedKey gives a second expected text without the "other: " prefix.
  auto tree = JsonValue::from_json_text(text);
  if (!tree) {
    return error_text_with_path(tree.error());
  }
  auto read = json_from_value<Tree>(*tree);
  return read ? "ok " + json_to_text(*read) : error_text_with_path(read.error());
}

class JsonPathTable : public ::testing::TestWithParam<BothPathsCase> {};

TEST_P(JsonPathTable, NamesWhereTheValueFailed) {
  const BothPathsCase& c = GetParam();
  EXPECT_EQ(with_path_from_text(c.text), c.from_text);
  EXPECT_EQ(with_path_from_tree(c.text), c.tree_outcome());
}

// The hyphenated lower-case form, which is how a UUID is written whatever form it was read from.
constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// A column counts up to the last byte read when the fault was noticed. In ListElement,
// `{"leaves":[` takes 11 bytes, the first element 16 and the comma 1, which makes 28; `{"colour":`
// adds 10 and `"green"` 7, giving column 45, the closing quote. A missing field is noticed only at
// the closing brace, and an unknown key right after the key itself.
INSTANTIATE_TEST_SUITE_P(
    Paths, JsonPathTable,
    ::testing::Values(
        BothPathsCase{"Top", "3",
                      "invalid type: integer `3`, expected struct Tree at line 1 column 1"},
        BothPathsCase{"ListElement", R"({"leaves":[{"colour":"red"},{"colour":"green"}]})",
                      "leaves[1].colour: unknown variant `green`, expected `red` or `blue` at "
                      "line 1 column 45"},
        BothPathsCase{"MissingKeyInsideList", R"({"leaves":[{"size":1}]})",
                      "leaves[0]: missing field `colour` at line 1 column 21"},
        BothPathsCase{"UnknownKeyInsideList", R"({"leaves":[{"colour":"red","shade":1}]})",
                      "leaves[0].shade: unknown field `shade`, expected `colour` or `size` at "
                      "line 1 column 34"},
        BothPathsCase{"MapValue", R"({"groups":{"a b":[{"colour":"blue","size":-1}]}})",
                      "groups.a b[0].size: invalid value: integer `-1`, expected u16 at line 1 "
                      "column 44"},
        BothPathsCase{"SequenceFormPosition", R"({"leaves":[["blue",70000]]})",
                      "leaves[0][1]: invalid value: integer `70000`, expected u16 at line 1 "
                      "column 24"},
        BothPathsCase{"SyntaxInsideSkippedKey", R"({"other":[1,}, "leaves":[]})",
                      "other: expected value at line 1 column 13",
                      "expected value at line 1 column 13"},
        BothPathsCase{"SetRepeatsCountOnce", R"({"ports":[8888,80,8888]})",
                      R"(ok {"leaves":[],"count":7,"groups":{},"ports":[80,8888],"ids":[]})"},
        BothPathsCase{"SetElement", R"({"ports":[1,"2"]})",
                      "ports[1]: invalid type: string \"2\", expected u16 at line 1 column 15"},
        BothPathsCase{"WriteOnlyIsNoKeyForReading", R"({"count":3})",
                      R"(ok {"leaves":[],"count":7,"groups":{},"ports":[],"ids":[]})"},
        BothPathsCase{
            "UuidForms",
            R"({"ids":["67E5504410B1426F9247BB680E5FE0C8","urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"]})",
            R"(ok {"leaves":[],"count":7,"groups":{},"ports":[],"ids":[")" + std::string(kId) +
                R"(",")" + std::string(kId) + R"("]})"},
        BothPathsCase{"UuidFault", R"({"ids":["67e55044-10b1-426f-9247"]})",
                      "ids[0]: UUID parsing failed: invalid group count: expected 5, found 4 "
                      "at line 1 column 33"},
        BothPathsCase{"UuidNotAString", R"({"ids":[7]})",
                      "ids[0]: invalid type: integer `7`, expected a UUID string at line 1 "
                      "column 9"}),
    [](const ::testing::TestParamInfo<BothPathsCase>& row_info) { return row_info.param.name; });

TEST(JsonPath, TextOfSegments) {
  JsonReadError error = JsonReadError::custom("bad");
  EXPECT_EQ(json_path_text(error), "");
  EXPECT_EQ(error_text_with_path(error), "bad");
  // Segments are added from the innermost outwards, the order in which a failing read returns
  // through its callers, so the last one added comes first in the text. A key gets a dot before it
  // unless it opens the path; an index never does.
  error.under_key("mode").under_index(2).under_key("rules").under_index(0);
  EXPECT_EQ(json_path_text(error), "[0].rules[2].mode");
  EXPECT_EQ(error_text_with_path(error), "[0].rules[2].mode: bad");
  // error_text stays as it was for every caller that shows no path.
  EXPECT_EQ(error_text(error), "bad");
}

} // namespace
} // namespace kestrum
