// The copy of the linked users a new link is sent: link by link in ascending link id, each
// link's users in the order they arrived, then the further terminals of users on several
// servers; links asked to be left out are left out, their further terminals too; the
// revision is the directory's change counter at the copy.

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "delivery/directory/network_user_directory.hpp"
#include "server/support/remote_entry.hpp"

namespace kestrum {
namespace {

std::vector<std::string> places(const RemoteUsersSnapshot& snapshot) {
  std::vector<std::string> seen;
  for (const NetworkUserView& user : snapshot.users) {
    seen.push_back(user.name + "@" + std::to_string(user.link_id) + "/" + std::to_string(user.link_slot));
  }
  return seen;
}

TEST(RemoteUsersSnapshot, LinksInIdOrderThenFurtherTerminalsLeavingOutTheExcluded) {
  NetworkUserDirectory directory;
  for (const NetworkUserView& user : {remote_entry("zed", 9, 1), remote_entry("Amy", 9, 1),
                                      remote_entry("bob", 4, 2), remote_entry("Cy", 4, 2)}) {
    ASSERT_EQ(directory.upsert_remote_user(user, nullptr).outcome, RemoteUpsert::Outcome::Inserted)
        << user.name;
  }
  ASSERT_TRUE(directory.add_remote_terminal(remote_entry("zed", 4, 3)));
  ASSERT_TRUE(directory.add_remote_terminal(remote_entry("bob", 9, 5)));

  // The further terminals come in the table's own order.
  struct Case {
    std::set<std::int64_t> excluded;
    std::vector<std::string> main;
    std::set<std::string> further;
  };
  const Case cases[] = {
      {{}, {"bob@4/2", "Cy@4/2", "zed@9/1", "Amy@9/1"}, {"bob@9/5", "zed@4/3"}},
      {{9}, {"bob@4/2", "Cy@4/2"}, {"zed@4/3"}},
      {{4, 9}, {}, {}},
  };
  for (const Case& c : cases) {
    const RemoteUsersSnapshot snapshot = directory.remote_users_snapshot(c.excluded);
    const std::vector<std::string> seen = places(snapshot);
    ASSERT_EQ(seen.size(), c.main.size() + c.further.size()) << c.excluded.size();
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(c.main.size())),
              c.main);
    EXPECT_EQ(std::set<std::string>(seen.begin() + static_cast<std::ptrdiff_t>(c.main.size()), seen.end()),
              c.further);
    EXPECT_EQ(snapshot.revision, directory.change_counter());
  }

  const std::uint64_t before = directory.remote_users_snapshot({}).revision;
  ASSERT_EQ(directory.upsert_remote_user(remote_entry("dee", 4, 2), nullptr).outcome,
            RemoteUpsert::Outcome::Inserted);
  EXPECT_NE(directory.remote_users_snapshot({}).revision, before) << "a change moves the revision";
}

} // namespace
} // namespace kestrum
