// Creating, changing and importing configured peers.

#include "links/store/linked_server_writes.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "links/store/linked_server_repository.hpp"
#include "server/links/store/linked_server_fixture.hpp"

namespace kestrum {
namespace {

using StoreErrorKind = LinkedServerStoreError::Kind;

// Builds a definition that passes all create rules, so a test can alter one field and know that
// this field decides the outcome.
LinkedServerDefinition peer_definition(std::string host = "peer-a", std::uint16_t port = 8888) {
  LinkedServerDefinition definition;
  definition.hostname = std::move(host);
  definition.port = port;
  definition.password = "out-pw";
  definition.remote_password = "in-pw";
  return definition;
}

// Adds a way to look behind the seal, so the tests can check which password was stored and not
// merely that some blob is there.
class LinkedServerWritesTest : public ::testing::Test, public testing::LinkedServerDatabase {
protected:
  // The plaintext of a stored sealed column, or "<none>".
  std::string opened(const std::string& column, const std::string& host, int port = 8888) {
    Statement read = db.prepare("SELECT " + column + " FROM linked_servers WHERE hostname = '" +
                                host + "' AND port = " + std::to_string(port));
    EXPECT_TRUE(read.step_row());
    auto cipher = get_or_create_application_secret(db.database()).value();
    auto secret = open_sealed_secret(cipher, read.read_blob(0).value());
    // A blob that does not open gives a visible marker, so a failed comparison shows it as text.
    return secret ? std::string(secret->view()) : "<none>";
  }
};

TEST_F(LinkedServerWritesTest, ACreateStoresTheNormalisedRowWithSealedPasswords) {
  // Host and LAN address are given with spaces and capitals to show the stored form: " Peer-One "
  // becomes "peer-one", and " 2001:0DB8::0:1 " becomes "2001:db8::1".
  LinkedServerDefinition definition = peer_definition(" Peer-One ");
  definition.lan_override_ip = " 2001:0DB8::0:1 ";
  definition.network_build_19 = false;
  definition.tls_fingerprint = std::string(64, 'c');
  ASSERT_TRUE(repository.create_server(definition));
  // The columns are joined with bars into one text. In SQL a single NULL would make the whole text
  // NULL, so this also shows that none of them is NULL. The build column holds 18 because
  // network_build_19 is false, and the two adjacent bars enclose an empty comment.
  EXPECT_EQ(column("lan_override_ip || '|' || compression_mode || '|' || auth_mode || '|' || "
                   "network_build || '|' || comment || '|' || tls_fingerprint",
                   "peer-one"),
            "2001:db8::1|auto|password|18||" + std::string(64, 'c'));
  EXPECT_EQ(opened("password_ciphertext", "peer-one"), "out-pw");
  EXPECT_EQ(opened("remote_password_ciphertext", "peer-one"), "in-pw");

  // The host was given with other spelling the first time. The duplicate is found because names
  // are compared in their normalised form.
  auto again = repository.create_server(peer_definition("peer-one"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(error_text(again.error()), "linked server already exists");

  LinkedServerDefinition bare = peer_definition("peer-two");
  // An empty fingerprint means no pin and is stored as NULL, which COALESCE makes visible below.
  bare.tls_fingerprint = "";
  ASSERT_TRUE(repository.create_server(bare));
  EXPECT_EQ(column("COALESCE(tls_fingerprint, 'none')", "peer-two"), "none");
}

TEST_F(LinkedServerWritesTest, InvalidInputIsRefusedBeforeAnythingIsSealed) {
  using Change = std::function<void(LinkedServerDefinition&)>;
  // Each change breaks one field of a valid definition. The two length cases, 254 and 1025 bytes,
  // are oversized, while the others break a rule of form or range.
  const std::vector<std::pair<const char*, Change>> cases = {
      {"inner space", [](auto& d) { d.hostname = "peer a"; }},
      {"tab", [](auto& d) { d.hostname = "peer\ta"; }},
      {"double quote", [](auto& d) { d.hostname = "peer\"a"; }},
      {"254 bytes", [](auto& d) { d.hostname = std::string(254, 'h'); }},
      {"port 0", [](auto& d) { d.port = 0; }},
      {"empty password", [](auto& d) { d.password.clear(); }},
      {"1025-byte remote password", [](auto& d) { d.remote_password = std::string(1025, 'r'); }},
      {"host name as LAN override", [](auto& d) { d.lan_override_ip = "lan-host"; }},
      {"upper-case fingerprint", [](auto& d) { d.tls_fingerprint = std::string(64, 'C'); }},
      {"reconnect 0", [](auto& d) { d.options.reconnect_seconds = 0; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    // The definition is built anew in each round, so the changes do not add up.
    LinkedServerDefinition definition = peer_definition();
    change(definition);
    auto created = repository.create_server(definition);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().kind, StoreErrorKind::InvalidInput);
  }
  // The first seal creates the installation secret. An empty table therefore proves that all
  // fields, including those after the passwords, are checked before sealing begins.
  EXPECT_EQ(testing::number(db, "SELECT count(*) FROM application_secrets"), 0)
      << "nothing was sealed";
  LinkedServerDefinition longest = peer_definition();
  // 1024 bytes is the upper limit and still accepted; the remote password above failed with one
  // byte more.
  longest.password = std::string(1024, 'p');
  EXPECT_TRUE(repository.create_server(longest));
}

TEST_F(LinkedServerWritesTest, AnUpdateKeepsWhatItIsNotGiven) {
  LinkedServerDefinition definition = peer_definition();
  // These values differ from those the row would get by default or from the update, so that a kept
  // column can be told from one that was reset.
  definition.options.auth_mode = LinkAuthMode::Resolve;
  definition.options.redirect_target = false;
  definition.comment = "first";
  definition.tls_fingerprint = std::string(64, 'd');
  ASSERT_TRUE(repository.create_server(definition));

  // Passwords, authentication mode and redirect flag are left unset here, which must keep the
  // stored values.
  LinkedServerUpdate update;
  update.hostname = "PEER-A";
  update.port = 8888;
  update.enabled = false;
  update.compression_mode = LinkCompressionMode::Max;
  update.reconnect_seconds = 5;
  ASSERT_TRUE(repository.update_server(update));
  EXPECT_EQ(opened("password_ciphertext", "peer-a"), "out-pw");
  EXPECT_EQ(opened("remote_password_ciphertext", "peer-a"), "in-pw");
  // The expected text reads as disabled, resolve, no redirect, max, 5 seconds, then an empty
  // comment and no pin. Comment and pin are not kept: an update that leaves them out clears
  // "first" and the stored fingerprint. A caller who wants to keep them has to send them again.
  EXPECT_EQ(column("enabled || auth_mode || redirect_target || compression_mode || "
                   "reconnect_seconds || '|' || comment || '|' || COALESCE(tls_fingerprint, "
                   "'none')",
                   "peer-a"),
            "0resolve0max5||none");

  // The same update object is used again, so its earlier fields are written a second time. The
  // remote password is still unset and must survive the change of the other password.
  update.password = "new-out";
  update.auth_mode = LinkAuthMode::Password;
  update.redirect_target = true;
  ASSERT_TRUE(repository.update_server(update));
  EXPECT_EQ(opened("password_ciphertext", "peer-a"), "new-out");
  EXPECT_EQ(opened("remote_password_ciphertext", "peer-a"), "in-pw");
  EXPECT_EQ(column("auth_mode || redirect_target", "peer-a"), "password1");

  // No row has port 9999. An update does not create a row for it but reports that the server does
  // not exist.
  update.port = 9999;
  auto missing = repository.update_server(update);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(error_text(missing.error()), "linked server does not exist");
}

TEST_F(LinkedServerWritesTest, AnUpdateIsHeldToTheRulesOfACreate) {
  ASSERT_TRUE(repository.create_server(peer_definition()));
  using Change = std::function<void(LinkedServerUpdate&)>;
  // An empty password that is given is not the same as one that is left out: the first is refused,
  // the second keeps the stored password.
  const std::vector<std::pair<const char*, Change>> cases = {
      {"inner space", [](auto& u) { u.hostname = "peer a"; }},
      {"port 0", [](auto& u) { u.port = 0; }},
      {"empty password given", [](auto& u) { u.password = ""; }},
      {"1025-byte remote password", [](auto& u) { u.remote_password = std::string(1025, 'r'); }},
      {"host name as LAN override", [](auto& u) { u.lan_override_ip = "lan-host"; }},
      {"upper-case fingerprint", [](auto& u) { u.tls_fingerprint = std::string(64, 'C'); }},
      {"reconnect 0", [](auto& u) { u.reconnect_seconds = 0; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    LinkedServerUpdate update;
    update.hostname = "peer-a";
    update.port = 8888;
    // A valid change travels along with the bad field. If the update were written in part, the row
    // would end up disabled.
    update.enabled = false;
    change(update);
    auto updated = repository.update_server(update);
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error().kind, StoreErrorKind::InvalidInput);
  }
  // Joining an empty string turns the integer into text. The row must still be enabled, as it was
  // created.
  EXPECT_EQ(column("enabled || ''", "peer-a"), "1") << "nothing was written";
}

TEST_F(LinkedServerWritesTest, AGuildPeerCannotBeAddedButAnExistingRowCanChange) {
  // The peer is created before the guild row exists, because afterwards the host would be refused.
  ASSERT_TRUE(repository.create_server(peer_definition("guild.example")));
  // The guild row has another letter case and port 9000, while the attempts below use port 7777.
  // They are still refused, so the host alone decides, without regard to case.
  db.exec("INSERT INTO guild_peers (hostname, port, enabled, key_ciphertext) VALUES "
          "('Guild.Example', 9000, 1, X'00')");
  auto created = repository.create_server(peer_definition("GUILD.example", 7777));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(error_text(created.error()), "the server is registered as a guild peer");

  {
    // The import works on the caller's connection with a cipher the caller supplies. The block
    // destroys the transaction object before the update below runs on the same database.
    auto cipher = get_or_create_application_secret(db.database()).value();
    auto transaction = Transaction::immediate(db.connection()).value();
    const std::vector<LinkedServerDefinition> imported = {peer_definition("guild.example", 7777)};
    EXPECT_EQ(import_linked_servers(db.connection(), cipher, imported).error().kind,
              StoreErrorKind::RegisteredAsGuild);
  }

  LinkedServerUpdate update;
  update.hostname = "guild.example";
  update.port = 8888;
  // The guild rule applies to adding a peer. An existing row of the same host can still be
  // updated, or it could no longer be disabled, for example.
  EXPECT_TRUE(repository.update_server(update));
}

TEST_F(LinkedServerWritesTest, AnImportReplacesRowsAndNamesThem) {
  LinkedServerDefinition existing = peer_definition("peer-a");
  // Stored with a pin of its own, so that the import below can be seen to leave it alone.
  existing.tls_fingerprint = std::string(64, 'a');
  ASSERT_TRUE(repository.create_server(existing));

  LinkedServerDefinition replacing = peer_definition(" Peer-A ");
  replacing.password = "imported-out";
  replacing.comment = "imported";
  replacing.tls_fingerprint = std::string(64, 'b'); // an import never writes the pin
  const std::vector<LinkedServerDefinition> imported = {replacing, peer_definition("peer-b")};
  // This is the secret of the same database that opened() uses, so the imported passwords can be
  // read back.
  auto cipher = get_or_create_application_secret(db.database()).value();
  auto replaced = import_linked_servers(db.connection(), cipher, imported);
  ASSERT_TRUE(replaced.has_value()) << error_debug(replaced.error());
  // Only replaced rows are named, in normalised form: " Peer-A " comes back as peer-a:8888, while
  // peer-b is new and is not in the list.
  EXPECT_EQ(*replaced, std::vector<std::string>{"peer-a:8888"});
  EXPECT_EQ(opened("password_ciphertext", "peer-a"), "imported-out");
  // The comment is taken from the import, but the pin is still the one of the existing row.
  EXPECT_EQ(column("comment || '|' || tls_fingerprint", "peer-a"),
            "imported|" + std::string(64, 'a'));
  // The new peer was inserted by the same call, so one import can both replace and add rows.
  EXPECT_EQ(testing::number(db, "SELECT count(*) FROM linked_servers WHERE hostname = 'peer-b'"),
            1);
}

} // namespace
} // namespace kestrum
