// The link passwords, the peer directory and the address look-up of the link store.

#include "links/store/linked_server_repository.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/links/store/linked_server_fixture.hpp"

namespace kestrum {
namespace {

using testing::StoredLinkedServer;

// Tests share no rows and no installation secret, as each one has its own scratch database. The
// test that counts stored secrets depends on this.
class LinkedServerRepositoryTest : public ::testing::Test, public testing::LinkedServerDatabase {};

// Copies the opened secret into a plain string for comparison. A missing secret stays nullopt, so
// it cannot be confused with an empty password.
std::optional<std::string> opened(const std::optional<SecretBytes>& secret) {
  if (!secret) {
    return std::nullopt;
  }
  return std::string(secret->view());
}

TEST_F(LinkedServerRepositoryTest, PasswordsOpenOnlyFromAnAuthenticSealOfThisInstallation) {
  struct PasswordCase {
    const char* name;
    std::string password_sql;
    std::string remote_sql;
    std::optional<std::string> password;
    std::optional<std::string> remote;
  };
  // The two columns are opened independently: in the 11-byte case the password is unreadable, but
  // the remote password of the same row still opens. A blob sealed under another secret gives no
  // password rather than wrong text.
  const std::vector<PasswordCase> cases = {
      {"both stored", sealed_sql("out-pw"), sealed_sql("in-pw"), "out-pw", "in-pw"},
      {"the empty remote default reads as none", sealed_sql("out-pw"), "X''", "out-pw",
       std::nullopt},
      {"11 bytes", "X'0102030405060708090A0B'", sealed_sql("in-pw"), std::nullopt, "in-pw"},
      {"another installation's secret", foreign_sealed_sql("out-pw"), foreign_sealed_sql("in-pw"),
       std::nullopt, std::nullopt},
  };
  for (const PasswordCase& c : cases) {
    SCOPED_TRACE(c.name);
    db.exec("DELETE FROM linked_servers");
    insert({.host = "peer-a", .password_sql = c.password_sql, .remote_password_sql = c.remote_sql});
    // The look-up ignores letter case in the host, although the row is stored as "peer-a".
    EXPECT_EQ(opened(repository.password("PEER-A", 8888)), c.password);
    EXPECT_EQ(opened(repository.remote_password("peer-a", 8888)), c.remote);
  }
  EXPECT_EQ(opened(repository.password("peer-a", 9999)), std::nullopt);
  EXPECT_EQ(opened(repository.password("peer-b", 8888)), std::nullopt);
}

TEST_F(LinkedServerRepositoryTest, APasswordLookUpWithoutARowLeavesTheSecretAlone) {
  // No row is inserted beforehand on purpose, because the fixture's insert seals a default
  // password and would create the secret itself.
  EXPECT_EQ(opened(repository.password("peer-a", 8888)), std::nullopt);
  // The row must be looked up before the secret is fetched: fetching creates a missing secret, so
  // the other order would leave one behind after a mere read.
  EXPECT_EQ(testing::number(db, "SELECT count(*) FROM application_secrets"), 0);
}

TEST_F(LinkedServerRepositoryTest, FindPeerTakesOnlyTheRowAskedForWithItsPin) {
  const std::string pin(64, 'e');
  insert({.host = "hub.example", .port = 8888, .pin_sql = "'" + pin + "'"});
  // A second row on the same host, without a pin, shows that the pin belongs to host and port
  // together and not to the host.
  insert({.host = "hub.example", .port = 9999, .auth = "resolve"});
  struct PeerCase {
    std::string host;
    std::uint16_t port;
    bool found;
    std::optional<std::string> pin;
  };
  // Letter case is folded, but nothing else is forgiven: a leading space finds nothing here, while
  // the address look-up trims it. Port 0 is no wildcard, and "hub" does not match as a prefix of
  // hub.example.
  const std::vector<PeerCase> cases = {
      {"HUB.example", 8888, true, pin},
      {"hub.example", 9999, true, std::nullopt},
      {"hub.example", 7777, false, std::nullopt},
      {"hub.example", 0, false, std::nullopt},
      {" hub.example", 8888, false, std::nullopt},
      {"hub", 8888, false, std::nullopt},
  };
  for (const PeerCase& c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    const std::optional<LinkPeerEntry> peer = repository.find_peer(c.host, c.port);
    ASSERT_EQ(peer.has_value(), c.found);
    if (peer) {
      // The entry carries the host as stored, not as the caller spelled it.
      EXPECT_EQ(peer->server.host, "hub.example");
      EXPECT_EQ(peer->server.port, c.port);
      EXPECT_EQ(peer->tls_fingerprint, c.pin);
    }
  }
  const std::optional<LinkPeerEntry> resolve = repository.find_peer("hub.example", 9999);
  ASSERT_TRUE(resolve.has_value());
  EXPECT_EQ(resolve->server.options.auth_mode, LinkAuthMode::Resolve);
  EXPECT_EQ(resolve->server.address, "hub.example:9999");

  // A row the look-up cannot read is no peer.
  db.exec("UPDATE linked_servers SET compression_mode = 'MAX' WHERE port = 8888");
  // The result type has no room for an error, so a damaged row looks like an unknown peer to the
  // caller. Here "MAX" breaks the rule for the compression word, which must be lower case.
  EXPECT_EQ(repository.find_peer("hub.example", 8888), std::nullopt);
}

TEST_F(LinkedServerRepositoryTest, AddressTextsNameAHostAndMaybeAPort) {
  // The higher port is inserted first, so the bare host "hub" finding 8888 shows that the lowest
  // port wins and not the oldest row.
  insert({.host = "hub", .port = 9000, .lan_sql = "' '"});
  insert({.host = "hub", .port = 8888, .lan_sql = "'10.0.0.5'"});
  struct AddressCase {
    std::string address;
    // Having no port here means that no row is expected to be found.
    std::optional<std::uint16_t> port;
    std::optional<std::string> lan = std::nullopt;
  };
  // A valid port must match exactly: "hub:7777" finds nothing and does not fall back to another
  // port of the host. Spaces around the address and a plus sign before the port are accepted, so "
  // hub:+9000 " gives port 9000.
  const std::vector<AddressCase> cases = {
      {"hub:8888", 8888, "10.0.0.5"},
      {" hub:+9000 ", 9000, std::nullopt}, // a blank override reads as none
      {"hub", 8888, "10.0.0.5"},           // any port: the lowest wins
      {"HUB", 8888, "10.0.0.5"},
      {"hub:7777", std::nullopt},
      {"hub:0", std::nullopt},     // a host named "hub:0", with any port
      {"hub:99999", std::nullopt}, // the same
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.address);
    auto found = repository.find_by_address(c.address);
    ASSERT_TRUE(found.has_value()) << error_debug(found.error());
    // There are two layers: the outer result reports a storage error, the inner optional reports
    // whether a row matched. Finding no row is a success.
    ASSERT_EQ(found->has_value(), c.port.has_value());
    if (*found) {
      EXPECT_EQ((*found)->port, *c.port);
      EXPECT_EQ((*found)->lan_override_ip, c.lan);
    }
  }
}

TEST_F(LinkedServerRepositoryTest, AnAddressLookUpRefusesARowThatBreaksARule) {
  // Each row departs from the valid default in one column. Unlike find_peer, this look-up reports
  // such a row as an error and does not hide it as a missing peer.
  const std::vector<StoredLinkedServer> broken = {
      {.compression = "MAX"},   {.lan_sql = "'lan-host'"}, {.auto_reconnect = 2},
      {.reconnect_seconds = 0}, {.auth = "Password"},
  };
  for (const StoredLinkedServer& row : broken) {
    db.exec("DELETE FROM linked_servers");
    insert(row);
    auto found = repository.find_by_address("peer-a:8888");
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(error_text(found.error()), "stored linked-server settings are invalid");
  }
}

TEST_F(LinkedServerRepositoryTest, AnAliasReachesEveryPortOfItsHostUnlessItBreaksTheRule) {
  insert({.host = "hub", .port = 8888});
  insert({.host = "hub", .port = 9000});
  insert({.host = "leaf", .port = 8888});
  // The host is trimmed and folded to lower case before matching, while the alias keeps its
  // capital letter.
  repository.write_alias(" HUB ", "Central");
  EXPECT_EQ(column("alias", "hub", 8888), "Central");
  EXPECT_EQ(column("alias", "hub", 9000), "Central");
  EXPECT_EQ(column("alias", "leaf"), "");

  // Refused silently, leaving the stored alias alone.
  for (const std::string& alias : {std::string(254, 'a'), std::string("two\nlines"),
                                   std::string("car\rriage"), std::string("nul\0", 4)}) {
    // The alias must have at most 253 bytes and no line feed, carriage return or NUL. The last
    // text is built with an explicit length, since otherwise it would end before its NUL byte.
    repository.write_alias("hub", alias);
  }
  repository.write_alias("bad host", "Other");
  EXPECT_EQ(column("alias", "hub", 8888), "Central");
  // This is the longest alias allowed, one byte shorter than the one refused above.
  repository.write_alias("hub", std::string(253, 'b'));
  EXPECT_EQ(column("alias", "hub", 9000), std::string(253, 'b'));
}

TEST_F(LinkedServerRepositoryTest, DeletingTakesExactlyTheRowOfHostAndPort) {
  insert({.host = "hub", .port = 8888});
  insert({.host = "hub", .port = 9000});
  using Kind = LinkedServerStoreError::Kind;
  // Turns the result into an optional kind, where nullopt stands for success, so each call can be
  // checked with one comparison.
  const auto kind_of = [](const std::expected<void, LinkedServerStoreError>& result) {
    return result ? std::optional<Kind>() : std::optional(result.error().kind);
  };
  // Port 0 and an empty host are refused as bad input. A well-formed address without a row gives
  // the separate "does not exist" error.
  EXPECT_EQ(kind_of(repository.delete_server("hub", 0)), Kind::InvalidInput);
  EXPECT_EQ(kind_of(repository.delete_server("", 8888)), Kind::InvalidInput);
  EXPECT_EQ(error_text(repository.delete_server("hub", 7777).error()),
            "linked server does not exist");
  EXPECT_EQ(kind_of(repository.delete_server("HUB", 9000)), std::nullopt);
  // Lists the ports that are left, which shows that the other row of the same host survived.
  EXPECT_EQ(testing::text(db, "SELECT group_concat(port) FROM linked_servers"), "8888");
  // Deleting the same row again is an error, so a caller that repeats a delete must expect
  // NotFound.
  EXPECT_EQ(kind_of(repository.delete_server("hub", 9000)), Kind::NotFound);
}

TEST_F(LinkedServerRepositoryTest, ThePeerListIsTheEnabledLoadOrNothing) {
  insert({.host = "peer-b"});
  insert({.host = "peer-a"});
  insert({.host = "peer-c", .enabled = 0});
  std::vector<std::string> hosts;
  // The list has no error channel. An empty list can mean that there are no enabled peers or that
  // the load failed.
  for (const LinkedServerEntry& entry : repository.list_peers()) {
    hosts.push_back(entry.host);
  }
  EXPECT_EQ(hosts, (std::vector<std::string>{"peer-a", "peer-b"}));

  // One enabled row with an unknown compression word empties the list, although peer-a and peer-b
  // are still readable.
  insert({.host = "peer-d", .compression = "fast"});
  EXPECT_TRUE(repository.list_peers().empty());
}

} // namespace
} // namespace kestrum
