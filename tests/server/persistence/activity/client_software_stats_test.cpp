#include "persistence/activity/client_software_stats.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/accounts/registered_users.hpp"
#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

using testing::AccountDatabase;

TEST(ClientSoftwareName, TrimmedCutAndFolded) {
  std::string kana_40;
  for (int i = 0; i < 40; ++i) {
    kana_40 += "\xE3\x83\x86"; // テ
  }
  struct Case {
    std::string client;
    std::string display_name;
    std::string key;
  };
  const Case cases[] = {
      {"WinMX 3.31", "WinMX 3.31", "winmx 3.31"},
      {"  Napster v2.0\t", "Napster v2.0", "napster v2.0"},
      {"\xE3\x80\x80TEK\xE3\x80\x80", "TEK", "tek"}, // ideographic spaces are white space
      {std::string(40, 'A'), std::string(32, 'A'), std::string(32, 'a')},
      {kana_40, kana_40.substr(0, 96), kana_40.substr(0, 96)}, // 32 characters, not bytes
      {"\xC3\x89lan", "\xC3\x89lan", "\xC3\xA9lan"},           // Élan folds to élan
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client_software_name(c.client), (ClientSoftwareName{c.display_name, c.key}))
        << c.client;
  }
}

TEST(ClientSoftwareStats, SpellingsOfOneProgramCountTogetherUnderTheFirst) {
  AccountDatabase db;
  // One call counts a batch; a later call adds to the rows it made; an empty one writes nothing.
  const std::vector<std::vector<std::string>> batches{
      {"WinMX 3.31", "Lopster", "winmx 3.31 "}, {"WINMX 3.31", "Lopster"}, {}};
  for (const std::vector<std::string>& batch : batches) {
    const auto counted = count_client_software_logins(db.database(), batch);
    ASSERT_TRUE(counted.has_value()) << error_debug(counted.error());
  }
  EXPECT_EQ(list_client_software_stats(db.database()),
            (std::vector<ClientSoftwareStat>{{"Lopster", 2}, {"WinMX 3.31", 3}}));
}

TEST(ClientSoftwareStats, AFailedBatchCountsNoneOfItsLogins) {
  AccountDatabase db;
  ASSERT_TRUE(count_client_software_logins(db.database(), std::vector<std::string>{"Lopster"}));
  // The second login of the batch cannot be stored: the first one's count goes with it.
  db.exec("CREATE TRIGGER refuse_winmx BEFORE INSERT ON client_software_stats "
          "WHEN NEW.normalized_key = 'winmx 3.31' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(count_client_software_logins(db.database(),
                                            std::vector<std::string>{"Lopster", "WinMX 3.31"}));
  EXPECT_EQ(list_client_software_stats(db.database()),
            (std::vector<ClientSoftwareStat>{{"Lopster", 1}}));
}

} // namespace
} // namespace kestrum
