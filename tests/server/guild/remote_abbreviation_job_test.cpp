// The background store of a connected peer's abbreviation: what reaches the peer's row,
// and the one line a failed store leaves.

#include <string>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "guild/guild_peer_admission.hpp"
#include "guild/guild_peer_store.hpp"
#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

TEST(RemoteAbbreviationJob, StoresTheAnnouncedAbbreviationOrWritesOneLine) {
  testing::AccountDatabase db;
  GuildPeerSettings peer;
  peer.hostname = "north.example";
  peer.port = 8888;
  std::string key(32, 'k');
  peer.key = SecretBytes::take(key);
  ASSERT_TRUE(insert_guild_peer(db.database(), peer));

  std::string lines;
  const ScopedDiagnosticSink sink([&](std::string_view line) { lines += line; });
  store_remote_abbreviation_job(db.database(), "North.example", "N");
  EXPECT_EQ((*list_guild_peers(db.database()))[0].remote_abbreviation, "N");
  EXPECT_EQ(lines, "");

  const testing::ScratchDir scratch;
  store_remote_abbreviation_job(
      Database::without_migration(scratch.file("missing") / "main.sqlite"), "north.example", "S");
  EXPECT_EQ(lines, "KESTRUM_GUILD_DEGRADED error_id=remote-abbreviation-store\n");
  EXPECT_EQ((*list_guild_peers(db.database()))[0].remote_abbreviation, "N");
}

} // namespace
} // namespace kestrum
