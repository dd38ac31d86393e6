// The guild peer store on a migrated main database: sealed keys, the case-insensitive
// key, the classic-link rule, and the load rules that refuse a broken row.

#include "guild/guild_peer_store.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/sealing/app_secret.hpp"
#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

// The default of 32 bytes lies inside the accepted key range. Different fill characters let a test
// tell which peer's key it got back.
SecretBytes store_key(char fill, std::size_t size = 32) {
  std::string bytes(size, fill);
  return SecretBytes::take(bytes);
}

// Sets just what an insert needs and leaves the other fields at their defaults, among them
// enabled, which the listing below shows as true.
GuildPeerSettings store_settings(std::string hostname, char key_fill = 'k') {
  GuildPeerSettings settings;
  settings.hostname = std::move(hostname);
  settings.port = 8888;
  settings.key = store_key(key_fill);
  return settings;
}

using GuildStoreKind = GuildPeerStoreError::Kind;

// GoogleTest constructs the fixture anew for each test, so every test starts with its own
// database.
struct GuildPeerStoreTest : ::testing::Test {
  testing::AccountDatabase db;

  // Reads the sealed key straight from the table, past the store, so tests can compare the stored
  // bytes. The name must belong to a stored row. The query does no case folding itself, yet finds
  // "North.Example" by "north.example", so the match ignores case in the database.
  std::string ciphertext_of(std::string_view hostname) {
    auto statement = *db.connection().prepare("SELECT key_ciphertext FROM guild_peers WHERE hostname = ?1");
    EXPECT_TRUE(statement.bind_all(hostname));
    EXPECT_TRUE(*statement.step());
    return *statement.read_blob(0);
  }
};

TEST_F(GuildPeerStoreTest, StoresSealedKeysAndLoadsThemOpened) {
  GuildPeerSettings north = store_settings("North.Example", 'n');
  north.connect_host = "  10.0.0.1 ";
  north.comment = "the north hub";
  north.auto_reconnect = false;
  ASSERT_TRUE(insert_guild_peer(db.database(), north));
  ASSERT_TRUE(insert_guild_peer(db.database(), store_settings("east.example", 'e')));

  // The key is stored only sealed: nonce, ciphertext, tag.
  const std::string sealed = ciphertext_of("north.example");
  // Sealing keeps the key's length and adds a fixed overhead, so 32 key bytes give 32 +
  // kSealOverheadBytes.
  EXPECT_EQ(sealed.size(), 32 + kSealOverheadBytes);
  // The plain key must not appear anywhere inside the stored value.
  EXPECT_EQ(sealed.find(std::string(32, 'n')), std::string::npos);

  const auto listed = list_guild_peers(db.database());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // North was inserted first but east is listed first: the order follows the name, and the indexes
  // used below rely on that.
  EXPECT_EQ((*listed)[0].hostname, "east.example");
  // The connect host was given with spaces around it and is stored trimmed. The spelling of the
  // hostname is kept as given.
  EXPECT_EQ((*listed)[1], (GuildPeerSummary{"North.Example", 8888, "10.0.0.1", true, false, "", "the north hub"}));

  const auto loaded = load_guild_peers(db.database());
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  const StoredGuildPeer& stored = (*loaded)[1];
  EXPECT_EQ(stored.hostname, "North.Example");
  // Loading opens the sealed key again, which the listing does not offer: its summary carries no
  // key.
  EXPECT_EQ(stored.key.view(), std::string(32, 'n'));
  EXPECT_EQ(stored.connect_host, "10.0.0.1");
  EXPECT_FALSE(stored.auto_reconnect);
}

TEST_F(GuildPeerStoreTest, InsertRefusals) {
  ASSERT_TRUE(insert_guild_peer(db.database(), store_settings("north.example")));
  db.exec("INSERT INTO linked_servers (hostname, port, enabled, password_ciphertext) "
          "VALUES ('Link.Example', 7777, 1, x'00')");
  GuildPeerSettings without_key = store_settings("south.example");
  // A key is optional to the settings validation but required for an insert, since there is no
  // earlier one to keep.
  without_key.key.reset();
  GuildPeerSettings inner_space = store_settings("south.example");
  inner_space.connect_host = "a b";
  struct Case {
    const char* name;
    // Points at the settings declared in this test, which outlive the table.
    const GuildPeerSettings* settings;
    GuildStoreKind kind;
  };
  const GuildPeerSettings other_case = store_settings("NORTH.example");
  // Its port is 8888 while the link row has 7777, so the refusal rests on the name.
  const GuildPeerSettings linked = store_settings("link.EXAMPLE");
  const std::vector<Case> cases = {
      {"same name in other case", &other_case, GuildStoreKind::AlreadyExists},
      {"a classic link (any port, any case)", &linked, GuildStoreKind::RegisteredAsLink},
      {"no key", &without_key, GuildStoreKind::InvalidSettings},
      {"space inside the connect host", &inner_space, GuildStoreKind::InvalidSettings},
  };
  for (const Case& c : cases) {
    const auto inserted = insert_guild_peer(db.database(), *c.settings);
    ASSERT_FALSE(inserted) << c.name;
    EXPECT_EQ(inserted.error().kind, c.kind) << c.name;
  }
  // Just the first peer is there: none of the refused inserts left a row behind.
  const auto listed = list_guild_peers(db.database());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(error_text(GuildPeerStoreError{GuildStoreKind::AlreadyExists, {}}),
            "guild peer already exists");
}

TEST_F(GuildPeerStoreTest, UpdateDeleteAndAbbreviation) {
  ASSERT_TRUE(insert_guild_peer(db.database(), store_settings("north.example", 'a')));
  const std::string first = ciphertext_of("north.example");

  // Without a key the stored ciphertext stays; the same key again seals anew.
  GuildPeerSettings keyless = store_settings("NORTH.EXAMPLE");
  // An update without a key means "keep the stored one", which is how the other fields can be
  // changed without knowing the key.
  keyless.key.reset();
  keyless.port = 9999;
  keyless.connect_host = "   ";
  ASSERT_TRUE(update_guild_peer(db.database(), keyless));
  EXPECT_EQ(ciphertext_of("north.example"), first);
  ASSERT_TRUE(update_guild_peer(db.database(), store_settings("north.example", 'a')));
  // Sealing the same key again gives different bytes, so equal ciphertexts cannot be used to tell
  // whether a key changed. The load below shows that it still opens to the same 32 bytes.
  EXPECT_NE(ciphertext_of("north.example"), first);
  EXPECT_EQ((*load_guild_peers(db.database()))[0].key.view(), std::string(32, 'a'));

  // An update never creates a peer; an unknown name is an error.
  EXPECT_EQ(update_guild_peer(db.database(), store_settings("none.example")).error().kind,
            GuildStoreKind::NotFound);

  struct Case {
    std::string given, stored;
  };
  // An unusable abbreviation is stored as empty and still counts as success. It also replaces what
  // was there: "(N)" comes right after "N" and leaves nothing of it.
  const std::vector<Case> cases = {
      {"N", "N"}, {"(N)", ""}, {std::string(17, 'x'), ""}, {"-", ""}, {"Nord", "Nord"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(record_peer_abbreviation(db.database(), "North.example", c.given));
    EXPECT_EQ((*list_guild_peers(db.database()))[0].remote_abbreviation, c.stored) << c.given;
  }
  // Unlike update and delete, recording an abbreviation for an unknown peer is not an error.
  EXPECT_TRUE(record_peer_abbreviation(db.database(), "none.example", "N"));

  EXPECT_EQ(delete_guild_peer(db.database(), "none.example").error().kind,
            GuildStoreKind::NotFound);
  ASSERT_TRUE(delete_guild_peer(db.database(), "NORTH.EXAMPLE"));
  EXPECT_TRUE(list_guild_peers(db.database())->empty());
}

// The east row stays intact throughout, yet neither a list nor a load returns it while the north
// row is broken.
TEST_F(GuildPeerStoreTest, ABrokenRowFailsTheWholeList) {
  ASSERT_TRUE(insert_guild_peer(db.database(), store_settings("east.example")));
  ASSERT_TRUE(insert_guild_peer(db.database(), store_settings("north.example")));
  struct Case {
    const char* name;
    std::string sql;
    GuildStoreKind list, load;
  };
  const std::vector<Case> cases = {
      {"port 0", "UPDATE guild_peers SET port = 0 WHERE hostname = 'north.example'",
       GuildStoreKind::InvalidStoredPeer, GuildStoreKind::InvalidStoredPeer},
      {"enabled 2", "UPDATE guild_peers SET enabled = 2 WHERE hostname = 'north.example'",
       GuildStoreKind::InvalidStoredPeer, GuildStoreKind::InvalidStoredPeer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept so that the row can be put back as it was after the case has run.
    const std::string saved = ciphertext_of("north.example");
    db.exec(c.sql);
    const auto loaded = load_guild_peers(db.database());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, c.load);
    EXPECT_EQ(list_guild_peers(db.database()).error().kind, c.list);
    db.exec("UPDATE guild_peers SET port = 8888, enabled = 1, key_ciphertext = " + testing::blob_literal(saved) +
            " WHERE hostname = 'north.example'");
    // Confirms that the row is whole again, so the next case fails for its own reason and not for
    // a leftover of this one.
    ASSERT_TRUE(load_guild_peers(db.database()));
  }

  // One flipped ciphertext byte: the tag no longer verifies, the whole load fails.
  std::string flipped = ciphertext_of("north.example");
  // Inverts a single bit and keeps the length, so the value has the right size and fails on its
  // contents.
  flipped[20] = static_cast<char>(flipped[20] ^ 1);
  db.exec("UPDATE guild_peers SET key_ciphertext = " + testing::blob_literal(flipped) +
          " WHERE hostname = 'north.example'");
  const auto loaded = load_guild_peers(db.database());
  ASSERT_FALSE(loaded);
  // A key that does not open counts as a storage failure, not as an invalid peer.
  EXPECT_EQ(loaded.error().kind, GuildStoreKind::Storage);
}

TEST_F(GuildPeerStoreTest, KeysOpenOnlyUnderTheirInstallationSecret) {
  ASSERT_TRUE(insert_guild_peer(db.database(), store_settings("north.example")));
  // A key sealed shorter than 16 bytes (written past the store's checks).
  const auto cipher = get_or_create_application_secret(db.database());
  ASSERT_TRUE(cipher);
  // Sealed with the installation's own secret, so it opens correctly. What fails afterwards is the
  // length rule: 15 bytes against a minimum of 16.
  const std::string short_key = *seal_secret(*cipher, std::string(15, 's'));
  db.exec("INSERT INTO guild_peers (hostname, port, enabled, key_ciphertext) VALUES ('short.example', 1, 1, " +
          testing::blob_literal(short_key) + ")");
  EXPECT_EQ(load_guild_peers(db.database()).error().kind, GuildStoreKind::InvalidStoredPeer);
  // Removes the short key, so that the next failure can come only from the missing secret.
  db.exec("DELETE FROM guild_peers WHERE hostname = 'short.example'");

  // Another installation's secret: no stored key opens.
  db.exec("DELETE FROM application_secrets");
  const auto loaded = load_guild_peers(db.database());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, GuildStoreKind::Storage);
  EXPECT_EQ(error_text(loaded.error()), "guild peer storage failed");
}

TEST_F(GuildPeerStoreTest, LinkRegistrationLookup) {
  db.exec("INSERT INTO linked_servers (hostname, port, enabled, password_ciphertext) "
          "VALUES ('Link.Example', 7777, 1, x'00')");
  EXPECT_TRUE(*is_registered_as_link(db.database(), "LINK.example"));
  EXPECT_FALSE(*is_registered_as_link(db.database(), "other.example"));
  // Here a lookup that cannot run answers true, although the same name was false a moment ago:
  // when in doubt the name counts as taken. ensure_not_registered_as_link reports the same failure
  // as a storage error instead.
  db.exec("DROP TABLE linked_servers");
  EXPECT_TRUE(*is_registered_as_link(db.database(), "other.example"));
}

} // namespace
} // namespace kestrum
