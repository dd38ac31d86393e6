/*
 * Checks the validation of guild peer settings and the lookup that refuses a name already held by
 * a classic link. A successful validation yields the connect host in its trimmed form, or none, so
 * each table row states that result or a refusal. Every row starts from the same valid settings
 * and changes at most one field, which ties the outcome to that field. The second test runs
 * against a database and tells a name conflict from a failed query by error kind and text.
 */
#include "guild/guild_peer_settings.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"
#include "server/support/repeated_text.hpp"

namespace kestrum {
namespace {

// The size is counted in bytes and is what the key cases vary; the content is filler.
SecretBytes settings_key(std::size_t size) {
  std::string bytes(size, 'k');
  return SecretBytes::take(bytes);
}

TEST(GuildPeerSettings, ValidatesAndNormalises) {
  struct Case {
    const char* name;
    void (*change)(GuildPeerSettings&);
    // An inner none means valid settings without a connect host.
    std::optional<std::optional<std::string>> connect_host; // outer none: invalid
  };
  // Builds new settings on every call, so a change made for one case cannot leak into the next.
  const auto entry = [](auto change) {
    GuildPeerSettings e{.hostname = "peer_1.example", .port = 9000, .key = settings_key(16)};
    change(e);
    return e;
  };
  using Host = std::optional<std::string>;
  // The rows sit on both sides of each limit: keys of 16 to 1024 bytes, guild names up to 63,
  // connect hosts up to 253. The comment limit counts characters, so 1000 three-byte characters
  // pass at 3000 bytes. The connect host is measured after trimming: 253 letters between two
  // spaces are 255 bytes and still pass.
  const std::vector<Case> cases = {
      {"plain", [](GuildPeerSettings&) {}, Host{}},
      {"port 0", [](GuildPeerSettings& e) { e.port = 0; }, std::nullopt},
      {"port 1", [](GuildPeerSettings& e) { e.port = 1; }, Host{}},
      {"port 65535", [](GuildPeerSettings& e) { e.port = 65535; }, Host{}},
      {"key of 15", [](GuildPeerSettings& e) { e.key = settings_key(15); }, std::nullopt},
      {"key of 1024", [](GuildPeerSettings& e) { e.key = settings_key(1024); }, Host{}},
      {"key of 1025", [](GuildPeerSettings& e) { e.key = settings_key(1025); }, std::nullopt},
      {"no key", [](GuildPeerSettings& e) { e.key.reset(); }, Host{}},
      {"1000 three-byte characters",
       [](GuildPeerSettings& e) { e.comment = testing::repeated_text("\xE3\x81\x82", 1000); }, Host{}},
      {"1001 three-byte characters",
       [](GuildPeerSettings& e) { e.comment = testing::repeated_text("\xE3\x81\x82", 1001); }, std::nullopt},
      {"connect host of spaces", [](GuildPeerSettings& e) { e.connect_host = "   "; }, Host{}},
      {"connect host trimmed", [](GuildPeerSettings& e) { e.connect_host = " a.example\t"; },
       Host{"a.example"}},
      {"connect host with inner space",
       [](GuildPeerSettings& e) { e.connect_host = "a example"; }, std::nullopt},
      {"connect host with inner tab",
       [](GuildPeerSettings& e) { e.connect_host = "a\texample"; }, std::nullopt},
      {"connect host with U+3000",
       [](GuildPeerSettings& e) { e.connect_host = "a\xE3\x80\x80" "b"; }, std::nullopt},
      {"connect host with a control character",
       [](GuildPeerSettings& e) { e.connect_host = "a\xC2\x90" "b"; }, std::nullopt},
      {"connect host of 253 bytes",
       [](GuildPeerSettings& e) { e.connect_host = " " + std::string(253, 'h') + " "; },
       Host{std::string(253, 'h')}},
      {"connect host of 254 bytes",
       [](GuildPeerSettings& e) { e.connect_host = std::string(254, 'h'); }, std::nullopt},
      {"guild name with a space", [](GuildPeerSettings& e) { e.hostname = "a b"; }, std::nullopt},
      {"guild name of 63", [](GuildPeerSettings& e) { e.hostname = std::string(63, 'g'); }, Host{}},
      {"guild name of 64", [](GuildPeerSettings& e) { e.hostname = std::string(64, 'g'); },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GuildPeerSettings settings = entry(c.change);
    const auto validated = validate_guild_peer_settings(settings);
    if (!c.connect_host) {
      ASSERT_FALSE(validated.has_value());
      // The same text is expected for every invalid field; it does not say which one failed.
      EXPECT_EQ(error_text(validated.error()), "guild peer settings are invalid");
    } else {
      ASSERT_TRUE(validated.has_value()) << error_debug(validated.error());
      // Compares optionals, so a blank host must come back as none and not as an empty string.
      EXPECT_EQ(*validated, *c.connect_host);
    }
  }
}

TEST(GuildPeerSettings, RefusesANameConfiguredAsLinkIgnoringCase) {
  testing::AccountDatabase db;
  // The stored name and both spellings asked for differ in case, and the lookup takes no port, so
  // the name alone decides.
  db.exec("INSERT INTO linked_servers (hostname, port, enabled, password_ciphertext) "
          "VALUES ('Peer.Example', 8888, 1, x'00')");
  const auto refused = ensure_not_registered_as_link(db.connection(), "peer.EXAMPLE");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, GuildPeerStoreError::Kind::RegisteredAsLink);
  EXPECT_EQ(error_text(refused.error()), "the server is registered as a link");
  EXPECT_TRUE(ensure_not_registered_as_link(db.connection(), "other.example").has_value());

  // With the table gone the query itself fails. That must surface as a storage error and not pass
  // for an unregistered name.
  db.exec("DROP TABLE linked_servers");
  const auto failed = ensure_not_registered_as_link(db.connection(), "peer.example");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, GuildPeerStoreError::Kind::Storage);
  EXPECT_EQ(error_text(failed.error()), "guild peer storage failed");
}

} // namespace
} // namespace kestrum
