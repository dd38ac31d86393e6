#include "delivery/directory/network_user_projection.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/delivery/transfer_fixture.hpp"

namespace kestrum {
namespace {

// A record as a link's snapshot carries it: the terminal is the home-server slot.
NetworkUserView projected_record(std::string nick, std::int32_t slot, std::int64_t link_id = 0) {
  return remote_entry(std::move(nick), link_id, slot, UserLevel::User);
}

std::vector<std::string> projected_names(const std::vector<NetworkUserView>& users) {
  std::vector<std::string> names;
  for (const NetworkUserView& user : users) {
    names.push_back(user.name + "@" + std::to_string(user.link_id) + "/" + std::to_string(user.link_slot));
  }
  return names;
}

const std::set<std::string, std::less<>> kProjectionNoCleanup;

TEST(LinkProjection, DuplicatesInOneSnapshotReplaceOrCollide) {
  NetworkUserDirectory directory;
  std::vector<NetworkUserView> incoming{
      projected_record("ann", 1), projected_record("Ann", 1), // same terminal: the later wins
      projected_record("bob", 1), projected_record("BOB", 2), // different: neither stays
      projected_record("bob", 1),                             // and later ones are dropped
  };
  incoming[1].shared_files = 9;
  LinkProjection projection = directory.prepare_link_projection(7, std::move(incoming), kProjectionNoCleanup);
  EXPECT_EQ(projection.collided_nicks(), std::vector<std::string>{"BOB"});
  const std::vector<NetworkUserView> users = projection.link_users();
  EXPECT_EQ(projected_names(users), std::vector<std::string>{"Ann@7/1"});
  EXPECT_EQ(users[0].shared_files, 9U);
  std::move(projection).commit();
  // Private messages look up remote users only once the directory has held one.
  EXPECT_TRUE(directory.may_hold_remote_users());
  EXPECT_EQ(directory.lookup_network_user_location("ann")->link_id, 7);
  EXPECT_FALSE(directory.lookup_network_user_location("bob").has_value());
  EXPECT_EQ(directory.users_of_link(7), std::vector<std::string>{"ann"});
}

// The claims a caller settled for nicks other servers hold: a further terminal of the
// user stands beside the holder (one in the same snapshot too), a login that came first
// takes the nick with the holder's further terminals; without a claim both collide.
TEST(LinkProjection, ClaimsKeepTerminalsBesideOrDisplaceTheHolders) {
  NetworkUserDirectory directory;
  FakeMemberships channels;
  for (const NetworkUserView& user : {projected_record("twin", 3, 2), projected_record("taken", 3, 2),
                                      projected_record("clash", 3, 2)}) {
    ASSERT_EQ(directory.upsert_remote_user(user, &channels).outcome, RemoteUpsert::Outcome::Inserted);
  }
  ASSERT_TRUE(directory.add_remote_terminal(projected_record("taken", 6, 2)));
  ProjectionClaims claims;
  claims.beside = {"twin", "pair"};
  claims.displacing = {"taken"};
  LinkProjection projection = directory.prepare_link_projection(
      7,
      {projected_record("twin", 4), projected_record("taken", 4), projected_record("clash", 4),
       projected_record("pair", 4), projected_record("Pair", 5)},
      kProjectionNoCleanup, claims);
  EXPECT_EQ(projection.collided_nicks(), std::vector<std::string>{"clash"});
  EXPECT_EQ(projected_names(projection.replaced_records()),
            (std::vector<std::string>{"taken@2/3", "taken@2/6", "clash@2/3"}));
  std::move(projection).commit();
  EXPECT_EQ(projected_names(directory.remote_user_entries("twin")),
            (std::vector<std::string>{"twin@2/3", "twin@7/4"}));
  EXPECT_EQ(projected_names(directory.remote_user_entries("taken")), std::vector<std::string>{"taken@7/4"});
  EXPECT_TRUE(directory.remote_user_entries("clash").empty());
  EXPECT_EQ(projected_names(directory.remote_user_entries("pair")),
            (std::vector<std::string>{"pair@7/4", "Pair@7/5"}));
}

TEST(LinkProjection, UsersKnownElsewhereAreTakenOverOrRefused) {
  NetworkUserDirectory directory;
  FakeMemberships channels;
  for (const NetworkUserView& user : {projected_record("moved", 3, 2), projected_record("clash", 3, 2),
                                      projected_record("left", 3, 7), projected_record("stays", 3, 7)}) {
    ASSERT_EQ(directory.upsert_remote_user(user, &channels).outcome, RemoteUpsert::Outcome::Inserted);
  }
  const std::uint64_t before = directory.change_counter();

  LinkProjection projection = directory.prepare_link_projection(
      7, {projected_record("Moved", 3), projected_record("clash", 4), projected_record("stays", 3),
          projected_record("new", 5)},
      kProjectionNoCleanup);
  EXPECT_EQ(projection.collided_nicks(), std::vector<std::string>{"clash"});
  EXPECT_EQ(projected_names(projection.displaced_records()),
            (std::vector<std::string>{"moved@2/3", "clash@2/3"}));
  EXPECT_EQ(projected_names(projection.replaced_records()), std::vector<std::string>{"clash@2/3"});
  EXPECT_EQ(projection.reannounced_records().count("moved"), 1U);
  EXPECT_EQ(projection.claimed_users(),
            (std::vector<LinkedUserLocation>{{"moved", 2, 3}, {"clash", 2, 3}, {"clash", 2, 3}}));

  const auto [users_before, users_after] = projection.users_before_and_after();
  EXPECT_EQ(users_before.size(), 4U); // left, stays, moved, clash
  EXPECT_EQ(users_after.size(), 3U);  // moved, stays, new
  const ChangedLinkUsers changed = projection.changed_users();
  EXPECT_EQ(projected_names(changed.gone), std::vector<std::string>{"left@7/3"});
  // moved keeps its terminal: unchanged, although it now comes through this link.
  EXPECT_EQ(projected_names(changed.arrived), std::vector<std::string>{"new@7/5"});

  // Dropped without a commit: nothing changed.
  { LinkProjection dropped = std::move(projection); }
  EXPECT_EQ(directory.change_counter(), before);
  EXPECT_EQ(directory.lookup_network_user_location("moved")->link_id, 2);
  EXPECT_TRUE(directory.lookup_network_user_location("left").has_value());

  LinkProjection again = directory.prepare_link_projection(
      7, {projected_record("Moved", 3), projected_record("clash", 4), projected_record("stays", 3)},
      kProjectionNoCleanup);
  again.set_route(LinkRoute{.link_slot = 3, .first_text = "far", .second_text = "far", .link_id = 7});
  std::move(again).commit();
  EXPECT_GT(directory.change_counter(), before);
  EXPECT_EQ(directory.lookup_network_user_location("moved")->link_id, 7);
  EXPECT_FALSE(directory.lookup_network_user_location("clash").has_value());
  EXPECT_FALSE(directory.lookup_network_user_location("left").has_value());
  EXPECT_EQ(directory.route_for_link(3)->first_text, "far");
}

TEST(LinkProjection, RecordsOfNicksBeingCleanedUpAreParked) {
  NetworkUserDirectory directory;
  FakeMemberships channels;
  ASSERT_EQ(directory.upsert_remote_user(projected_record("ann", 1, 2), &channels).outcome,
            RemoteUpsert::Outcome::Inserted);
  const std::set<std::string, std::less<>> cleanup{"ann"};
  LinkProjection projection = directory.prepare_link_projection(
      7, {projected_record("ann", 4), projected_record("ANN", 4), projected_record("ann", 5)}, cleanup);
  // The second record at terminal 4 supersedes the first; the one at 5 is parked beside it.
  EXPECT_EQ(projection.superseded_parked(), (std::vector<LinkedUserLocation>{{"ann", 7, 4}}));
  EXPECT_EQ(projected_names(projection.link_users()), (std::vector<std::string>{"ANN@7/4", "ann@7/5"}));
  EXPECT_TRUE(projection.claimed_users().empty());
  std::move(projection).commit();
  EXPECT_EQ(directory.lookup_network_user_location("ann")->link_id, 2); // untouched
  EXPECT_EQ(directory.parked_records("ann").size(), 2U);
}

} // namespace
} // namespace kestrum
