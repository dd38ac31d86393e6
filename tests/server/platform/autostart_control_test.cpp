/*
 * Registers a program for autostart, reads the entry back and removes it, working on a real entry
 * file below a ScopedConfigHome. That object lives for the whole test, since
 * autostart_entry_path() and home.entry() have to name the same file. Several controls read one
 * shared entry, which shows that `present` depends on the entry alone while `matches` depends on
 * the program asking.
 */
#include "platform/autostart_control.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "server/support/scoped_config_home.hpp"

namespace kestrum {
namespace {

std::string autostart_entry_text(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(AutostartControl, RegistersReadsAndRemovesTheEntry) {
  const testing::ScopedConfigHome home;
  const AutostartControl control("/opt/kestrum/kestrum-server");
  EXPECT_EQ(control.autostart_command(), "\"/opt/kestrum/kestrum-server\"");
  EXPECT_EQ(autostart_entry_path(), home.entry());

  EXPECT_EQ(control.read_autostart_status(), AutostartStatus{});
  ASSERT_TRUE(control.set_autostart(true).has_value());
  const std::string text = autostart_entry_text(home.entry());
  // The newline on either side pins a whole line, so a key that merely ends in Exec or a command
  // with extra arguments would fail.
  EXPECT_NE(text.find("\nExec=\"/opt/kestrum/kestrum-server\"\n"), std::string::npos) << text;
  struct stat info {};
  ASSERT_EQ(::stat(home.entry().c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  EXPECT_EQ(control.read_autostart_status(),
            (AutostartStatus{"\"/opt/kestrum/kestrum-server\"", true, true}));

  // Another letter case still matches; another program does not.
  EXPECT_TRUE(AutostartControl("/OPT/Kestrum/kestrum-server").read_autostart_status()->matches);
  const auto other = AutostartControl("/usr/bin/other").read_autostart_status();
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->present);
  EXPECT_FALSE(other->matches);

  ASSERT_TRUE(control.set_autostart(false).has_value());
  EXPECT_FALSE(std::filesystem::exists(home.entry()));
  // Removing an entry that is already gone succeeds too.
  EXPECT_TRUE(control.set_autostart(false).has_value());
  EXPECT_EQ(control.read_autostart_status(), AutostartStatus{});
}

TEST(AutostartControl, ReservedCharactersAreEscapedAndControlCharactersRefused) {
  const testing::ScopedConfigHome home;
  const AutostartControl odd(R"(/opt/a "b" $c\d 100%)");
  // In the raw string a quote or dollar gains two backslashes, one backslash becomes four, and the
  // percent sign is doubled.
  EXPECT_EQ(odd.autostart_command(), R"("/opt/a \\"b\\" \\$c\\\\d 100%%")");
  ASSERT_TRUE(odd.set_autostart(true).has_value());
  EXPECT_TRUE(odd.read_autostart_status()->matches);

  // Written out unescaped, this newline would start a second Exec line in the entry.
  const AutostartControl broken("/opt/a\nExec=/bin/sh");
  const auto refused = broken.set_autostart(true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), std::make_error_code(std::errc::invalid_argument));
  // The refused call left the earlier entry as it was.
  EXPECT_TRUE(odd.read_autostart_status()->matches);

  // An entry without an Exec key is registered but matches nothing.
  std::ofstream(home.entry()) << "[Desktop Entry]\nType=Application\n";
  EXPECT_EQ(odd.read_autostart_status(), (AutostartStatus{std::nullopt, true, false}));
}

} // namespace
} // namespace kestrum
