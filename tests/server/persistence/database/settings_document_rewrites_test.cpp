/*
 * Checks how upgrade steps rewrite the JSON documents kept in app_settings. A document is written
 * into a database at an older version, the upgrade runs through Database::open or a single
 * run_migration_step, and the row is read back over a fresh connection. Successful cases compare
 * the exact new text; refused ones must report InvalidSchema and leave the text as it was. In both
 * outcomes revision, time and author have to stay at the values that write_section stored. The
 * last test covers reserved_name_key alone.
 */
#include "persistence/database/settings_document_rewrites.hpp"

#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "documents/open_nap_settings.hpp"
#include "json/json_value.hpp"
#include "persistence/database/database.hpp"
#include "persistence/database/migration_steps.hpp"
#include "server/persistence/migration_fixture.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/support/runtime_document_test_support.hpp"

namespace kestrum {
namespace {

using AccountErrorKind = AccountStoreError::Kind;
using testing::build_database_at;
using testing::connect_to;

struct Section {
  std::string json_value;
  // Revision, updated_at and updated_by joined by spaces, so that one comparison covers all three.
  std::string revision_and_time;
};

std::optional<Section> read_section(const std::filesystem::path& path, std::string_view name) {
  Connection connection = connect_to(path);
  auto statement = connection.prepare(
      "SELECT json_value, format('%d %s %s', revision, updated_at, updated_by) FROM app_settings "
      "WHERE section = ?1");
  EXPECT_TRUE(statement.has_value());
  EXPECT_TRUE(statement->bind_all(name).has_value());
  // A missing row and a failed step both end here, so callers see an empty optional for either.
  if (!statement->step().value_or(false)) {
    return std::nullopt;
  }
  // A column that cannot be read as text becomes "?", which then fails the caller's comparison
  // instead of stopping the test here.
  return Section{statement->read_text(0).value_or("?"), statement->read_text(1).value_or("?")};
}

void write_section(const std::filesystem::path& path, std::string_view name,
                   std::string_view document) {
  Connection connection = connect_to(path);
  // The database may already hold a row for this section, so the insert turns into an update on
  // conflict. Either way the row ends with revision 7 and the same time and author, which the
  // tests later expect to find untouched.
  auto statement = connection.prepare(
      "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) VALUES "
      "(?1, 7, ?2, '2024-05-06T07:08:09.010Z', 'admin') ON CONFLICT(section) DO UPDATE SET "
      "json_value = excluded.json_value, revision = 7, updated_at = excluded.updated_at, "
      "updated_by = 'admin'");
  // An ASSERT returns from this function alone, not from the calling test, and needs a void return
  // type. The caller goes on and fails on its own checks.
  ASSERT_TRUE(statement.has_value());
  ASSERT_TRUE(statement->bind_all(name, document).has_value());
  ASSERT_TRUE(statement->run().has_value());
}

class SettingsRewriteTest : public ::testing::Test {
protected:
  struct Case {
    const char* name;
    std::int64_t from;        // the database's version before the open
    std::string_view section; // "open_nap_runtime" or "points"
    std::string stored;
    std::optional<std::string> expected; // none: the open fails with InvalidSchema
  };

  // Takes each case through a whole open, so the expected text is what remains after the steps
  // from c.from onward, not after one step.
  void run_cases(std::span<const Case> cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The pointer difference is the index of the case, so the first case from 55 uses
      // "55-0.sqlite". Each case gets its own file and nothing has to be removed between them.
      const auto path = dir_.file(fmt::format("{}-{}.sqlite", c.from, &c - cases.data()));
      build_database_at(path, c.from);
      write_section(path, c.section, c.stored);
      // Read before the open, as the reference for a refused document.
      const auto before = read_section(path, c.section);
      const auto opened = Database::open(path);
      const auto after = read_section(path, c.section);
      // The checks below dereference after, so a missing row has to stop here.
      ASSERT_TRUE(after.has_value());
      // Only json_value ever changes.
      EXPECT_EQ(after->revision_and_time, "7 2024-05-06T07:08:09.010Z admin");
      if (c.expected) {
        ASSERT_TRUE(opened.has_value()) << error_debug(opened.error());
        EXPECT_EQ(after->json_value, *c.expected);
      } else {
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().kind, AccountErrorKind::InvalidSchema);
        // The open failed, so the stored text must be the one from before it, with no partial
        // rewrite left behind.
        EXPECT_EQ(after->json_value, before->json_value);
      }
    }
  }

  testing::ScratchDir dir_;
};

TEST_F(SettingsRewriteTest, RuntimeDocumentStepsDuringAnOpen) {
  // The form the writer gives a document at the limit of 65535. Three cases end in this same text:
  // one lowered from 70000, one freed of an obsolete key, and one expanded from the short five-key
  // form.
  const std::string clamped =
      deserialize_runtime_document(testing::runtime_document_text(65535))->to_json_text();
  const std::string winmx = testing::runtime_document_text(
      65535, [](JsonValue::Object& d) { d.insert_or_assign("winmxjBlock", JsonValue(false)); });
  // The incomplete document is tried from 55 and again from 56, so the refusal is not tied to the
  // step to version 56 alone. The last case starts at 6, and its five values have to agree with
  // those of runtime_document_text for the result to equal clamped.
  const Case cases[] = {
      {"maxSessions lowered", 55, "open_nap_runtime", testing::runtime_document_text(70000),
       clamped},
      {"obsolete keys dropped", 55, "open_nap_runtime", winmx, clamped},
      {"not JSON", 55, "open_nap_runtime", "{", std::nullopt},
      {"not a runtime document", 55, "open_nap_runtime", R"({"maxSessions":10})", std::nullopt},
      {"not a runtime document at version 57", 56, "open_nap_runtime", R"({"maxSessions":10})",
       std::nullopt},
      // Versions 34 and 35 add their keys; version 56 writes the document again without
      // the retired sender key.
      {"a V3 document at version 7", 6, "open_nap_runtime",
       R"({"serverFqdn":"a.example","maxSessions":65535,"maxPayload":8192,"loginTimeoutMillis":30000,"protocolLocale":"ja-JP"})",
       clamped},
  };
  run_cases(cases);
}

// The steps of versions 3, 34 and 35 on their own, on a database just before them.
TEST_F(SettingsRewriteTest, RuntimeDocumentStepsAlone) {
  struct StepCase {
    const char* name;
    // The step to run, not the version of the database: the file is built at one less. This
    // differs from Case::from above.
    std::int64_t version;
    std::string stored;
    std::optional<std::string> expected; // none: InvalidSchema
  };
  // At 34 a rewritten document has its keys sorted, so alpha comes before zeta; with a null or
  // number sender, "z" stays in front, which shows that the text was not rewritten at all. At 35
  // the list starts with six fixed keys, and display names follow in lower case if they are new:
  // "Leech" and "ADMIN" are already there, 5 is no string, so just "guest" is added. An existing
  // roleReservedKeys list is discarded, as the "x" shows.
  const StepCase cases[] = {
      {"a V2 document gains the Japanese locale", 3,
       R"({"serverFqdn":"a","maxSessions":5,"maxPayload":6,"loginTimeoutMillis":7})",
       R"({"serverFqdn":"a","maxSessions":5,"maxPayload":6,"loginTimeoutMillis":7,"protocolLocale":"ja-JP"})"},
      {"a V3 document is normalised", 3,
       R"({"protocolLocale":"en","serverFqdn":"a","maxSessions":5,"maxPayload":6,"loginTimeoutMillis":7})",
       R"({"serverFqdn":"a","maxSessions":5,"maxPayload":6,"loginTimeoutMillis":7,"protocolLocale":"en"})"},
      {"a document of neither form", 3, R"({"serverFqdn":"a"})", std::nullopt},
      {"the sender key in full-width small letters", 34,
       "{\"zeta\":1,\"announcementSender\":\"\xEF\xBC\xA1\xEF\xBC\xA2\",\"alpha\":[true]}",
       "{\"alpha\":[true],\"announcementSender\":\"\xEF\xBC\xA1\xEF\xBC\xA2\","
       "\"announcementSenderKey\":\"\xEF\xBD\x81\xEF\xBD\x82\",\"zeta\":1}"},
      {"a sender key replaced", 34, R"({"announcementSender":"Ann","announcementSenderKey":"x"})",
       R"({"announcementSender":"Ann","announcementSenderKey":"ann"})"},
      {"a null sender leaves the text alone", 34, R"({"z":1,"announcementSender":null})",
       R"({"z":1,"announcementSender":null})"},
      {"a number sender leaves the text alone", 34, R"({"z":1,"announcementSender":5})",
       R"({"z":1,"announcementSender":5})"},
      {"a runtime document that is not JSON at 34", 34, "{", std::nullopt},
      {"reserved keys from the display names", 35,
       R"({"roleDisplayNames":["Leech","Guest","ADMIN",5]})",
       R"({"roleDisplayNames":["Leech","Guest","ADMIN",5],"roleReservedKeys":["leech","user","moderator","admin","elite","console","guest"]})"},
      {"reserved keys without display names", 35, R"({"roleReservedKeys":["x"]})",
       R"({"roleReservedKeys":["leech","user","moderator","admin","elite","console"]})"},
      {"a runtime document that is an array", 35, "[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Named by case index, because several cases share a version and would otherwise meet in one
    // file.
    const auto path = dir_.file(fmt::format("alone-{}.sqlite", &c - cases));
    build_database_at(path, c.version - 1);
    write_section(path, "open_nap_runtime", c.stored);
    Connection connection = connect_to(path);
    MigrationStepEffects effects;
    const auto stepped = run_migration_step(connection, c.version, effects);
    // read_section opens its own connection while the first is still open, so it sees what the
    // step committed and not changes pending on the other connection.
    const auto after = read_section(path, "open_nap_runtime");
    EXPECT_EQ(after->revision_and_time, "7 2024-05-06T07:08:09.010Z admin");
    if (c.expected) {
      ASSERT_TRUE(stepped.has_value()) << error_debug(stepped.error());
      EXPECT_EQ(after->json_value, *c.expected);
    } else {
      ASSERT_FALSE(stepped.has_value());
      EXPECT_EQ(stepped.error().kind, AccountErrorKind::InvalidSchema);
      // write_section binds the text as it is, so the stored string can be compared directly
      // without a read beforehand.
      EXPECT_EQ(after->json_value, c.stored);
    }
  }
}

TEST_F(SettingsRewriteTest, PointsStep) {
  const std::string with_limit =
      R"({"enabled":false,"initialGrant":3,"channelMessageCredit":4,"acceptedSearchCost":5,"transferRequesterCost":6,"transferSharerReward":7,"userTransferModPlusOnly":true,"negativeLimit":500,"searchBlock":{"shareCount":{"enabled":true,"value":1},"shareSize":{"enabled":true,"value":2,"unit":"mb"},"combination":"and"},"browseQueueBlock":{"shareCount":{"enabled":false,"value":3},"shareSize":{"enabled":false,"value":4,"unit":"gb"},"combination":"or"}})";
  std::string without_limit = with_limit;
  // The 20 characters are the whole member with its trailing comma: 15 for the quoted name, 1 for
  // the colon, 3 for 500 and 1 for the comma. What remains is still valid JSON.
  without_limit.replace(without_limit.find(R"("negativeLimit":500,)"), 20, "");
  std::string completed = with_limit;
  // "500" occurs once in the document, so this changes the limit and nothing else. Taken from
  // with_limit, it also fixes the place where the added member must appear: between
  // userTransferModPlusOnly and searchBlock.
  completed.replace(completed.find("500"), 3, "0");
  // The first case expects its input back byte for byte, so a limit of 500 must survive the step
  // that supplies 0 where there is none.
  const Case cases[] = {
      {"a stored limit is kept", 59, "points", with_limit, with_limit},
      {"a document without the limit gets 0", 59, "points", without_limit, completed},
      {"a points document that is an array", 59, "points", "[]", std::nullopt},
  };
  run_cases(cases);
}

TEST(ReservedNameKey, LowerCasesEachCharacterOnItsOwn) {
  EXPECT_EQ(reserved_name_key("Admin"), "admin");
  EXPECT_EQ(reserved_name_key("\xEF\xBC\xA1"), "\xEF\xBD\x81");         // Ａ -> ａ
  EXPECT_EQ(reserved_name_key("\xCE\xA3\xCE\xA3"), "\xCF\x83\xCF\x83"); // no final sigma
  EXPECT_EQ(reserved_name_key("\xC4\xB0"), "i\xCC\x87");                // İ -> i + dot
  EXPECT_EQ(reserved_name_key(""), "");
}

} // namespace
} // namespace kestrum
