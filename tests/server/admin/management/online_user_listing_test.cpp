// The online users page over hand-made copies of the registry's directory and the user
// directory's remote users.

#include "admin/management/online_user_listing.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/session_record.hpp"

namespace kestrum {
namespace {

PublishedSessionDirectory::Row terminal(std::string name, std::string session, std::string client,
                                        std::string address, std::uint8_t speed = 7) {
  PublishedSessionRecord record;
  record.level = 1;
  record.session_id_text = session;
  record.name = name;
  record.client = std::move(client);
  record.shared_files = 2;
  record.address = *parse_ip_address(address);
  record.link_speed = speed;
  return {nick_key(name) + '\0' + session, std::move(record)};
}

NetworkUserView remote(std::string name, std::string client, std::uint32_t ipv4,
                       std::int64_t link_id) {
  NetworkUserView view;
  view.name = std::move(name);
  view.level = UserLevel::Moderator;
  view.client = std::move(client);
  view.ipv4_address = ipv4;
  view.link_id = link_id;
  view.link_speed = 9;
  view.shared_files = 5;
  view.muzzled = true;
  return view;
}

class OnlineUserListingTest : public ::testing::Test {
protected:
  ListResult<OnlineUserRow> page(ListComputation computation = {}) {
    OnlineListingSource source;
    source.directory = directory_;
    source.directory_revision = revision_;
    source.remote_groups = groups_;
    source.muzzled = &muzzled_;
    source.server_name = "here";
    source.level_name = [](std::uint8_t level) { return "L" + std::to_string(level); };
    source.terminals = [this](std::string_view key) -> std::optional<LocalTerminalDetails> {
      const auto found = terminals_.find(std::string(key));
      if (found == terminals_.end()) {
        return std::nullopt;
      }
      return found->second;
    };
    source.remote_server = [](const NetworkUserView& entry) -> std::optional<std::string> {
      if (entry.link_id == 1) {
        return "peer.example";
      }
      return std::nullopt;
    };
    return compute_online_user_page(source, computation);
  }

  static std::vector<std::string> names(const ListPage<OnlineUserRow>& page) {
    std::vector<std::string> out;
    for (const OnlineUserRow& row : page.rows) {
      out.push_back(row.name);
    }
    return out;
  }

  std::vector<PublishedSessionDirectory::Row> directory_;
  std::vector<std::vector<NetworkUserView>> groups_;
  std::map<std::string, bool, std::less<>> muzzled_;
  std::map<std::string, LocalTerminalDetails> terminals_;
  std::uint64_t revision_ = 7;
};

TEST_F(OnlineUserListingTest, EmptyServer) {
  const auto listed = page();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->rows.empty());
  EXPECT_EQ(listed->total_count, 0u);
  EXPECT_EQ(listed->dataset_token, "7:0:0:0");
  EXPECT_FALSE(listed->next_position);
}

TEST_F(OnlineUserListingTest, TerminalsAndLinkedPresenceFoldIntoOneRow) {
  directory_ = {terminal("Alice", "a-1", "nap 1", "192.0.2.1"),
                terminal("Alice", "a-2", "nap 2", "192.0.2.2"),
                terminal("Alice", "a-3", "nap 1", "192.0.2.1"),
                terminal("bob", "b-1", "nap 1", "::ffff:198.51.100.7", 3)};
  terminals_["alice"] = LocalTerminalDetails{8, {"192.0.2.1", "192.0.2.2"}, {"nap 1", "nap 2"}};
  muzzled_["bob"] = true;
  // Alice is also on a linked server; carol is only there, on two links.
  groups_ = {{remote("ALICE", "nap 3", 0x0a00000a, 1)},
             {remote("carol", "far", 0x0100000a, 1), remote("carol", "far", 0, 2)}};
  const auto listed = page();
  ASSERT_TRUE(listed);
  ASSERT_EQ(names(*listed), (std::vector<std::string>{"Alice", "bob", "carol"}));

  const OnlineUserRow& alice = listed->rows[0];
  EXPECT_EQ(alice.id, "a-1");
  EXPECT_EQ(alice.terminal_count, 4u);
  EXPECT_EQ(alice.ip_address, "192.0.2.1,192.0.2.2,10.0.0.10");
  EXPECT_EQ(alice.client_software, "nap 1,nap 2,nap 3");
  EXPECT_EQ(alice.server_name, "here,peer.example");
  EXPECT_EQ(alice.reported_speed, "DSL"); // the preferred terminal's
  EXPECT_FALSE(alice.muzzled);            // unknown: no entry in the muzzle map
  EXPECT_TRUE(alice.local);

  const OnlineUserRow& bob = listed->rows[1];
  EXPECT_EQ(bob.ip_address, "198.51.100.7"); // an IPv4-mapped address as IPv4
  EXPECT_EQ(bob.reported_speed, "33.6");
  EXPECT_EQ(bob.muzzled, true);
  EXPECT_EQ(bob.level_name, "L1");

  const OnlineUserRow& carol = listed->rows[2];
  EXPECT_EQ(carol.id, "remote:carol");
  EXPECT_EQ(carol.terminal_count, 2u);
  EXPECT_EQ(carol.server_name, "peer.example,2");
  EXPECT_EQ(carol.ip_address, "10.0.0.1");
  EXPECT_EQ(carol.shared_file_count, 10u);
  EXPECT_EQ(carol.reported_speed, "T1");
  EXPECT_EQ(carol.level, 2);
  EXPECT_EQ(carol.muzzled, true);
  EXPECT_FALSE(carol.local);
  // A link reports no byte total: carol's is unknown, not 0, while a local user's is known.
  EXPECT_EQ(carol.shared_bytes, std::nullopt);
  EXPECT_EQ(bob.shared_bytes, std::optional<std::uint64_t>(0));

  // Presence: remote users include a local user with linked terminals.
  ListComputation remote_only;
  remote_only.local = false;
  EXPECT_EQ(names(*page(remote_only)), (std::vector<std::string>{"Alice", "carol"}));
  ListComputation local_only;
  local_only.remote = false;
  EXPECT_EQ(names(*page(local_only)), (std::vector<std::string>{"Alice", "bob"}));
}

TEST_F(OnlineUserListingTest, EveryConsoleUserIsListedAsTheDirectoryHoldsIt) {
  // This server's console user "Admin" and a linked server's "PeerConsole" are rows like
  // any user's: the list holds whatever the directory holds, here and behind a link.
  PublishedSessionDirectory::Row console = terminal("Admin", "c-1", "Console", "0.0.0.0");
  console.second.level = static_cast<std::uint64_t>(UserLevel::Console);
  PublishedSessionDirectory::Row elite = terminal("dave", "d-1", "nap 1", "192.0.2.4");
  elite.second.level = static_cast<std::uint64_t>(UserLevel::Elite);
  directory_ = {console, terminal("bob", "b-1", "nap 1", "192.0.2.3"), elite};
  NetworkUserView peer_console = remote("PeerConsole", "Console", 0, 1);
  peer_console.level = UserLevel::Console;
  groups_ = {{peer_console}};
  const auto listed = page();
  ASSERT_TRUE(listed);
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"Admin", "bob", "dave", "PeerConsole"}));
  EXPECT_EQ(listed->total_count, 4u);
  EXPECT_EQ(listed->rows[0].level, 5u);
  EXPECT_TRUE(listed->rows[0].local);
  EXPECT_EQ(listed->rows[3].level, 5u);
  EXPECT_FALSE(listed->rows[3].local);
}

TEST_F(OnlineUserListingTest, FilterSortAndPaging) {
  for (const char* name : {"Alice", "Kalie", "bob", "dave", "eve"}) {
    directory_.push_back(terminal(name, std::string(name) + "-1", "nap", "192.0.2.9",
                                  static_cast<std::uint8_t>(directory_.size() + 6)));
  }
  std::sort(directory_.begin(), directory_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  ListComputation filtered;
  filtered.filter = "  ALI ";
  EXPECT_EQ(names(*page(filtered)), (std::vector<std::string>{"Alice", "Kalie"}));
  EXPECT_EQ(page(filtered)->total_count, 2u);

  // Unsorted pages continue after the last row's key.
  ListComputation first;
  first.limit = 2;
  const auto one = page(first);
  EXPECT_EQ(names(*one), (std::vector<std::string>{"Alice", "bob"}));
  ASSERT_TRUE(one->next_position);
  ListComputation next = first;
  next.resumed.emplace(one->dataset_token, *one->next_position);
  const auto two = page(next);
  EXPECT_EQ(names(*two), (std::vector<std::string>{"dave", "eve"}));
  EXPECT_EQ(two->total_count, 5u);

  // Sorted pages continue at an offset; speed words sort bytewise, ties by key.
  ListComputation by_speed;
  by_speed.sort = ListSort{"speed", SortDirection::Descending};
  by_speed.limit = 3;
  const auto sorted = page(by_speed);
  EXPECT_EQ(names(*sorted), (std::vector<std::string>{"eve", "dave", "Alice"}));
  EXPECT_EQ(sorted->next_position, "3");
  by_speed.resumed.emplace(sorted->dataset_token, "+3");
  EXPECT_EQ(names(*page(by_speed)), (std::vector<std::string>{"bob", "Kalie"}));

  // A changed directory or an unreadable offset ends the cursor.
  by_speed.resumed.emplace(sorted->dataset_token, "three");
  EXPECT_EQ(page(by_speed).error(), ListFailure::Stale);
  next.resumed->first = "6:0:0:0";
  EXPECT_EQ(page(next).error(), ListFailure::Stale);
}

} // namespace
} // namespace kestrum
