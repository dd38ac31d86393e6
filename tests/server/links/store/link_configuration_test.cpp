// The link configuration load and the redirect targets.

#include "links/store/link_configuration.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "links/store/linked_server_repository.hpp"
#include "server/links/store/linked_server_fixture.hpp"

namespace kestrum {
namespace {

using testing::StoredLinkedServer;

// Each test runs on its own fixture object, so it starts with a fresh scratch database and a
// repository over it. The LinkedServerDatabase base puts db, repository, insert and the sealing
// helpers in scope.
class LinkConfigurationTest : public ::testing::Test, public testing::LinkedServerDatabase {};

TEST_F(LinkConfigurationTest, EnabledRowsBecomeEntriesThatKeepTheirPasswordsSealed) {
  // The literal is kept in a variable because the loaded ciphertext is compared with this very
  // blob below. That shows the load hands the sealed bytes on as stored and does not open them.
  const std::string out = sealed_sql("out-pw");
  insert({.host = "peer-b",
          .port = 9000,
          .password_sql = out,
          .remote_password_sql = "X''",
          .lan_sql = "'10.0.0.9'",
          .compression = "max",
          .auto_reconnect = 0,
          .reconnect_seconds = 15,
          .redirect_target = 0,
          .auth = "resolve",
          .pin_sql = "'" + std::string(64, '0') + "'"});
  // This row is inserted after peer-b but expected at index 0, so the entries come sorted by host
  // and not in insertion order.
  insert({.host = "peer-a", .remote_password_sql = sealed_sql("in-pw")});
  // The word "fast" makes the load fail when the row is enabled, as the next test shows. The load
  // succeeding here therefore proves that a disabled row is not even checked.
  insert({.host = "peer-c", .enabled = 0, .compression = "fast"}); // disabled: not read
  db.exec("UPDATE server_link_settings SET hub_mode = 1, meta_ports = '8875 9000' WHERE id = 1");

  auto configuration = repository.load_configuration();
  ASSERT_TRUE(configuration.has_value()) << error_debug(configuration.error());
  ASSERT_EQ(configuration->enabled.size(), 2U);
  const LinkedServerEntry& a = configuration->enabled[0];
  EXPECT_EQ(a.key, "peer-a");
  // The address is not simply host and port joined: peer-a with the default port 8888 is expected
  // with the host in brackets.
  EXPECT_EQ(a.address, "[peer-a]:8888");
  EXPECT_FALSE(a.remote_password_ciphertext.empty());
  const LinkedServerEntry& b = configuration->enabled[1];
  EXPECT_EQ(b.host, "peer-b");
  EXPECT_EQ(b.port, 9000);
  EXPECT_EQ(b.lan_override_ip, "10.0.0.9");
  EXPECT_EQ(b.options, (StoredLinkOptions{.compression_mode = LinkCompressionMode::Max,
                                          .auto_reconnect = false,
                                          .reconnect_seconds = 15,
                                          .redirect_target = false,
                                          .auth_mode = LinkAuthMode::Resolve}));
  EXPECT_EQ(b.tls_fingerprint, std::string(64, '0'));
  EXPECT_TRUE(b.remote_password_ciphertext.empty()) << "an older row without a remote password";
  EXPECT_EQ(testing::blob_literal(b.password_ciphertext), out);
  EXPECT_TRUE(configuration->settings.hub_mode);
  EXPECT_EQ(configuration->settings.meta_ports, (std::vector<std::uint16_t>{8875, 9000}));
}

TEST_F(LinkConfigurationTest, OneBrokenEnabledRowFailsTheWholeLoad) {
  // Each case changes one column of the fixture's default row, which loads without error, so the
  // named column alone must cause the failure.
  const std::vector<std::pair<const char*, StoredLinkedServer>> broken = {
      {"compression word", {.compression = "fast"}},
      {"upper-case host", {.host = "Peer-A"}},
      {"11-byte password", {.password_sql = "X'0102030405060708090A0B'"}},
      {"remote password of another installation",
       {.remote_password_sql = foreign_sealed_sql("in-pw")}},
      {"LAN override not canonical", {.lan_sql = "'010.0.0.1'"}},
      {"reconnect 0", {.reconnect_seconds = 0}},
      {"redirect flag 2", {.redirect_target = 2}},
      {"authentication word", {.auth = "none"}},
      {"control character in the host", {.host = "peer\x01"}},
  };
  for (const auto& [name, row] : broken) {
    SCOPED_TRACE(name);
    // Without this delete the broken row of the previous round would stay and make the next load
    // fail on its own.
    db.exec("DELETE FROM linked_servers");
    // The readable neighbour shows that the load returns an error rather than the rows it could
    // read.
    insert({.host = "fine.example"});
    insert(row);
    auto configuration = repository.load_configuration();
    ASSERT_FALSE(configuration.has_value());
    EXPECT_EQ(error_text(configuration.error()), "stored linked-server settings are invalid");
  }
  db.exec("DELETE FROM linked_servers");
  // With no peers left, the missing settings row is the one thing that can fail. An absent row is
  // reported as invalid stored data and is not replaced by defaults.
  db.exec("DELETE FROM server_link_settings");
  EXPECT_EQ(repository.load_configuration().error().kind,
            LinkedServerStoreError::Kind::InvalidStored);
}

} // namespace
} // namespace kestrum
