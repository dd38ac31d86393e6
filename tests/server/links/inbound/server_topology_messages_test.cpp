// Server publications, aliases and unlinks from a link's peer: during the peer's sync
// they are only collected, parent first and each handle once; after it, an enveloped one
// changes the table, the routes and the operators' notices, and a refused one changes
// nothing.

#include "links/inbound/server_topology_messages.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "links/admission/link_activation.hpp"
#include "server/links/runtime/link_runtime_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum::testing {
namespace {

LinkFrame topology_8011(const ServerPublication& publication) {
  return encode_server_publication(publication, true, true).value();
}

LinkFrame topology_frame(std::uint16_t type, const std::string& payload) {
  return make_link_frame(type, protocol::SharedBytes::copy_of(payload)).value();
}

TEST(SyncPublicationsTest, ParentsComeFirstEachHandleOnceAndAnAliasRefinesOnlyWhatPrecedesIt) {
  // The peer is 11 ("peer.example"), this server 7.
  SyncPublications sync(11, 7, "peer.example");
  struct Step {
    const char* what;
    std::int32_t id;
    std::int32_t parent;
    InboundVerdict verdict;
  };
  const Step publications[] = {
      {"under the peer", 20, 11, InboundVerdict::Forward},
      {"under one published earlier", 21, 20, InboundVerdict::Forward},
      {"the same handle again", 20, 11, InboundVerdict::Drop},
      {"the peer's own handle", 11, 20, InboundVerdict::Drop},
      {"this server's handle", 7, 11, InboundVerdict::Drop},
      {"a parent published only later", 23, 22, InboundVerdict::Drop},
  };
  for (const Step& step : publications) {
    SCOPED_TRACE(step.what);
    const std::string host = "s" + std::to_string(step.id) + ".example";
    EXPECT_EQ(
        sync.take_publication(runtime_test_publication(host, step.id, step.parent), host + ":8888"),
        step.verdict);
  }
  ASSERT_EQ(sync.publications().size(), 2U);
  EXPECT_EQ(sync.keys(), (std::vector<std::string>{"s20.example:8888", "s21.example:8888"}));

  // The last accepted publication was 21 (the refused ones set nothing); its alias is
  // taken once, whatever the case of the name.
  EXPECT_EQ(sync.take_alias({"S21.Example", "Twenty-one", true}, 11), InboundVerdict::Forward);
  EXPECT_EQ(sync.publications()[1].alias, "Twenty-one");
  EXPECT_TRUE(sync.publications()[1].alias_flag);
  EXPECT_EQ(sync.take_alias({"s21.example", "Again", false}, 11), InboundVerdict::Drop)
      << "with no publication before it, a name other than the peer's is a mismatch";

  // Each case follows a publication of its own server.
  struct AliasCase {
    const char* what;
    std::int32_t id;
    bool other_message_first;
    ServerAlias alias;
    std::int32_t origin;
    InboundVerdict verdict;
  };
  const AliasCase aliases[] = {
      {"another server's name", 30, false, {"s99.example", "x", false}, 11, InboundVerdict::Drop},
      {"after another message", 31, true, {"s31.example", "x", false}, 11, InboundVerdict::Drop},
      {"the peer's own, from the peer",
       32,
       true,
       {"Peer.Example", "The peer", true},
       11,
       InboundVerdict::Forward},
      {"the peer's own, from another origin",
       33,
       true,
       {"peer.example", "x", false},
       20,
       InboundVerdict::Drop},
  };
  for (const AliasCase& c : aliases) {
    SCOPED_TRACE(c.what);
    const std::string host = "s" + std::to_string(c.id) + ".example";
    ASSERT_EQ(sync.take_publication(runtime_test_publication(host, c.id, 11), host + ":8888"),
              InboundVerdict::Forward);
    if (c.other_message_first) {
      sync.other_message();
    }
    EXPECT_EQ(sync.take_alias(c.alias, c.origin), c.verdict);
  }
  EXPECT_EQ(sync.peer_alias(), "The peer");
  EXPECT_TRUE(sync.peer_alias_flag());
  EXPECT_EQ(sync.publications()[0].alias, "") << "s20 kept no alias";
}

class ServerTopologyMessagesTest : public LinkRuntimeFixture {
protected:
  void SetUp() override {
    runtime = make_runtime(runtime_test_identity(), 2048, notice_desk());
    desk = std::make_shared<LinkAdmissionDesk>(runtime, hooks());
    (void)link("north", 11, LinkSessionState::Handshaking, 5);
    ASSERT_TRUE(
        activate_link(*runtime, runtime_test_publication("north.example", 11, 7), "north", 5, 7));
    commit(runtime->registry().lock(), "north");
    east = link("east", 12, LinkSessionState::Synchronized);
    insert(StoredLinkedServer{.host = "far.example"});
    insert(StoredLinkedServer{.host = "victim.example"});
  }

  LinkNoticeDesk notice_desk() {
    LinkNoticeDesk notices;
    notices.server_label = "hub.example";
    notices.notifier.max_payload = 2048;
    notices.notifier.console_name = [] { return std::string("Console"); };
    notices.notifier.operation_log =
        [this](std::string_view, std::optional<std::uint64_t>, std::string_view text,
               const std::optional<NoticeFields>&) { told.emplace_back(text); };
    return notices;
  }
  LinkRetirementHooks hooks() {
    LinkRetirementHooks made;
    made.drop_offline_server = [this](std::int32_t id,
                                      std::uint64_t) -> boost::asio::awaitable<void> {
      offline.push_back(id);
      co_return;
    };
    return made;
  }

  InboundVerdict deliver(std::uint16_t type, LinkFrame frame, bool via_broadcast,
                         std::int32_t origin, std::uint64_t generation = 5) {
    InboundLinkContext context{desk, "north", generation, 11, LinkDialect::Kestrum};
    InboundLinkMessage message{std::move(frame), via_broadcast, origin};
    return run_coro(io, [&]() -> boost::asio::awaitable<InboundVerdict> {
      if (type == 8011) {
        co_return co_await handle_server_publication(std::move(context), nullptr,
                                                     std::move(message));
      }
      if (type == 8029) {
        co_return co_await handle_server_alias(std::move(context), nullptr, std::move(message));
      }
      co_return co_await handle_server_unlink(std::move(context), std::move(message));
    });
  }
  InboundVerdict publish(const ServerPublication& publication, bool via_broadcast = true) {
    return deliver(8011, topology_8011(publication), via_broadcast, publication.parent_id);
  }

  std::vector<std::int32_t> table_ids() {
    return runtime->with_publications([](ServerPublicationTable& table) {
      std::vector<std::int32_t> ids;
      for (const ServerPublication& publication : table.publications()) {
        ids.push_back(publication.server_id);
      }
      return ids;
    });
  }
  const std::string* route_of(std::int32_t id) {
    return runtime->registry().lock()->topology().route_of(id);
  }

  std::shared_ptr<LinkAdmissionDesk> desk;
  std::shared_ptr<LinkOutbox> east;
  std::vector<std::string> told;
  std::vector<std::int32_t> offline;
};

TEST_F(ServerTopologyMessagesTest, ALivePublicationIsRecordedRoutedPassedOnAndTold) {
  (void)east->take();
  EXPECT_EQ(publish(runtime_test_publication("far.example", 20, 11)), InboundVerdict::Forward);
  EXPECT_EQ(publish(runtime_test_publication("deep.example", 21, 20)), InboundVerdict::Forward);
  EXPECT_EQ(table_ids(), (std::vector<std::int32_t>{11, 20, 21}));
  ASSERT_NE(route_of(21), nullptr);
  EXPECT_EQ(*route_of(21), "north");
  const std::vector<std::string> passed_on = runtime_test_received(*east);
  ASSERT_EQ(passed_on.size(), 2U);
  EXPECT_EQ(passed_on[0].substr(0, 17), "8011:far.example ");
  EXPECT_EQ(told, (std::vector<std::string>{"Server far.example linked thru north.example.",
                                            "Server deep.example linked thru far.example."}));
}

TEST_F(ServerTopologyMessagesTest, RefusedPublicationsChangeNothing) {
  ASSERT_EQ(publish(runtime_test_publication("far.example", 20, 11)), InboundVerdict::Forward);
  (void)east->take();
  told.clear();
  const std::vector<std::int32_t> before = table_ids();
  struct Case {
    const char* what;
    LinkFrame frame;
    bool via_broadcast;
    std::uint64_t generation;
    InboundVerdict verdict;
    const char* line;
  };
  const Case cases[] = {
      {"not enveloped", topology_8011(runtime_test_publication("new.example", 30, 11)), false, 5,
       InboundVerdict::Drop, "error_id=8011-not-broadcast"},
      {"unreadable", topology_frame(8011, "new.example 8888 first"), true, 5, InboundVerdict::Drop,
       "error_id=8011-unreadable"},
      {"a control character in the host",
       topology_frame(8011, "new\x7f.example 8888 first 30 shown 11 1 op 1"), true, 5,
       InboundVerdict::Drop, "error_id=8011-unreadable"},
      {"a parent not behind the link",
       topology_8011(runtime_test_publication("new.example", 30, 99)), true, 5,
       InboundVerdict::Forward,
       "KESTRUM_SERVER_LINK_SYNC_DISCARDED code=8011 action=unknown-parent-handle"},
      {"a handle known already", topology_8011(runtime_test_publication("again.example", 20, 11)),
       true, 5, InboundVerdict::Drop, "error_id=8011-duplicate-handle"},
      {"the peer's own handle", topology_8011(runtime_test_publication("again.example", 11, 20)),
       true, 5, InboundVerdict::Drop, "error_id=8011-duplicate-handle"},
      {"this server's handle", topology_8011(runtime_test_publication("again.example", 7, 11)),
       true, 5, InboundVerdict::Drop, "error_id=8011-duplicate-handle"},
      {"a link whose server is not published by it",
       topology_8011(runtime_test_publication("new.example", 30, 11)), true, 6,
       InboundVerdict::EndLink, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lines.clear();
    EXPECT_EQ(deliver(8011, c.frame, c.via_broadcast, 11, c.generation), c.verdict);
    if (c.line != nullptr) {
      EXPECT_EQ(lines_with(c.line), 1U);
    }
    EXPECT_EQ(table_ids(), before);
    EXPECT_EQ(route_of(30), nullptr);
    EXPECT_TRUE(east->take().empty());
  }
  EXPECT_EQ(
      told,
      (std::vector<std::string>{
          "Warning: error adding server new.example to list: invalid parent handle: 99.",
          "Warning: server again.example has invalid handle. This might cause chaos in network.",
          "Warning: server again.example has invalid handle. This might cause chaos in network.",
          "Warning: server again.example has invalid handle. This might cause chaos in network.",
      }));
}

TEST_F(ServerTopologyMessagesTest,
       AnAliasAppliesOnlyToAServerBehindTheLinkAndIsStoredUnderItsHost) {
  ASSERT_EQ(publish(runtime_test_publication("far.example", 20, 11)), InboundVerdict::Forward);
  struct Case {
    const char* what;
    std::string payload;
    bool via_broadcast;
    std::int32_t origin;
    InboundVerdict verdict;
    const char* line;
  };
  const Case cases[] = {
      {"not enveloped", "far.example Direct 1", false, 20, InboundVerdict::Drop,
       "error_id=8029-not-broadcast"},
      {"from a server not behind the link", "far.example Stranger 1", true, 12,
       InboundVerdict::Drop, "KESTRUM_SERVER_LINK_SYNC_DISCARDED code=8029 action=unknown-handle"},
      {"unreadable", "", true, 20, InboundVerdict::Drop, "error_id=8029-unreadable"},
      // The name is another stored server's: the alias still goes to the origin's row.
      {"from the server behind it", "victim.example Far 1", true, 20, InboundVerdict::Forward,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lines.clear();
    EXPECT_EQ(deliver(8029, topology_frame(8029, c.payload), c.via_broadcast, c.origin), c.verdict);
    if (c.line != nullptr) {
      EXPECT_EQ(lines_with(c.line), 1U);
    }
  }
  const std::vector<PublicationRow> rows = runtime->with_publications(
      [](ServerPublicationTable& table) { return table.server_publication_rows(); });
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[1].alias, "Far");
  EXPECT_TRUE(rows[1].alias_flag);
  EXPECT_EQ(column("alias", "far.example"), "Far");
  EXPECT_EQ(column("COALESCE(alias, '')", "victim.example"), "");
}

TEST_F(ServerTopologyMessagesTest, AnUnlinkTakesTheServerAndWhatIsBehindItOrEndsThePeersLink) {
  ASSERT_EQ(publish(runtime_test_publication("far.example", 20, 11)), InboundVerdict::Forward);
  ASSERT_EQ(publish(runtime_test_publication("deep.example", 21, 20)), InboundVerdict::Forward);
  EXPECT_EQ(deliver(8027, topology_frame(8027, "bye"), false, 20), InboundVerdict::EndLink)
      << "an unlink is only taken enveloped";
  EXPECT_EQ(deliver(8027, topology_frame(8027, "bye"), true, 99), InboundVerdict::Drop);
  EXPECT_EQ(lines_with("error_id=8027-unknown-origin"), 1U);
  EXPECT_EQ(table_ids(), (std::vector<std::int32_t>{11, 20, 21}));

  EXPECT_EQ(deliver(8027, topology_frame(8027, "gone\x01now"), true, 20), InboundVerdict::Forward);
  EXPECT_EQ(table_ids(), (std::vector<std::int32_t>{11}));
  EXPECT_EQ(offline, (std::vector<std::int32_t>{20, 21}));

  EXPECT_EQ(deliver(8027, topology_frame(8027, "bye"), true, 11), InboundVerdict::EndLink);
  auto guard = runtime->registry().lock();
  const LinkSession* north = guard->session("north");
  EXPECT_TRUE(north == nullptr || north->state == LinkSessionState::Closed);
}

} // namespace
} // namespace kestrum::testing
