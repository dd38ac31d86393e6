#include "guild/guild_peer_entry.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) {
    text += piece;
  }
  return text;
}

TEST(GuildPeerEntry, ValidatesAndNormalises) {
  struct Case {
    const char* name;
    GuildPeerEntry entry;
    std::optional<std::optional<std::string>> connect_host; // outer none: invalid
  };
  const auto entry = [](auto change) {
    GuildPeerEntry e{.hostname = "peer_1.example", .port = 9000, .key = std::string(16, 'k')};
    change(e);
    return e;
  };
  using Host = std::optional<std::string>;
  const std::vector<Case> cases = {
      {"plain", entry([](GuildPeerEntry&) {}), Host{}},
      {"port 0", entry([](GuildPeerEntry& e) { e.port = 0; }), std::nullopt},
      {"port 1", entry([](GuildPeerEntry& e) { e.port = 1; }), Host{}},
      {"port 65535", entry([](GuildPeerEntry& e) { e.port = 65535; }), Host{}},
      {"key of 15", entry([](GuildPeerEntry& e) { e.key = std::string(15, 'k'); }), std::nullopt},
      {"key of 1024", entry([](GuildPeerEntry& e) { e.key = std::string(1024, 'k'); }), Host{}},
      {"key of 1025", entry([](GuildPeerEntry& e) { e.key = std::string(1025, 'k'); }), std::nullopt},
      {"no key", entry([](GuildPeerEntry& e) { e.key.reset(); }), Host{}},
      {"1000 three-byte characters",
       entry([](GuildPeerEntry& e) { e.comment = repeated("\xE3\x81\x82", 1000); }), Host{}},
      {"1001 three-byte characters",
       entry([](GuildPeerEntry& e) { e.comment = repeated("\xE3\x81\x82", 1001); }), std::nullopt},
      {"connect host of spaces", entry([](GuildPeerEntry& e) { e.connect_host = "   "; }), Host{}},
      {"connect host trimmed", entry([](GuildPeerEntry& e) { e.connect_host = " a.example\t"; }),
       Host{"a.example"}},
      {"connect host with inner space",
       entry([](GuildPeerEntry& e) { e.connect_host = "a example"; }), std::nullopt},
      {"connect host with inner tab",
       entry([](GuildPeerEntry& e) { e.connect_host = "a\texample"; }), std::nullopt},
      {"connect host with U+3000",
       entry([](GuildPeerEntry& e) { e.connect_host = "a\xE3\x80\x80" "b"; }), std::nullopt},
      {"connect host with a control character",
       entry([](GuildPeerEntry& e) { e.connect_host = "a\xC2\x90" "b"; }), std::nullopt},
      {"connect host of 253 bytes",
       entry([](GuildPeerEntry& e) { e.connect_host = " " + std::string(253, 'h') + " "; }),
       Host{std::string(253, 'h')}},
      {"connect host of 254 bytes",
       entry([](GuildPeerEntry& e) { e.connect_host = std::string(254, 'h'); }), std::nullopt},
      {"guild name with a space", entry([](GuildPeerEntry& e) { e.hostname = "a b"; }), std::nullopt},
      {"guild name of 63", entry([](GuildPeerEntry& e) { e.hostname = std::string(63, 'g'); }), Host{}},
      {"guild name of 64", entry([](GuildPeerEntry& e) { e.hostname = std::string(64, 'g'); }),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto validated = validate_guild_peer_entry(c.entry);
    if (!c.connect_host) {
      ASSERT_FALSE(validated.has_value());
      EXPECT_EQ(error_text(validated.error()), "guild peer settings are invalid");
    } else {
      ASSERT_TRUE(validated.has_value()) << error_debug(validated.error());
      EXPECT_EQ(*validated, *c.connect_host);
    }
  }
}

TEST(GuildPeerEntry, RefusesANameConfiguredAsLinkIgnoringCase) {
  testing::AccountDatabase db;
  db.exec("INSERT INTO linked_servers (hostname, port, enabled, password_ciphertext) "
          "VALUES ('Peer.Example', 8888, 1, x'00')");
  const auto refused = ensure_not_linked_server(db.connection(), "peer.EXAMPLE");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, GuildPeerStoreError::Kind::RegisteredAsLink);
  EXPECT_EQ(error_text(refused.error()), "the server is registered as a link");
  EXPECT_TRUE(ensure_not_linked_server(db.connection(), "other.example").has_value());

  db.exec("DROP TABLE linked_servers");
  const auto failed = ensure_not_linked_server(db.connection(), "peer.example");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, GuildPeerStoreError::Kind::Storage);
  EXPECT_EQ(error_text(failed.error()), "guild peer storage failed");
}

} // namespace
} // namespace kestrum
