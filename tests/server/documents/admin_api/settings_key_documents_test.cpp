/*
 * Checks the settings pages that share one `SettingsKeyValues` struct, both as answers and as
 * refused bodies. A page is picked by its path, which `settings_key_page` turns into the number
 * that the reading and writing functions take. The page then decides which of the shared values
 * are written, under which keys and in which order, and which document name and keys a refusal
 * mentions. The helpers `page_text` and `page_read` wrap the two directions, and one test feeds
 * the result of the second into the first.
 */
#include "documents/admin_api/settings_key_documents.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "server/documents/admin_api/request_outcome.hpp"

namespace kestrum::admin_api {
namespace {

// The answer of the page at `path` for `values`.
std::string page_text(std::string_view path, std::uint64_t revision,
                      const SettingsKeyValues& values) {
  return settings_key_document_text(settings_key_page(path).value(), revision, values);
}

// The page's keys read from `text` as a body.
SettingsKeyValues page_read(std::string_view path, std::string_view text) {
  auto read = read_settings_key_body(settings_key_page(path).value(), json_request_body(text));
  // A refusal is recorded with its body and reason, and default values are returned so that the
  // calling test can go on.
  EXPECT_TRUE(read) << text << ": " << (read ? "" : read.error().text);
  return read ? *read : SettingsKeyValues{};
}

// What each page answers, byte for byte: its keys in its document's order, an optional
// value without one as null, words as words.
TEST(SettingsKeyDocuments, EveryPageAnswersItsKeysInOrder) {
  // The largest u64 has to come out with all its digits, as the revision and as a byte limit;
  // passing through a signed or floating-point number would change it.
  constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
  SettingsKeyValues share;
  // A set 0 is written as `0`, while `banMinBytes`, never set, is written as null, so zero is not
  // used as a mark for "no value".
  share.min_share_ban_files = 0;
  share.min_share_leech_bytes = kMaxU64;
  share.min_share_grace_secs = 30;
  share.min_share_leech_combination = MinShareCombination::And;
  EXPECT_EQ(page_text("minimum-share", kMaxU64, share),
            R"({"revision":18446744073709551615,"banMinFiles":0,"banMinBytes":null,)"
            R"("leechMinFiles":null,"leechMinBytes":18446744073709551615,"graceSecs":30,)"
            R"("banCombination":"or","leechCombination":"and"})");
  EXPECT_EQ(page_text("share-limits", 1, {}),
            R"({"revision":1,"perUserCap":null,"serverTotalCap":null,"shareSearchPaused":false})");
  // A short sequence gives the keys a page may leave out their defaults.
  EXPECT_EQ(page_text("transfer-request-limit", 1,
                      page_read("transfer-request-limit", R"([true,10,3,2,"hours"])")),
            R"({"revision":1,"enabled":true,"windowMinutes":10,"requestCount":3,)"
            R"("blockDuration":2,"blockUnit":"hours","method":"block","banMinutes":60})");

  // One object serves six pages, and each answer must show its own keys alone. Four of these pages
  // write a key called `enabled`; `msgserv` is the one set to false, so mixing it up with another
  // would be seen.
  SettingsKeyValues values;
  values.extended_report_enabled = true;
  values.extended_report_port = 8888;
  values.extended_report_hide_small_or_hub = false;
  values.extended_report_true_stats = true;
  values.default_ban_timeout_secs = 0;
  values.private_message_byte_limit = 512;
  values.upnp_enabled = true;
  values.enable_msgserv = false;
  values.startup_browser_enabled = true;
  EXPECT_EQ(page_text("extended-report", 6, values),
            R"({"revision":6,"enabled":true,"port":8888,"hideSmallOrHub":false,"trueStats":true})");
  EXPECT_EQ(page_text("ban", 6, values), R"({"revision":6,"defaultBanTimeoutSecs":0})");
  EXPECT_EQ(page_text("private-message", 6, values), R"({"revision":6,"byteLimit":512})");
  EXPECT_EQ(page_text("upnp", 6, values), R"({"revision":6,"enabled":true})");
  EXPECT_EQ(page_text("msgserv", 6, values), R"({"revision":6,"enabled":false})");
  EXPECT_EQ(page_text("startup-browser", 6, values), R"({"revision":6,"enabled":true})");
}

// The refusals of a body name the page's document and list its keys as they were.
TEST(SettingsKeyDocuments, RefusalsNameThePageDocumentAndItsKeys) {
  struct Case {
    std::string_view page;
    std::string_view body;
    std::string_view refusal;
  };
  // `leech-history` and `startup-browser` share the key `enabled` but are distinct pages. Columns
  // follow from the body: in the last row `"blockUnit":` ends at column 81 and `"weeks"` takes 7
  // more characters, giving 88.
  const Case cases[] = {
      {"transfer-request-limit", R"({"x":1})",
       "x: unknown field `x`, expected one of `enabled`, `windowMinutes`, `requestCount`, "
       "`blockDuration`, `blockUnit`, `method`, `banMinutes` at line 1 column 4"},
      {"minimum-share", "[]",
       "invalid length 0, expected struct MinimumShareSettingsDocument with 7 elements at "
       "line 1 column 2"},
      {"extended-report", R"({"enabled":true})", "missing field `port` at line 1 column 16"},
      {"msgserv", "true",
       "invalid type: boolean `true`, expected struct MsgServSettingsDocument at line 1 "
       "column 4"},
      {"startup-browser", R"({"enabled":true,"x":1})",
       "x: unknown field `x`, expected `enabled` at line 1 column 19"},
      {"leech-history", R"({"enabled":true,"x":1})",
       "x: unknown field `x`, expected `enabled` at line 1 column 19"},
      {"leech-history", "[]",
       "invalid length 0, expected struct LeechHistoryDocument with 1 element at line 1 column 2"},
      {"share-limits", R"({"perUserCap":-1,"serverTotalCap":null})",
       "perUserCap: invalid value: integer `-1`, expected u64 at line 1 column 16"},
      {"transfer-request-limit",
       R"({"enabled":true,"windowMinutes":1,"requestCount":1,"blockDuration":1,"blockUnit":"weeks"})",
       "blockUnit: unknown variant `weeks`, expected one of `minutes`, `hours`, `days` at "
       "line 1 column 88"},
  };
  for (const Case& c : cases) {
    const auto read =
        read_settings_key_body(settings_key_page(c.page).value(), json_request_body(c.body));
    // An ASSERT, since `error()` may be read only after a refusal. It ends the whole test, so
    // later rows are not tried once a body is wrongly accepted.
    ASSERT_FALSE(read) << c.page << " " << c.body;
    EXPECT_EQ(read.error().status, 422) << c.body;
    // `substr(4)` drops the leading "422 " from the shared prefix, because the refusal keeps its
    // status in a separate member, compared just above.
    EXPECT_EQ(read.error().text,
              std::string(kDocumentUnprocessable.substr(4)) + std::string(c.refusal))
        << c.body;
  }
}

} // namespace
} // namespace kestrum::admin_api
