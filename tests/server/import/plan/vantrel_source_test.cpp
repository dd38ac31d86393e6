/*
 * Loads a whole installation folder from disk and checks what comes out or which failure is
 * reported first. The fixture writes the users, config and servers files, which the loader
 * requires; bans and motd are optional, and tests add them as needed. Loading yields parsed users,
 * settings and bans together with a fingerprint per file. Tests rewrite or delete files between
 * loads, so the order of steps inside a test matters.
 */
#include "import/plan/vantrel_source.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/persistence/scratch_dir.hpp"
#include "../vantrel_ini_fixture.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// A fixed time is passed in, so loading does not depend on the clock of the machine running the
// tests.
constexpr std::int64_t kSourceNow = 1'750'000'000;

using vantrel_fixture::crlf_lines;

class VantrelSourceTest : public ::testing::Test {
protected:
  testing::ScratchDir scratch;
  fs::path root = scratch.path() / "install";

  void SetUp() override {
    fs::create_directory(root);
    write("users", crlf_lines({"# version 3",
                               "alice abcdefghijklmnop 1 10 20 192.0.2.1 1700000000 7 -50 x y z",
                               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx "
                               "abcdefghijklmnop 1 10 20 192.0.2.1 1700000000 7 -50 x y z"}));
    write("config", vantrel_fixture::ini_text({{"Server", "ReportHost", "Nap.Example"}}));
    write("servers",
          crlf_lines({"# Version 2", "peer.example 8888 mine theirs 1 2 5 \"a peer\" 192.0.2.7"}));
  }
  void write(const std::string& name, std::string_view bytes) {
    std::ofstream out(root / name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  [[nodiscard]] std::expected<VantrelSource, VantrelImportError> load() const {
    return load_vantrel_source(root.string(), kSourceNow);
  }
};

TEST_F(VantrelSourceTest, LoadsAnInstallationWithoutBansAndMotd) {
  const auto source = load();
  ASSERT_TRUE(source.has_value()) << error_text(source.error());
  ASSERT_EQ(source->users.size(), 1u);
  EXPECT_EQ(source->users[0].name, "alice");
  EXPECT_EQ(source->rejected_name_lines, (std::vector<std::uint64_t>{3}));
  EXPECT_TRUE(source->bans.bans.empty());
  // An absent optional file has no fingerprint at all, which keeps it apart from a file that
  // exists but is empty.
  EXPECT_EQ(source->fingerprints.bans, std::nullopt);
  EXPECT_EQ(source->fingerprints.motd, std::nullopt);
  EXPECT_EQ(source->fingerprints.users.size(), 64u);
  // The host keeps its spelling from the config, capitals included.
  EXPECT_EQ(source->settings.settings.runtime.server_fqdn, "Nap.Example");
  ASSERT_EQ(source->settings.linked_servers.size(), 1u);
  EXPECT_EQ(source->settings.linked_servers[0].host, "peer.example");

  // One changed byte changes that file's fingerprint only.
  write("servers",
        crlf_lines({"# Version 2", "peer.example 8889 mine theirs 1 2 5 \"a peer\" 192.0.2.7"}));
  write("motd", "Welcome\r\nlast line");
  const auto again = load().value();
  EXPECT_EQ(again.fingerprints.users, source->fingerprints.users);
  EXPECT_EQ(again.fingerprints.config, source->fingerprints.config);
  EXPECT_NE(again.fingerprints.servers, source->fingerprints.servers);
  EXPECT_TRUE(again.fingerprints.motd.has_value());
  // CRLF becomes LF, and the last line gets a line end although the file lacks one.
  EXPECT_EQ(again.settings.settings.runtime.motd, "Welcome\nlast line\n");
}

TEST_F(VantrelSourceTest, OwnHostInTheServerListIsRefused) {
  write("servers",
        crlf_lines({"# Version 2", "peer.example 8888 mine theirs 1 2 5 \"a peer\" 192.0.2.7",
                    "nap.example 8888 mine theirs 1 2 5 \"me\" 192.0.2.8"}));
  const auto source = load();
  ASSERT_FALSE(source.has_value());
  EXPECT_EQ(error_text(source.error()),
            "Vantrel servers line 3 (host) names this server ([Server] ReportHost)");
}

TEST_F(VantrelSourceTest, FailuresFollowTheStepOrder) {
  write("motd", "bare\nline");
  EXPECT_EQ(error_text(load().error()), "Vantrel motd line 1 has LF without CR");
  // The bad motd has to go first, or it could hide the failures tested next.
  fs::remove(root / "motd");
  // The ban list is parsed before the users file.
  write("users", "no header\r\n");
  write("bans", "a b c\n");
  EXPECT_TRUE(std::holds_alternative<VantrelImportError::BansLine>(load().error().detail));
  fs::remove(root / "bans");
  EXPECT_TRUE(std::holds_alternative<VantrelImportError::UsersFile>(load().error().detail));
  // A directory named bans exists but cannot be read as a file, so it must give a read error and
  // not count as an absent ban list.
  fs::create_directory(root / "bans");
  const auto directory = load();
  ASSERT_TRUE(std::holds_alternative<VantrelImportError::ReadFile>(directory.error().detail));
  EXPECT_EQ(std::get<VantrelImportError::ReadFile>(directory.error().detail).file, "bans");
  fs::remove(root / "bans");
  fs::remove(root / "servers");
  // The missing servers file wins over the broken users file, so the required files are read
  // before users is parsed.
  EXPECT_EQ(std::get<VantrelImportError::ReadFile>(load().error().detail).file, "servers");
  // With the whole folder missing, the error names users, the first file the loader tries to read.
  EXPECT_EQ(std::get<VantrelImportError::ReadFile>(
                load_vantrel_source((root / "none").string(), kSourceNow).error().detail)
                .file,
            "users");
}

TEST_F(VantrelSourceTest, ConfigFaultsAreReportedAsConfig) {
  write("config", vantrel_fixture::ini_text(
                      {{"Server", "ReportHost", "nap.example"}, {"Server", "MaxClones", "x"}}));
  EXPECT_EQ(error_text(load().error()),
            "Vantrel config [Server] MaxClones (line 3) is not a decimal integer");
  // A line with no key and value makes the config unreadable as a whole, a different error from
  // one bad value under a known key.
  write("config", "[Server]\r\nbroken\r\n");
  EXPECT_TRUE(std::holds_alternative<VantrelImportError::ConfigUnreadable>(load().error().detail));
}

} // namespace
} // namespace kestrum
