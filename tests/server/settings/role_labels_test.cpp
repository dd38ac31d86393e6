/*
 * Checks the rules for the six role labels, the lower-case reserved keys derived from them, and
 * what happens when a label collides with an account name. Label sets are built from six texts and
 * either applied to default runtime settings or checked against a temporary account database. The
 * collision tests depend on order: accounts and the runtime row are inserted first, then the
 * labels are resolved, then persisted and read back through SQL. Captured diagnostic lines show
 * whether a fallback happened.
 */
#include "settings/role_label_store.hpp"
#include "settings/role_labels.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json_value.hpp"
#include "persistence/settings/settings_sections.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/runtime_document_test_support.hpp"
#include "server/support/side_section_fixture.hpp"
#include "settings/runtime_settings_setters.hpp"

namespace kestrum {
namespace {

using testing::AccountDatabase;
using testing::CapturedLines;
using SettingsErrorKind = OpenNapSettingsError::Kind;

RoleDisplayNames labels(std::array<std::string_view, 6> texts) {
  return RoleDisplayNames::from_labels(texts);
}

const RoleDisplayNames kDefaults = labels(RoleDisplayNames::kDefaultLabels);
// Differs from the defaults only in the fifth label, Gold for Elite, so a difference in a result
// can be traced to that one label.
const RoleDisplayNames kGold = labels({"Leech", "User", "Moderator", "Admin", "Gold", "Console"});

OpenNapSettings loaded(RoleDisplayNames names) {
  OpenNapSettings settings;
  settings.runtime = default_open_nap_settings("nap.example").value();
  settings.runtime.role_display_names = std::move(names);
  // The revision 4 differs on purpose from the 7 of the row inserted in the persistence test, so a
  // write of this number into the row would show.
  settings.revision = 4;
  return settings;
}

TEST(RoleLabels, LabelRules) {
  struct Case {
    const char* name;
    std::array<std::string_view, 6> texts;
    bool accepted;
  };
  // Labels must differ after lower-casing, but spaces count, so "Admin" and "Admin " may coexist.
  // Bytes C2 9F encode the control character U+009F. U+0130 lower-cases to i plus U+0307, the
  // bytes 69 CC 87, which is exactly the sixth label of that case; mapping single characters one
  // to one would miss the clash.
  const Case cases[] = {
      {"defaults", RoleDisplayNames::kDefaultLabels, true},
      {"Admin and ADMIN", {"Leech", "User", "Moderator", "Admin", "ADMIN", "Console"}, false},
      {"Admin and Admin with a space", {"Leech", "User", "Moderator", "Admin", "Admin ", "Console"},
       true},
      {"an empty label", {"Leech", "", "Moderator", "Admin", "Elite", "Console"}, false},
      {"a tab", {"Leech", "User", "Mod\terator", "Admin", "Elite", "Console"}, false},
      {"U+009F", {"Leech", "User", "Moderator", "Admin", "Elite\xC2\x9F", "Console"}, false},
      {"full lower-case mapping", {"Leech", "User", "Moderator", "Admin", "\xC4\xB0", "i\xCC\x87"},
       false},
      {"Japanese labels", {"見習い", "一般", "モデレータ", "管理者", "精鋭", "コンソール"}, true},
  };
  for (const Case& c : cases) {
    const auto applied = apply_role_display_names(loaded(kDefaults).runtime, labels(c.texts));
    // Fatal on a mismatch, because the branches below read the value or the error, and only one of
    // them exists.
    ASSERT_EQ(applied.has_value(), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(applied->role_display_names, labels(c.texts)) << c.name;
    } else {
      EXPECT_EQ(applied.error().kind, SettingsErrorKind::InvalidSettings) << c.name;
    }
  }
}

TEST(RoleLabels, ReservedKeysKeepTheDefaultsFirst) {
  const std::vector<std::string> defaults{"leech", "user", "moderator", "admin", "elite", "console"};
  EXPECT_EQ(role_reserved_keys(kDefaults), defaults);
  std::vector<std::string> gold = defaults;
  gold.push_back("gold");
  // Five of the six gold labels give keys the defaults already hold, so only "gold" is appended
  // and the list grows from six to seven.
  EXPECT_EQ(role_reserved_keys(kGold), gold);

  OpenNapRuntimeSettings settings = loaded(kGold).runtime;
  settings.console_username = "Op-Desk";
  const std::vector<ReservedNameEntry> entries = reserved_name_entries(settings);
  // One console name, six default keys and "gold" make eight entries; the console name comes first
  // and is lower-cased too.
  ASSERT_EQ(entries.size(), 8U);
  EXPECT_EQ(entries[0], (ReservedNameEntry{"console-username", "op-desk"}));
  EXPECT_EQ(entries[1], (ReservedNameEntry{"level-names", "leech"}));
  EXPECT_EQ(entries[7], (ReservedNameEntry{"level-names", "gold"}));
}

TEST(RoleLabels, ALabelHeldByAPresentUserIsRefused) {
  AccountDatabase db;
  db.add_account(1, "GOLD");
  // Silver has an account but is not present, so using it as a label below is accepted.
  db.add_account(2, "Silver", /*present=*/false);

  const auto refused = verify_reserved_names(db.connection(), kGold);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, SettingsErrorKind::InvalidSettings);
  EXPECT_TRUE(verify_reserved_names(db.connection(), kDefaults).has_value());
  EXPECT_TRUE(verify_reserved_names(
                  db.connection(),
                  labels({"Leech", "User", "Moderator", "Admin", "Silver", "Console"}))
                  .has_value());

  // Without this table the lookup itself fails, which must be reported as a persistence error and
  // not as a collision.
  db.exec("DROP TABLE registration_presence");
  const auto broken = verify_reserved_names(db.connection(), kDefaults);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, SettingsErrorKind::Persistence);
}

TEST(RoleLabels, ACollisionAtLoadFallsBackToTheDefaultsAndIsPersisted) {
  AccountDatabase db;
  db.add_account(1, "gold");
  const std::string runtime = testing::runtime_document_text(10);
  ASSERT_TRUE(execute(db.connection(),
                      "INSERT INTO app_settings (section, revision, json_value, updated_at, "
                      "updated_by) VALUES (?1, 7, ?2, 'then', 'someone')",
                      kRuntimeSection, runtime)
                  .has_value());

  CapturedLines captured;
  auto kept = resolve_role_label_collisions(db.connection(), loaded(kDefaults));
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(captured.lines.empty());

  // The account "gold" blocks the label Gold, so the whole set returns to the defaults with one
  // line logged.
  auto resolved = resolve_role_label_collisions(db.connection(), loaded(kGold));
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->runtime.role_display_names, kDefaults);
  EXPECT_EQ(captured.lines, std::vector<std::string>{
                                "OPENNAP_ROLE_LABELS_DEGRADED error_id=reserved-name-collision\n"});

  // Persisting writes the labels in force and their keys, and nothing else.
  ASSERT_TRUE(persist_role_labels(db.connection(), loaded(kGold)).has_value());
  Statement row = db.prepare(
      "SELECT json_extract(json_value, '$.roleDisplayNames'), "
      "json_extract(json_value, '$.roleReservedKeys'), revision, updated_at, updated_by "
      "FROM app_settings WHERE section = 'open_nap_runtime'");
  ASSERT_TRUE(row.step().value());
  EXPECT_EQ(row.read_text(0).value(),
            R"(["Leech","User","Moderator","Admin","Gold","Console"])");
  EXPECT_EQ(row.read_text(1).value(),
            R"(["leech","user","moderator","admin","elite","console","gold"])");
  EXPECT_EQ(row.read_int64(2).value(), 7);
  EXPECT_EQ(row.read_text(3).value(), "then");
  EXPECT_EQ(row.read_text(4).value(), "someone");
  // Rewinds the prepared query so that the next step runs it again and sees the second write.
  row.reset();

  ASSERT_TRUE(persist_role_labels(db.connection(), *resolved).has_value());
  ASSERT_TRUE(row.step().value());
  EXPECT_EQ(row.read_text(0).value(),
            R"(["Leech","User","Moderator","Admin","Elite","Console"])");
  EXPECT_EQ(row.read_text(1).value(), R"(["leech","user","moderator","admin","elite","console"])");
}

TEST(RoleLabels, AUserNamedLikeADefaultLabelMakesEveryLoadLogTheCollision) {
  AccountDatabase db;
  db.add_account(1, "Admin");
  CapturedLines captured;
  auto resolved = resolve_role_label_collisions(db.connection(), loaded(kDefaults));
  ASSERT_TRUE(resolved.has_value());
  // Falling back to the defaults changes nothing here, since the colliding label is itself a
  // default; only the logged line shows the collision.
  EXPECT_EQ(resolved->runtime.role_display_names, kDefaults);
  EXPECT_EQ(captured.lines.size(), 1U);
}

} // namespace
} // namespace kestrum
