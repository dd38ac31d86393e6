/*
 * Tests how the admin access policy and the admin credential are loaded, resolved, checked at
 * sign-in, stored and cleared. The policy is a single row in admin_access_policy, and the
 * credential is a JSON document in the admin_credentials section of app_settings. Fixture helpers
 * plant and read these rows with direct SQL, while the functions under test run on db_, so a test
 * can set up states that the store functions would refuse. Outcomes are judged by the rows left
 * behind, the audit events, the captured diagnostic lines and the value of the auth revision
 * clock.
 */
#include "persistence/admin/admin_credential.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/passwords/password_hash.hpp"
#include "server/persistence/main_database_fixture.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum {
namespace {

using AccountErrorKind = AccountStoreError::Kind;
using Exposure = AdminExposure;
using testing::CapturedLines;

// Compared as a whole line, newline included, so nothing from the damaged credential may slip into
// the log text.
constexpr std::string_view kInvalidLine =
    "KESTRUM_ADMIN_CREDENTIAL_INVALID treated-as-absent section=admin_credentials\n";

// Hashed once and shared: hashing is slow by design, and checks on stored rows need the very same
// text each time.
const std::string& secret_hash() {
  static const std::string hash = hash_password("s3cret").value();
  return hash;
}

// Nothing is escaped, so name and hash must not contain quotes or backslashes. The key order
// matters as well, because tests compare this text with the json_value that the store function
// wrote.
std::string credential_json(std::string_view name, std::string_view hash) {
  return R"({"username":")" + std::string(name) + R"(","passwordHash":")" + std::string(hash) +
         R"("})";
}

// Details are compared as raw text, so key order and spacing in the JSON count.
struct AuditRow {
  std::string actor;
  std::string action;
  std::string target;
  std::string outcome;
  std::string details;
  friend bool operator==(const AuditRow&, const AuditRow&) = default;
};

// Lets GoogleTest print readable rows when a comparison fails.
std::ostream& operator<<(std::ostream& out, const AuditRow& row) {
  return out << row.actor << " " << row.action << " " << row.target << " " << row.outcome << " "
             << row.details;
}

// The helpers open their own connections and bypass the store functions, so planting a state adds
// no audit row and leaves the auth revision clock where it was. Tests that count either rely on
// this.
class AdminCredentialTest : public testing::MainDatabaseTest {
protected:
  // Takes any text, including broken JSON. An existing section is replaced and its revision goes
  // back to 1.
  void store_section(std::string_view json) {
    auto connection = connect();
    const auto stored = execute(connection,
                                "INSERT OR REPLACE INTO app_settings (section, revision, "
                                "json_value, updated_at, updated_by) VALUES ('admin_credentials', "
                                "1, ?1, '2024-01-01T00:00:00.000Z', 'test')",
                                json);
    ASSERT_TRUE(stored.has_value());
  }

  // There is no WHERE clause because the table holds one row. If that row has been deleted, the
  // update still succeeds but changes nothing.
  void set_policy(bool configured, Exposure exposure) {
    auto connection = connect();
    ASSERT_TRUE(execute(connection,
                        "UPDATE admin_access_policy SET exposure = ?1, password_configured = ?2",
                        admin_exposure_word(exposure), configured ? 1 : 0)
                    .has_value());
  }

  // The section row as (revision, json_value, updated_by), none when absent.
  std::optional<std::vector<std::string>> section_row() {
    auto connection = connect();
    auto statement = connection.prepare("SELECT revision, json_value, updated_by FROM app_settings "
                                        "WHERE section = 'admin_credentials'");
    EXPECT_TRUE(statement.has_value());
    // A step that fails is answered as an absent row too.
    if (!statement->step().value_or(false)) {
      return std::nullopt;
    }
    return std::vector<std::string>{std::to_string(statement->read_int64(0).value_or(-1)),
                                    statement->read_text(1).value_or("?"),
                                    statement->read_text(2).value_or("?")};
  }

  // Ordered by id, so the rows can be compared with a list written in the order of the calls.
  std::vector<AuditRow> audit_rows() {
    auto connection = connect();
    auto statement = connection.prepare(
        "SELECT actor, action, target, outcome, details_json FROM audit_events ORDER BY id");
    EXPECT_TRUE(statement.has_value());
    std::vector<AuditRow> rows;
    while (statement->step().value_or(false)) {
      rows.push_back({statement->read_text(0).value_or("?"), statement->read_text(1).value_or("?"),
                      statement->read_text(2).value_or("?"), statement->read_text(3).value_or("?"),
                      statement->read_text(4).value_or("?")});
    }
    return rows;
  }

  AdminAccessPolicy policy() {
    auto loaded = load_admin_access_policy(*db_);
    EXPECT_TRUE(loaded.has_value());
    // The fallback only lets the caller carry on after a failed load; the EXPECT above has already
    // failed the test.
    return loaded.value_or(AdminAccessPolicy{true, Exposure::External});
  }

};

TEST_F(AdminCredentialTest, PolicyRowIsReadStrictly) {
  EXPECT_EQ(policy(), (AdminAccessPolicy{false, Exposure::Loopback})); // as the migrations leave it
  set_policy(true, Exposure::Lan);
  EXPECT_EQ(policy(), (AdminAccessPolicy{true, Exposure::Lan}));

  struct Case {
    const char* update;
    AccountErrorKind kind;
  };
  // The kind depends on where reading stops. 2 and -1 are read as integers and then refused
  // because only 0 and 1 are valid, which is InvalidSchema; 'yes' cannot be read as an integer at
  // all, which is Storage.
  const std::vector<Case> cases = {
      {"exposure = 'LAN'", AccountErrorKind::InvalidSchema},
      {"exposure = 'internet'", AccountErrorKind::InvalidSchema},
      {"password_configured = 2", AccountErrorKind::InvalidSchema},
      {"password_configured = -1", AccountErrorKind::InvalidSchema},
      {"password_configured = 'yes'", AccountErrorKind::Storage},
  };
  for (const auto& c : cases) {
    // Check constraints are switched off so that values the schema would refuse can be planted.
    // The row is first put back to 'lan' and 1, so each case damages one column only: the
    // password_configured cases do not inherit 'internet' from the case before.
    run("PRAGMA ignore_check_constraints = ON; UPDATE admin_access_policy SET exposure = 'lan', "
        "password_configured = 1; UPDATE admin_access_policy SET " +
        std::string(c.update));
    const auto loaded = load_admin_access_policy(*db_);
    ASSERT_FALSE(loaded.has_value()) << c.update;
    EXPECT_EQ(loaded.error().kind, c.kind) << c.update;
  }
  run("DELETE FROM admin_access_policy");
  const auto missing = load_admin_access_policy(*db_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, AccountErrorKind::Storage);
  EXPECT_TRUE(is_no_rows(missing.error().storage));
}

TEST_F(AdminCredentialTest, UnusableCredentialsAreLoggedOnceAndTreatedAsAbsent) {
  const std::string hash = secret_hash();
  // Each entry breaks one rule and keeps the rest valid where it can. The 51-byte name sits just
  // past the limit, since 50 bytes are accepted further down.
  const std::vector<std::pair<const char*, std::string>> damaged = {
      {"not JSON", "{"},
      {"an array of one", R"(["admin"])"},
      {"a third key", R"({"username":"admin","passwordHash":")" + hash + R"(","x":1})"},
      {"no hash", R"({"username":"admin"})"},
      {"hash not a string", R"({"username":"admin","passwordHash":7})"},
      {"empty user name", credential_json("", hash)},
      {"51-byte user name", credential_json(std::string(51, 'a'), hash)},
      {"user name with a space", credential_json("ad min", hash)},
      {"user name shaped like an address", credential_json("10.0.0.1", hash)},
      {"hash not a PHC string", credential_json("admin", "plain-password")},
  };
  for (const auto& [name, json] : damaged) {
    store_section(json);
    // Created anew for each case, so the expected single line belongs to this load alone.
    CapturedLines captured;
    const auto loaded = load_admin_credential(*db_);
    // Two levels are checked: the load itself succeeds, and the optional inside it is empty. A
    // damaged credential is therefore no error to the caller.
    ASSERT_TRUE(loaded.has_value()) << name;
    EXPECT_FALSE(loaded->has_value()) << name;
    EXPECT_EQ(captured.lines, std::vector<std::string>{std::string(kInvalidLine)}) << name;
    EXPECT_TRUE(section_row().has_value()) << name << ": the damaged row stays";
  }

  // Usable: a two-byte name of 50 bytes and a PHC hash with other parameters.
  const std::string japanese_name = "\xe7\xae\xa1\xe7\x90\x86\xe8\x80\x85"; // 管理者
  // The first name is three characters in nine UTF-8 bytes; the second is exactly as long as a
  // name may be.
  for (const std::string& name : {japanese_name, std::string(50, 'a')}) {
    const std::string other_hash = "$argon2i$v=16$m=64,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo";
    store_section(credential_json(name, other_hash));
    CapturedLines captured;
    const auto loaded = load_admin_credential(*db_);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, (StoredAdminCredential{name, other_hash}));
    EXPECT_TRUE(captured.lines.empty());
  }

  // A missing section gives the same empty result as a damaged one but logs nothing.
  run("DELETE FROM app_settings WHERE section = 'admin_credentials'");
  CapturedLines captured;
  const auto absent = load_admin_credential(*db_);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  EXPECT_TRUE(captured.lines.empty());
}

TEST_F(AdminCredentialTest, ResolutionDowngradesWithoutAUsableCredential) {
  // Absent leaves the section out, Valid stores a real hash, and Damaged stores a hash that is not
  // a PHC string.
  enum class CredentialState { Absent, Valid, Damaged };
  struct Case {
    bool configured;
    Exposure exposure;
    CredentialState credential;
    AdminAccessPolicy effective;
    // True in just those cases where the effective policy differs from the stored one. A stored
    // {true, Loopback} with a damaged credential counts too, because the exposure stays but the
    // password protection is lost.
    bool downgraded;
    std::size_t lines;
  };
  // The policy every downgrade ends in: no password, but reachable from the local machine only.
  const AdminAccessPolicy open_loopback{false, Exposure::Loopback};
  const std::vector<Case> cases = {
      // Nothing is read for an unprotected policy, so a damaged credential stays silent.
      {false, Exposure::External, CredentialState::Damaged, open_loopback, true, 0},
      {false, Exposure::External, CredentialState::Valid, open_loopback, true, 0},
      {false, Exposure::Lan, CredentialState::Valid, open_loopback, true, 0},
      {false, Exposure::Loopback, CredentialState::Absent, open_loopback, false, 0},
      {true, Exposure::Lan, CredentialState::Absent, open_loopback, true, 0},
      {true, Exposure::Lan, CredentialState::Valid, {true, Exposure::Lan}, false, 0},
      {true, Exposure::External, CredentialState::Valid, {true, Exposure::External}, false, 0},
      {true, Exposure::External, CredentialState::Damaged, open_loopback, true, 1},
      {true, Exposure::Loopback, CredentialState::Damaged, open_loopback, true, 1},
      {true, Exposure::Loopback, CredentialState::Valid, {true, Exposure::Loopback}, false, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Without this, a credential stored by an earlier case would still be there for an Absent one.
    run("DELETE FROM app_settings WHERE section = 'admin_credentials'");
    if (c.credential == CredentialState::Valid) {
      store_section(credential_json("admin", secret_hash()));
    } else if (c.credential == CredentialState::Damaged) {
      store_section(credential_json("admin", "not-a-hash"));
    }
    set_policy(c.configured, c.exposure);
    CapturedLines captured;
    // For {true, External} with a damaged credential this gives an effective {false, Loopback},
    // sets downgraded and logs one line, while the stored part still reads {true, External}.
    const auto resolved = resolve_admin_access_policy(*db_, c.configured, c.exposure);
    ASSERT_TRUE(resolved.has_value()) << "case " << i;
    EXPECT_EQ(resolved->stored, (AdminAccessPolicy{c.configured, c.exposure})) << "case " << i;
    EXPECT_EQ(resolved->effective, c.effective) << "case " << i;
    EXPECT_EQ(resolved->downgraded, c.downgraded) << "case " << i;
    EXPECT_EQ(captured.lines.size(), c.lines) << "case " << i;
    EXPECT_EQ(policy(), (AdminAccessPolicy{c.configured, c.exposure}))
        << "case " << i << ": the stored row is not changed";
  }
}

TEST_F(AdminCredentialTest, SignInNeedsThePasswordAndTheNameInAnyCase) {
  // Σ and σ are both in CP932, so the name passes the two-byte rule.
  const std::string stored_name = "Admin\xce\xa3"; // AdminΣ
  const std::string lower_name = "admin\xcf\x83";  // adminσ
  const std::string upper_name = "ADMIN\xce\xa3";  // ADMINΣ
  store_section(credential_json(stored_name, secret_hash()));
  const StoredAdminCredential stored{stored_name, secret_hash()};
  struct Case {
    std::string name;
    std::string password;
    bool signs_in;
  };
  // The name is compared without regard to case, beyond ASCII as well, but is otherwise exact:
  // leaving out the sigma or adding a trailing space refuses the sign-in. The password must match
  // to the letter.
  const std::vector<Case> cases = {
      {stored_name, "s3cret", true},
      {lower_name, "s3cret", true},
      {upper_name, "s3cret", true},
      {stored_name, "S3cret", false},
      {stored_name, "", false},
      {"admin", "s3cret", false},
      {lower_name + " ", "s3cret", false},
  };
  for (const auto& c : cases) {
    const auto result = authenticate_admin_credential(*db_, c.name, c.password);
    ASSERT_TRUE(result.has_value()) << c.name;
    if (c.signs_in) {
      // Signing in as ADMINΣ answers AdminΣ, so callers see one spelling however the name was
      // typed.
      EXPECT_EQ(*result, stored) << c.name << ": the stored name is answered";
    } else {
      EXPECT_FALSE(result->has_value()) << c.name << " / " << c.password;
    }
  }
  // With nothing stored, the sign-in is refused and no error is raised.
  run("DELETE FROM app_settings");
  const auto absent = authenticate_admin_credential(*db_, stored_name, "s3cret");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

TEST_F(AdminCredentialTest, StoringAPolicyWithACredentialWritesBothAndAudits) {
  // Held by reference, so each later value() shows the clock as it stands then.
  const auto& clock = *db_->auth_revision_clock();
  ASSERT_TRUE(store_admin_access_policy(*db_, true, Exposure::Lan,
                                        StoredAdminCredential{"admin", secret_hash()}, "root")
                  .has_value());
  EXPECT_EQ(policy(), (AdminAccessPolicy{true, Exposure::Lan}));
  EXPECT_EQ(section_row(),
            (std::vector<std::string>{"1", credential_json("admin", secret_hash()), "root"}));
  // A store that carries a credential moves the clock by two, once when it is taken and once when
  // it is released.
  EXPECT_EQ(clock.value(), 2u);
  const auto signed_in = authenticate_admin_credential(*db_, "ADMIN", "s3cret");
  ASSERT_TRUE(signed_in.has_value());
  EXPECT_TRUE(signed_in->has_value());

  // Replacing it raises the section's revision; a policy change alone leaves the
  // credential and the clock as they are.
  const std::string new_hash = hash_password("n3w").value();
  ASSERT_TRUE(store_admin_access_policy(*db_, true, Exposure::External,
                                        StoredAdminCredential{"boss", new_hash}, "root2")
                  .has_value());
  EXPECT_EQ(section_row(),
            (std::vector<std::string>{"2", credential_json("boss", new_hash), "root2"}));
  // Passing nullopt means "leave the credential alone", not "delete it": the section keeps
  // revision 2 and root2 as its last writer, although the policy no longer asks for a password.
  ASSERT_TRUE(store_admin_access_policy(*db_, false, Exposure::Loopback, std::nullopt, "root3")
                  .has_value());
  EXPECT_EQ(section_row(),
            (std::vector<std::string>{"2", credential_json("boss", new_hash), "root2"}));
  EXPECT_EQ(policy(), (AdminAccessPolicy{false, Exposure::Loopback}));
  // Two stores with a credential at two steps each give 4; the policy-only store adds nothing.
  EXPECT_EQ(clock.value(), 4u);

  // The details say whether a credential was replaced, but hold neither the name nor the hash.
  const std::vector<AuditRow> expected = {
      {"root", "admin.access.update", "admin-access", "success",
       R"({"credentialsReplaced":true,"exposure":"lan","passwordConfigured":true})"},
      {"root2", "admin.access.update", "admin-access", "success",
       R"({"credentialsReplaced":true,"exposure":"external","passwordConfigured":true})"},
      {"root3", "admin.access.update", "admin-access", "success",
       R"({"credentialsReplaced":false,"exposure":"loopback","passwordConfigured":false})"},
  };
  EXPECT_EQ(audit_rows(), expected);
}

TEST_F(AdminCredentialTest, FailedStoresChangeNothing) {
  // A valid credential is stored first so that a partial write would show: "boss" in the section
  // afterwards would mean the rollback did not cover it.
  store_section(credential_json("admin", secret_hash()));
  const auto section_before = section_row();

  // Text that is not UTF-8 cannot become a JSON document.
  const auto not_utf8 = store_admin_access_policy(
      *db_, true, Exposure::Lan, StoredAdminCredential{"adm\xff", secret_hash()}, "root");
  // Bad input has its own kind, which keeps it apart from the damaged database in the two calls
  // below.
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().kind, AccountErrorKind::InvalidAccountInput);

  // Without the singleton row both writers fail and roll back.
  run("DELETE FROM admin_access_policy");
  const auto stored = store_admin_access_policy(
      *db_, true, Exposure::Lan, StoredAdminCredential{"boss", secret_hash()}, "root");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().kind, AccountErrorKind::InvalidSchema);
  // The credential exists at this point, so its removal must be undone when the policy row turns
  // out to be missing.
  const auto cleared = clear_admin_credentials(*db_, "command-line");
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error().kind, AccountErrorKind::InvalidSchema);

  EXPECT_EQ(section_row(), section_before);
  EXPECT_TRUE(audit_rows().empty());
  // Each failed write with a credential took the clock and released it.
  EXPECT_EQ(db_->auth_revision_clock()->value(), 4u);
}

TEST_F(AdminCredentialTest, ClearingResetsThePolicyAndAuditsEvenWhenAbsent) {
  store_section(credential_json("admin", secret_hash()));
  set_policy(true, Exposure::External);
  // The value tells whether a credential was removed; it does not tell whether the call worked.
  EXPECT_EQ(clear_admin_credentials(*db_, "command-line"), true);
  EXPECT_FALSE(section_row().has_value());
  EXPECT_EQ(policy(), (AdminAccessPolicy{false, Exposure::Loopback}));

  // The policy asks for a password again, but the section is already gone. The call answers false
  // and still has to reset the policy and write its audit row.
  set_policy(true, Exposure::Lan);
  EXPECT_EQ(clear_admin_credentials(*db_, "command-line"), false);
  EXPECT_EQ(policy(), (AdminAccessPolicy{false, Exposure::Loopback}));

  const std::vector<AuditRow> expected = {
      {"command-line", "admin.access.update", "admin-access", "success",
       R"({"credentialsRemoved":true,"exposure":"loopback","passwordConfigured":false})"},
      {"command-line", "admin.access.update", "admin-access", "success",
       R"({"credentialsRemoved":false,"exposure":"loopback","passwordConfigured":false})"},
  };
  EXPECT_EQ(audit_rows(), expected);
  // Clearing leaves the clock alone, even when it removes a credential.
  EXPECT_EQ(db_->auth_revision_clock()->value(), 0u);
}

TEST(AdminExposureWords, AreExactAndCaseSensitive) {
  for (const Exposure exposure : {Exposure::Loopback, Exposure::Lan, Exposure::External}) {
    // Each word must parse back to the exposure it came from, or a stored policy could not be read
    // again.
    EXPECT_EQ(parse_admin_exposure(admin_exposure_word(exposure)), exposure);
  }
  EXPECT_EQ(admin_exposure_word(Exposure::Lan), "lan");
  EXPECT_FALSE(parse_admin_exposure("Lan").has_value());
  EXPECT_FALSE(parse_admin_exposure("").has_value());
}

} // namespace
} // namespace kestrum
