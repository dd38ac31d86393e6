// Resetting every stored link password at once.

#include "persistence/links/linked_server_passwords.hpp"

#include <string>

#include <gtest/gtest.h>

#include "persistence/sealing/app_secret.hpp"
#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

using testing::AccountDatabase;

class LinkedServerPasswordsTest : public ::testing::Test {
protected:
  AccountDatabase db;

  LinkedServerPasswordsTest() {
    db.exec("INSERT INTO linked_servers (hostname, port, enabled, password_ciphertext) VALUES "
            "('a.example', 8888, 1, X'01'), ('b.example', 8888, 1, X'02')");
  }

  std::string sealed(const std::string& host) {
    return testing::text(db, "SELECT hex(password_ciphertext) FROM linked_servers WHERE hostname = '" +
                                 host + "'");
  }
};

TEST_F(LinkedServerPasswordsTest, EveryRowGetsTheOneSealedValueOfTheNewPassword) {
  ASSERT_TRUE(reset_all_linked_server_passwords(db.database(), "hunter22").has_value());
  const std::string first = sealed("a.example");
  EXPECT_EQ(first, sealed("b.example"));
  EXPECT_EQ(first.find("68756E7465723232"), std::string::npos); // never the plain bytes
  auto cipher = get_or_create_application_secret(db.database());
  ASSERT_TRUE(cipher.has_value());
  std::string raw;
  for (std::size_t i = 0; i + 1 < first.size(); i += 2) {
    raw.push_back(static_cast<char>(std::stoi(first.substr(i, 2), nullptr, 16)));
  }
  auto opened = open_sealed_secret(*cipher, raw);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->view(), "hunter22");
}

TEST_F(LinkedServerPasswordsTest, AFailingUpdateChangesNoRow) {
  db.exec("CREATE TRIGGER refuse_b BEFORE UPDATE ON linked_servers WHEN OLD.hostname = 'b.example' "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(reset_all_linked_server_passwords(db.database(), "hunter22").has_value());
  EXPECT_EQ(sealed("a.example"), "01");
  EXPECT_EQ(sealed("b.example"), "02");
}

TEST_F(LinkedServerPasswordsTest, NoStoredServerIsNoError) {
  db.exec("DELETE FROM linked_servers");
  EXPECT_TRUE(reset_all_linked_server_passwords(db.database(), "hunter22").has_value());
}

} // namespace
} // namespace kestrum
