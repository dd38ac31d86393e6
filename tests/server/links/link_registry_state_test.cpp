#include "links/link_registry_state.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrum {
namespace {

TEST(LinkRegistryState, FindLinkedServerByHost) {
  LinkRegistryState state;
  state.routes["hub"] = {"behind", "both"};
  state.names["both"] = {};
  state.names["configured"] = {};
  state.links["connecting"] = LinkEntry{.state = 1};
  state.links["retired"] = LinkEntry{.state = kLinkEntryRetired};
  struct Case {
    const char* name;
    LinkedServerPresence presence;
  };
  const Case cases[] = {
      {"behind", LinkedServerPresence::ReachedViaLink},
      {"both", LinkedServerPresence::ReachedViaLink}, // routes are searched first
      {"configured", LinkedServerPresence::Linked},
      {"connecting", LinkedServerPresence::Linked},
      {"retired", LinkedServerPresence::Absent},
      {"BEHIND", LinkedServerPresence::Absent}, // exact bytes
      {"unknown", LinkedServerPresence::Absent},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_linked_server_by_host(state, c.name), c.presence) << c.name;
  }
}

TEST(LinkRegistryState, KnownServerNames) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  LinkRegistryState state;
  state.links["beta"] = LinkEntry{.state = kLinkEntryEstablished, .link_id = 2, .socket = pair[0]};
  state.links["alpha"] = LinkEntry{.state = 1, .link_id = 1, .socket = -1};
  state.links["gone"] = LinkEntry{.state = kLinkEntryRetired};
  state.names["beta"] = {};
  state.names["gone"] = {};
  state.names["aardvark"] = {};

  const std::vector<KnownServerName> known = state.known_server_names();
  ASSERT_EQ(known.size(), 4U);
  EXPECT_EQ(known[0].name, "alpha");
  EXPECT_EQ(known[0].kind, KnownServerName::Kind::Linked);
  ASSERT_TRUE(known[0].socket_error.has_value());
  EXPECT_FALSE(known[0].socket_error->has_value()) << "no socket: the query itself fails";
  EXPECT_EQ(known[1].name, "beta");
  EXPECT_EQ(known[1].kind, KnownServerName::Kind::Established);
  ASSERT_TRUE(known[1].socket_error.has_value() && known[1].socket_error->has_value());
  EXPECT_FALSE(known[1].socket_error->value().has_value()) << "a healthy socket has none";
  // Configured names follow in name order; "beta" is listed once, "gone" is configured
  // only now that its link entry is retired.
  EXPECT_EQ(known[2].name, "aardvark");
  EXPECT_EQ(known[2].kind, KnownServerName::Kind::Configured);
  EXPECT_FALSE(known[2].socket_error.has_value());
  EXPECT_EQ(known[3].name, "gone");
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(LinkRegistryState, TheTablesOfTheLinkRegistry) {
  LinkRegistry registry(LinkRegistryConfig{1, 2048, {}});
  registry.topology().add_neighbour("hub");
  registry.topology().add_neighbour("spare");
  ASSERT_TRUE(registry.topology().set_announced_id("hub", 20));
  ASSERT_TRUE(registry.topology().add_remote_server("hub", 21, "leaf"));
  ASSERT_TRUE(registry.open_session("hub", LinkSessionStart{3, {}, nullptr, LinkDialect::Kestrum, {}}));
  ASSERT_TRUE(registry.begin_handshake("hub", 3));
  const LinkRegistryState state = link_registry_state_of(registry);
  EXPECT_EQ(find_linked_server_by_host(state, "leaf"), LinkedServerPresence::ReachedViaLink);
  EXPECT_EQ(find_linked_server_by_host(state, "hub"), LinkedServerPresence::Linked);
  EXPECT_EQ(find_linked_server_by_host(state, "gone"), LinkedServerPresence::Absent);
  EXPECT_EQ(state.links.at("hub").link_id, 20U);
  EXPECT_EQ(state.links.at("hub").generation, 3U);
  EXPECT_EQ(state.links.at("hub").state, 1);
}

} // namespace
} // namespace kestrum
