/*
 * Checks how a JSON request body turns into an administration document or a refusal. Each table
 * row picks a document type; `body_outcome` sends the body through the reader and flattens the
 * result into one string, either "ok" with the document written again or a status with its text.
 * That string is compared whole, so status, wording and column are all pinned. Separate tests
 * cover what the table does not: a password kept out of output, refusals driven by hand-set
 * `RequestBody` fields, and the bytes a header value may hold.
 */
#include "documents/admin_api/request_body.hpp"

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "documents/admin_api/channel_documents.hpp"
#include "documents/admin_api/settings_documents.hpp"
#include "documents/admin_api/settings_key_documents.hpp"
#include "server/documents/admin_api/request_outcome.hpp"

namespace kestrum::admin_api {
namespace {

constexpr std::string_view kJson = "application/json";

struct BodyCase {
  // Becomes the last part of the generated test's name, so it must be unique within the table and
  // hold only characters GoogleTest accepts there, such as letters and digits.
  std::string name;
  // A plain function pointer hides the document type, which lets rows for unrelated documents
  // share one parameter type and one test body.
  std::string (*read)(std::string_view, std::optional<std::string_view>);
  std::string body;
  std::string expected;
  // `std::nullopt` stands for a request without the header, which is a different case from a
  // header with an unsuitable value.
  std::optional<std::string_view> content_type = kJson;

  // GoogleTest finds this through argument-dependent lookup and shows the body for a parameter,
  // where it would otherwise fall back on a byte dump of the struct.
  friend void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.body; }
};

// D cannot be deduced from the arguments, so a row has to name it; it selects the `body_outcome`
// instantiation and leaves no other trace in the case.
template <class D>
BodyCase row(std::string name, std::string body, std::string expected,
             std::optional<std::string_view> content_type = kJson) {
  return BodyCase{std::move(name), &body_outcome<D>, std::move(body), std::move(expected),
                  content_type};
}

class RequestBodyTable : public ::testing::TestWithParam<BodyCase> {};

TEST_P(RequestBodyTable, AnswersTheDocumentOrTheRefusal) {
  const BodyCase& c = GetParam();
  EXPECT_EQ(c.read(c.body, c.content_type), c.expected);
}

// These prefixes hold the status and the fixed start of the refusal text, joined by a blank just
// as `body_outcome` joins them. 422 is for JSON that does not fit the document, 400 for text that
// fails as JSON.
constexpr std::string_view k422 = "422 Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view k400 = "400 Failed to parse the request body as JSON: ";

std::string data_error(std::string_view text) {
  return std::string(k422) + std::string(text);
}
std::string syntax_error(std::string_view text) {
  return std::string(k400) + std::string(text);
}

// Pages of the settings keys.
struct Ban {
  // The presence of this member is what makes `body_outcome` take its settings-key branch. A type
  // without it is read with `read_request_body<D>` instead, so these tags need no data of their
  // own.
  static constexpr std::string_view settings_key_page = "ban";
};
struct Upnp {
  static constexpr std::string_view settings_key_page = "upnp";
};
struct Message {
  static constexpr std::string_view settings_key_page = "private-message";
};
struct ShareLimits {
  static constexpr std::string_view settings_key_page = "share-limits";
};
using Language = ProtocolLanguageDocument;
using Blocklist = ClientBlocklistSettingsDocument;

// A client block rule list whose third rule has the given match mode.
std::string third_rule_mode(std::string_view mode) {
  // The length of this rule feeds the columns expected in the table. The opening takes 10
  // characters, two rules of 85 and a comma bring it to 181, and the third rule's start adds 43,
  // so the mode begins at column 225. `"regex"` is 7 characters long and ends at column 231, the
  // column its refusal names. Changing any text here shifts those numbers.
  const std::string rule =
      R"({"enabled":true,"pattern":"p","matchMode":"exact","rejectionMessage":"","comment":""})";
  return R"({"rules":[)" + rule + "," + rule + R"(,{"enabled":true,"pattern":"q","matchMode":)" +
         std::string(mode) + R"(,"rejectionMessage":"","comment":""}]})";
}

// Arrays nested `depth` deep under a key the lenient document skips, inside the body's
// own object: the deepest array is nested bracket number depth + 1.
std::string nested_arrays(std::size_t depth) {
  // The opening `{"skipped":` is 11 characters, so array number n opens at column 11 + n. At depth
  // 127 the last array is bracket 128 and sits at column 138, where the recursion error is
  // reported. The `enabled` key after the arrays gives the accepted case a document to answer
  // with.
  return R"({"skipped":)" + std::string(depth, '[') + std::string(depth, ']') +
         R"(,"enabled":true})";
}

// Columns count from 1 and point at the last character read when the fault is noticed. For
// `{"revision"` that is the key's closing quote, 1 + 10 = 11; a repeated `enabled` is noticed at
// the end of its second key, column 25; a missing field at the closing brace. An array fills the
// fields by position, so `[3600]` is a whole ban document, while the extra element in `[3600,1]`
// is a 400 at column 7, not a 422. Blanks after the value are accepted, other characters are not.
INSTANTIATE_TEST_SUITE_P(
    Documents, RequestBodyTable,
    ::testing::Values(
        // A document copied from a GET answer still holds its revision.
        row<Ban>("RevisionInStrict", R"({"revision":3,"defaultBanTimeoutSecs":60})",
                 data_error("revision: unknown field `revision`, expected "
                            "`defaultBanTimeoutSecs` at line 1 column 11")),
        row<Upnp>("RevisionInLenient", R"({"revision":3,"enabled":true})",
                  R"(ok {"enabled":true})"),
        row<Language>("LenientSkipsAnyValue", R"({"x":[{"y":null}],"name":"en","x":1})",
                      R"(ok {"name":"en"})"),
        row<Upnp>("RepeatedKeyInLenient", R"({"enabled":true,"enabled":false})",
                  data_error("duplicate field `enabled` at line 1 column 25")),
        row<Ban>("EmptyObject", "{}",
                 data_error("missing field `defaultBanTimeoutSecs` at line 1 column 2")),
        row<Ban>("EmptyArray", "[]",
                 data_error("invalid length 0, expected struct BanSettingsDocument with 1 "
                            "element at line 1 column 2")),
        row<Ban>("ArrayForm", "[3600]", R"(ok {"defaultBanTimeoutSecs":3600})"),
        row<Ban>("ArrayFormTooLong", "[3600,1]",
                 syntax_error("trailing characters at line 1 column 7")),
        row<Ban>("NotADocument", "5",
                 data_error("invalid type: integer `5`, expected struct BanSettingsDocument at "
                            "line 1 column 1")),
        row<Ban>("NumberAsString", R"({"defaultBanTimeoutSecs":"60"})",
                 data_error("defaultBanTimeoutSecs: invalid type: string \"60\", expected u64 "
                            "at line 1 column 29")),
        row<Ban>("U64Maximum", R"({"defaultBanTimeoutSecs":18446744073709551615})",
                 R"(ok {"defaultBanTimeoutSecs":18446744073709551615})"),
        row<Message>("U16TooLarge", R"({"byteLimit":70000})",
                     data_error("byteLimit: invalid value: integer `70000`, expected u16 at "
                                "line 1 column 18")),
        row<Message>("U16Fraction", R"({"byteLimit":1.0})",
                     data_error("byteLimit: invalid type: floating point `1.0`, expected u16 "
                                "at line 1 column 16")),
        row<Message>("U16AsString", R"({"byteLimit":"5"})",
                     data_error("byteLimit: invalid type: string \"5\", expected u16 at line 1 "
                                "column 16")),
        row<Blocklist>("NestedUnknownWord", third_rule_mode(R"("regex")"),
                       data_error("rules[2].matchMode: unknown variant `regex`, expected one of "
                                  "`exact`, `prefix`, `contains` at line 1 column 231")),
        row<Blocklist>("WordsAreNotFolded", third_rule_mode(R"("Exact")"),
                       data_error("rules[2].matchMode: unknown variant `Exact`, expected one of "
                                  "`exact`, `prefix`, `contains` at line 1 column 231")),
        row<Blocklist>("WordAsObject", third_rule_mode(R"({"contains":null})"),
                       "ok " + third_rule_mode(R"("contains")")),
        row<Blocklist>("WordObjectWithValue", third_rule_mode(R"({"contains":true})"),
                       data_error("rules[2].matchMode.contains: invalid type: boolean `true`, "
                                  "expected unit at line 1 column 240")),
        row<Blocklist>("WordAsNumber", third_rule_mode("1"),
                       syntax_error("rules[2].matchMode: expected value at line 1 column 225")),
        row<ShareLimits>("OptionalNull", R"({"perUserCap":null,"serverTotalCap":5})",
                         R"(ok {"perUserCap":null,"serverTotalCap":5,"shareSearchPaused":false})"),
        row<ShareLimits>("OptionalLeftOut", R"({"serverTotalCap":0})",
                         R"(ok {"perUserCap":null,"serverTotalCap":0,"shareSearchPaused":false})"),
        row<ShareLimits>("DefaultedNull",
                         R"({"perUserCap":1,"serverTotalCap":2,"shareSearchPaused":null})",
                         data_error("shareSearchPaused: invalid type: null, expected a boolean "
                                    "at line 1 column 59")),
        row<Ban>("EmptyBody", "", syntax_error("EOF while parsing a value at line 1 column 0")),
        row<Ban>("TrailingLetter", "[1]x", syntax_error("trailing characters at line 1 column 4")),
        row<Ban>("TrailingBlanks", "[1] \t\r\n", R"(ok {"defaultBanTimeoutSecs":1})"),
        // The 128th nested bracket (the body's own object is the first) is refused.
        row<Upnp>("NestedTooDeep", nested_arrays(127),
                  syntax_error("skipped: recursion limit exceeded at line 1 column 138")),
        row<Upnp>("NestedToTheLimit", nested_arrays(126), R"(ok {"enabled":true})"),
        row<Ban>("TextPlain", "[1]", "415 Expected request with `Content-Type: application/json`",
                 "text/plain"),
        row<Ban>("NoContentType", "[1]",
                 "415 Expected request with `Content-Type: application/json`", std::nullopt),
        row<Ban>("CharsetParameter", "[1]", R"(ok {"defaultBanTimeoutSecs":1})",
                 "Application/JSON; charset=utf-8"),
        row<Ban>("JsonSuffix", "[1]", R"(ok {"defaultBanTimeoutSecs":1})",
                 "application/merge-patch+json"),
        row<Ban>("JsonSubtypeOfText", "[1]",
                 "415 Expected request with `Content-Type: application/json`", "text/json"),
        row<Ban>("BrokenParameter", "[1]",
                 "415 Expected request with `Content-Type: application/json`",
                 "application/json; charset"),
        row<Ban>("ControlInHeader", "[1]",
                 "415 Expected request with `Content-Type: application/json`",
                 "application/json\x01")),
    [](const ::testing::TestParamInfo<BodyCase>& row_info) { return row_info.param.name; });

// The secret of a request document reads like any text but never shows.
TEST(RequestBody, APasswordIsReadButNeverWrittenOrPrinted) {
  const RequestBody request = json_request_body(
      R"({"exposure":"lan","passwordEnabled":true,"username":"root","password":"hunter2"})");
  auto read = read_request_body<AdminAccessSettingsDocument>(request);
  // An ASSERT, because the lines below dereference the result and must not run after a refusal.
  ASSERT_TRUE(read);
  EXPECT_EQ(read->password.reveal(), "hunter2");
  EXPECT_EQ(read->exposure, AdminExposure::Lan);
  // `PrintToString` produces the text a failed expectation would show, so this covers test logs as
  // the next line covers written JSON.
  EXPECT_EQ(::testing::PrintToString(*read).find("hunter2"), std::string::npos);
  EXPECT_EQ(json_to_text(*read).find("hunter2"), std::string::npos);
}

TEST(RequestBody, SizeAndTransportRefusals) {
  // A valid document padded with blanks to exactly the limit is read; one byte more is not.
  std::string body = R"({"enabled":true})";
  // The document is 16 characters long and the blanks after it are legal JSON whitespace, so the
  // length is the only thing that differs between the accepted and the refused body.
  body.resize(kRequestBodyLimit, ' ');
  RequestBody request = json_request_body(body);
  const std::size_t upnp = settings_key_page(Upnp::settings_key_page).value();
  EXPECT_TRUE(read_settings_key_body(upnp, request));

  body += ' ';
  // Must be assigned again after the append: `bytes` was taken from the shorter text, and growing
  // the string may also move its storage.
  request.bytes = body;
  EXPECT_EQ(read_settings_key_body(upnp, request).error(),
            (RequestRefusal{413, "Failed to buffer the request body: length limit exceeded"}));

  // Collection that stopped at the limit counts as too long even with the bytes cut.
  RequestBody cut = json_request_body(R"({"enabled":true})");
  // The bytes left are a short, valid document, so the 413 can come only from this flag and not
  // from a measured length.
  cut.limit_exceeded = true;
  EXPECT_EQ(check_request_body(cut)->status, 413);

  RequestBody broken = json_request_body("{");
  // The text given here ends up after the fixed prefix in the refusal. The body `{` is also broken
  // JSON, yet the transport error is what gets reported.
  broken.transport_error = "connection reset";
  EXPECT_EQ(check_request_body(broken),
            (RequestRefusal{400, "Failed to buffer the request body: connection reset"}));

  // The content type is judged before the size.
  RequestBody wrong_type = json_request_body(body);
  // `body` is still one byte over the limit here, so a 413 would be due as well; getting 415 is
  // what proves the order.
  wrong_type.content_type = "text/plain";
  EXPECT_EQ(check_request_body(wrong_type)->status, 415);
}

TEST(RequestBody, AHeaderValueIsReadOnlyWhenItIsVisibleAsciiOrTab) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view value;
    bool visible;
  };
  // The accepted range runs from blank (0x20) to `~` (0x7e) plus tab, and the rows sit on its
  // edges: 0x1f and 0x7f fall just outside. The `sv` suffix on the last row matters, since a view
  // built from a plain literal would stop at the NUL and leave the acceptable text `1`.
  const std::vector<Case> cases{
      {"", true},       {" !~", true},    {"\t\"17\"\t", true},
      {"a\x1f", false}, {"\x7f", false},  {"\xc3\xa9", false}, // UTF-8 is not ASCII
      {"1\r\n", false}, {"1\0"sv, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value));
    EXPECT_EQ(is_visible_header_text(c.value), c.visible);
  }
}

} // namespace
} // namespace kestrum::admin_api
