// The server publication table: the servers of the linked network by host, their ids
// and parents, departures, and the per-link cache of the initial sync.

#include "links/registry/server_publication_table.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// Equal arguments give equal publications; the cache tests rely on this when they compare a stored
// publication with a freshly built one.
ServerPublication publication(std::string host, std::int32_t id, std::int32_t parent) {
  ServerPublication p;
  p.host = std::move(host);
  p.first_text = "text";
  p.server_id = id;
  p.parent_id = parent;
  p.port = 8888;
  return p;
}

using Departures = PublicationDepartures;

// "hub" (id 10) with "leaf" (11) behind it and "twig" (12) behind leaf; "edge" (20)
// linked directly.
ServerPublicationTable network() {
  // The order matters: a link's own publication comes first, and each parent is added before its
  // child. Direct servers have parent 0, and the second argument is the link's generation, 1 for
  // hub and 2 for edge.
  ServerPublicationTable table;
  EXPECT_TRUE(table.install_link_publication("hub", 1, publication("hub", 10, 0)));
  EXPECT_TRUE(table.add_further_publication("hub", publication("leaf", 11, 10)));
  EXPECT_TRUE(table.add_further_publication("hub", publication("twig", 12, 11)));
  EXPECT_TRUE(table.install_link_publication("edge", 2, publication("edge", 20, 0)));
  return table;
}

TEST(ServerPublicationTable, FurtherPublicationsNeedAKnownParentAndAFreeId) {
  ServerPublicationTable table = network();
  EXPECT_EQ(table.check_further_publication("nowhere", publication("x", 30, 10)),
            kPublicationNoPrimary);
  EXPECT_EQ(table.check_further_publication("hub", publication("x", 30, 99)),
            kPublicationUnknownParent);
  // Id 12 is twig, behind hub. Ids are unique over the whole table, so edge cannot publish it
  // either.
  EXPECT_EQ(table.check_further_publication("edge", publication("x", 12, 20)),
            kPublicationDuplicateId);
  // The parent may be at any depth behind the link: 12 is twig, two steps below hub.
  EXPECT_EQ(table.check_further_publication("hub", publication("x", 30, 12)),
            kPublicationAcceptable);
  const std::uint64_t revision = table.revision();
  EXPECT_FALSE(table.add_further_publication("hub", publication("x", 30, 99)));
  // A direct link is held to the same rule: id 11 is already leaf's.
  EXPECT_FALSE(table.install_link_publication("other", 3, publication("other", 11, 0)));
  EXPECT_EQ(table.revision(), revision); // refusals change nothing
}

// An id already behind a link is refused as a duplicate, but the id of a directly linked server
// may move: the new publication wins and the direct entry leaves with everything under it.
TEST(ServerPublicationTable, AnotherDirectServersIdBehindALinkDisplacesThatServer) {
  ServerPublicationTable table = network();
  // Gives edge a server of its own, so that the displacement has a subtree to take along.
  ASSERT_TRUE(table.add_further_publication("edge", publication("spur", 21, 20)));
  const auto departures = table.add_further_publication("hub", publication("edge", 20, 12));
  ASSERT_TRUE(departures.has_value());
  // Each departure pairs a host with its parent's host. Edge was linked directly and has none;
  // spur follows because it hung under edge.
  EXPECT_EQ(*departures, (Departures{{"edge", std::nullopt}, {"spur", "edge"}}));
  // Ownership is asked by link, generation and id together; id 20 has passed from edge, generation
  // 2, to hub, generation 1.
  EXPECT_FALSE(table.owns_server_id("edge", 2, 20));
  EXPECT_TRUE(table.owns_server_id("hub", 1, 20));
}

TEST(ServerPublicationTable, SubtreesAndHostsLeaveWithWhatHangsUnderThem) {
  ServerPublicationTable table = network();
  // The look ahead names what the removal takes and changes nothing.
  const std::uint64_t before = table.revision();
  // Planned on the unchanged table, then compared with the real removal below, so a caller may act
  // on the plan before carrying it out.
  const auto planned = table.further_subtree("hub", 11);
  EXPECT_EQ(table.revision(), before);
  EXPECT_EQ(table.server_publication_rows(), network().server_publication_rows());
  EXPECT_FALSE(table.further_subtree("hub", 99).has_value());
  const auto removal = table.remove_further_subtree("hub", 11);
  ASSERT_TRUE(planned.has_value());
  ASSERT_TRUE(removal.has_value());
  EXPECT_EQ(planned->server_ids, removal->server_ids);
  EXPECT_EQ(planned->departures, removal->departures);
  ASSERT_TRUE(removal.has_value());
  // The root of the subtree comes first, then what hangs under it.
  EXPECT_EQ(removal->server_ids, (std::vector<std::int32_t>{11, 12}));
  EXPECT_EQ(removal->departures, (Departures{{"leaf", "hub"}, {"twig", "leaf"}}));
  EXPECT_FALSE(table.remove_further_subtree("hub", 11).has_value());

  const std::uint64_t revision = table.revision();
  EXPECT_TRUE(table.remove_server_host("unknown").empty());
  // Removing an unknown host still raises the revision by one, unlike the refused additions, so a
  // new revision does not prove that the rows changed.
  EXPECT_EQ(table.revision(), revision + 1);
  // Leaf and twig left with the subtree above, so hub is the one departure remaining.
  EXPECT_EQ(table.remove_server_host("hub"), (Departures{{"hub", std::nullopt}}));
}

TEST(ServerPublicationTable, AnIdThatLeftIsFreeAgainWhereverItWent) {
  // Each way out of the table frees the ids it took, and only those.
  ServerPublicationTable table = network();
  ASSERT_TRUE(table.remove_further_subtree("hub", 11));
  // Leaf's old id can now come back behind another link, under edge's id 20.
  EXPECT_EQ(table.check_further_publication("edge", publication("leaf", 11, 20)), kPublicationAcceptable);
  // Twig (12) left together with leaf, so it can no longer serve as a parent.
  EXPECT_EQ(table.check_further_publication("hub", publication("child", 13, 12)),
            kPublicationUnknownParent);

  table = network();
  (void)table.remove_server_host("hub");
  EXPECT_EQ(table.check_further_publication("edge", publication("twig", 12, 20)), kPublicationAcceptable);
  // Hub returns under a new generation, 3, with its old id 10; leaf's id 11 is free for it again
  // as well.
  ASSERT_TRUE(table.install_link_publication("hub", 3, publication("hub", 10, 0)));
  EXPECT_EQ(table.check_further_publication("hub", publication("leaf", 11, 10)), kPublicationAcceptable);
}

TEST(ServerPublicationTable, ALinkCacheIsTakenOnceInOrderOfChange) {
  ServerPublicationTable table = network();
  // Besides returning the publications to send, this starts the cache for edge, with 7 as the
  // sequence of its entries.
  const auto initial = table.initial_publications_for("edge", 7);
  ASSERT_EQ(initial.size(), 3U); // hub, leaf, twig: not the link's own publication
  // A change to server 11 moves its entry behind the others and gives it sequence 8, so the order
  // becomes 10, 12, 11.
  table.cache_frame_for_links(std::vector<std::string>{"edge"}, 8, 11,
                              LinkFrame{8004, protocol::SharedBytes::copy_of("leaf gone")});
  const auto taken = table.take_link_cache("edge");
  ASSERT_EQ(taken.size(), 3U);
  EXPECT_EQ(taken[0].server_id, 10);
  EXPECT_EQ(taken[1].server_id, 12);
  EXPECT_EQ(taken[2].server_id, 11); // changed last
  EXPECT_EQ(taken[2].sequence, 8);
  // Taking the cache empties it, so the same changes are not handed out twice.
  EXPECT_TRUE(table.take_link_cache("edge").empty());
}

// What the burst sent of a server stays beside the changes after it, and a server that
// came after the burst was sent nothing.
TEST(ServerPublicationTable, ALinkCacheKeepsWhatTheBurstSent) {
  ServerPublicationTable table = network();
  (void)table.initial_publications_for("edge", 7);
  const std::vector<std::string> links{"edge"};
  // Leaf is first reported gone and then published again at sequence 9. Its one entry keeps all
  // three: what the burst sent, the frame, and the new publication.
  table.cache_frame_for_links(links, 8, 11, LinkFrame{8004, protocol::SharedBytes::copy_of("leaf gone")});
  ASSERT_TRUE(table.cache_publication_for_links(links, 9, publication("leaf", 11, 10)));
  ASSERT_TRUE(table.cache_publication_for_links(links, 9, publication("new", 40, 10)));
  const auto taken = table.take_link_cache("edge");
  // Hub, leaf and twig from the burst, plus the new server 40; the repeated changes to leaf add no
  // entry.
  ASSERT_EQ(taken.size(), 4U);
  const auto of = [&](std::int32_t id) {
    return *std::ranges::find(taken, id, &PublicationCacheEntry::server_id);
  };
  EXPECT_EQ(of(11).sent, publication("leaf", 11, 10));
  EXPECT_EQ(of(11).publication, publication("leaf", 11, 10));
  EXPECT_NE(of(11).frame.message_type, 0);
  EXPECT_EQ(of(40).sent, std::nullopt);
  EXPECT_EQ(of(12).sent, of(12).publication) << "unchanged since the burst";
}

TEST(ServerPublicationTable, AnAliasIsSetOnlyByTheOwningLink) {
  ServerPublicationTable table = network();
  // Generation 9 is not the one hub was installed with, so the change is refused and the alias
  // stays empty.
  EXPECT_FALSE(table.set_publication_alias("hub", 9, 11, "Leafy", true));
  ASSERT_NE(table.find_server_id(11), nullptr);
  EXPECT_EQ(table.find_server_id(11)->alias, "");
  EXPECT_TRUE(table.set_publication_alias("hub", 1, 11, "Leafy", true));
  EXPECT_EQ(table.find_server_id(11)->alias, "Leafy");
  EXPECT_TRUE(table.find_server_id(11)->alias_flag);
}

} // namespace
} // namespace kestrum
