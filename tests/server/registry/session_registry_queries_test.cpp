#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extension/xkp_session_flags.hpp"
#include "registry/private_message_sessions.hpp"
#include "registry/session_registry.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

using Access = SessionRegistryTestAccess;

class SessionQueriesTest : public SessionRegistryTest {};

TEST(PreferredTerminal, PrefersLiveTerminalsWithADataPort) {
  struct Terminal {
    bool committed;
    bool closing;
    std::uint16_t data_port;
  };
  struct Case {
    std::string label;
    std::vector<Terminal> terminals;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"a live terminal with a port wins over an earlier firewalled one",
       {{true, false, 0}, {true, false, 6699}},
       1},
      {"the port's terminal closing, the live firewalled one",
       {{true, false, 0}, {true, true, 6699}},
       0},
      {"both closing, the first committed", {{true, true, 0}, {true, true, 6699}}, 0},
      {"a reservation first is skipped", {{false, false, 0}, {true, true, 0}}, 1},
      {"a live firewalled terminal after a closing one with a port",
       {{true, true, 6699}, {true, false, 0}},
       1},
      {"only reservations: the first of them", {{false, false, 0}, {false, false, 0}}, 0},
      {"the first of two live terminals with ports", {{true, false, 1}, {true, false, 2}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<SessionEntry> terminals;
    for (std::size_t i = 0; i < c.terminals.size(); ++i) {
      SessionEntry entry =
          new_reservation(test_session_id(static_cast<std::uint32_t>(i)), i + 1, i);
      if (c.terminals[i].committed) {
        entry.record.emplace();
        entry.record->identity.data_port = c.terminals[i].data_port;
      }
      entry.closing = c.terminals[i].closing;
      terminals.push_back(std::move(entry));
    }
    const SessionEntry* preferred = preferred_terminal(terminals);
    ASSERT_NE(preferred, nullptr);
    EXPECT_EQ(preferred - terminals.data(), static_cast<std::ptrdiff_t>(c.expected));
  }
  EXPECT_EQ(preferred_terminal({}), nullptr);
}

// A session's public endpoint: its IPv4 address (also IPv4-mapped) with the connecting
// port, only with a punch table, a port, and an address the Internet can reach.
TEST(PublicEndpoint, OnlyPublicIpv4AddressesWithAPortAndAPunchTable) {
  struct Case {
    const char* address;
    std::uint16_t port;
    bool punch_table;
    bool is_public;
  };
  const Case cases[] = {
      {"8.8.8.8", 6699, true, true},
      {"::ffff:93.184.216.34", 6699, true, true},
      {"8.8.8.8", 0, true, false},
      {"8.8.8.8", 6699, false, false},
      {"2001:4860::8888", 6699, true, false},
      {"0.0.0.0", 6699, true, false},
      {"10.1.2.3", 6699, true, false},
      {"::ffff:192.168.1.9", 6699, true, false},
      {"100.64.0.1", 6699, true, false},
      {"198.51.100.7", 6699, true, false},
      {"224.0.0.1", 6699, true, false},
      {"255.255.255.255", 6699, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    SessionRecord record;
    record.address = parse_ip_address(c.address).value();
    record.connecting_port = c.port;
    if (c.punch_table) {
      record.xkp_punch_table = std::make_shared<XkpPunchTable>();
    }
    const auto endpoint = public_ipv4(record);
    ASSERT_EQ(endpoint.has_value(), c.is_public);
    if (endpoint) {
      EXPECT_EQ(std::optional(endpoint->first), ipv4_form(record.address));
      EXPECT_EQ(endpoint->second, c.port);
    }
  }
}

TEST_F(SessionQueriesTest, LookupsFollowThePreferredTerminal) {
  const TestLogin alice{.name = "Alice", .account = test_account(1), .data_port = 0};
  const SessionHandle a = login(alice);
  TestLogin with_port = alice;
  with_port.data_port = 6699;
  const SessionHandle b = login(with_port);
  EXPECT_EQ(reg().snapshot_by_username("alice")->handle, b);
  EXPECT_EQ(reg().presence_profile_by_name("ALICE")->handle, b);
  const auto siblings = reg().sibling_session_snapshots(a);
  ASSERT_EQ(siblings.size(), 1u);
  EXPECT_EQ(siblings[0].handle, b);
  Access::mark_closing(reg(), b);
  EXPECT_EQ(reg().snapshot_by_username("alice")->handle, a);
  EXPECT_EQ(reg().user_profile_by_username("alice")->handle, a);
  Access::mark_closing(reg(), a);
  EXPECT_EQ(reg().snapshot_by_username("alice")->handle, a);
  // Closing terminals: listed by the snapshots of every committed terminal only.
  EXPECT_EQ(reg().snapshots_by_username("alice").size(), 2u);
  EXPECT_TRUE(reg().terminal_handles_by_username("alice").empty());
  EXPECT_TRUE(reg().terminal_views_by_username("alice").empty());
  EXPECT_FALSE(reg().is_user_online("alice").first);
}

TEST_F(SessionQueriesTest, OneLookupGivesAProfileWithItsKeyAliveCellAndTerminals) {
  const SessionHandle a = login({.name = "Carol", .account = test_account(4), .data_port = 0});
  const SessionHandle b = login({.name = "Carol", .account = test_account(4), .data_port = 6699});
  const auto view = reg().user_profile_with_terminals(a);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->profile.handle, a);
  EXPECT_EQ(view->profile.name, "Carol");
  EXPECT_EQ(view->username_key, "carol");
  ASSERT_EQ(view->terminals.size(), 2u);
  EXPECT_EQ(view->terminals[0].handle, a);
  EXPECT_EQ(view->terminals[0].data_port, 0);
  EXPECT_EQ(view->terminals[1].handle, b);
  EXPECT_EQ(view->terminals[1].data_port, 6699);
  ASSERT_TRUE(view->alive);
  EXPECT_TRUE(view->alive->load());

  // The cell a caller keeps tells it the terminal has gone, without asking again.
  ASSERT_TRUE(reg().end_session(a, false).value());
  EXPECT_FALSE(view->alive->load());
  EXPECT_FALSE(reg().user_profile_with_terminals(a).has_value());
  const auto remaining = reg().user_profile_with_terminals(b);
  ASSERT_TRUE(remaining.has_value());
  ASSERT_EQ(remaining->terminals.size(), 1u);
  EXPECT_EQ(remaining->terminals[0].handle, b);
  // A reservation has no profile yet.
  EXPECT_FALSE(reg().user_profile_with_terminals(reserve_only("Pending")).has_value());
}

TEST_F(SessionQueriesTest, OnlyReservedUserIsOffline) {
  reserve_only("Pending");
  EXPECT_TRUE(reg().is_name_taken("pending"));
  EXPECT_FALSE(reg().snapshot_by_username("pending").has_value());
  EXPECT_FALSE(reg().user_profile_by_username("pending").has_value());
  EXPECT_FALSE(reg().presence_profile_by_name("pending").has_value());
  EXPECT_FALSE(reg().online_seconds("pending", 2'000'000'000).has_value());
  EXPECT_FALSE(reg().is_user_online("pending").first);
  EXPECT_TRUE(reg().snapshots_by_username("pending").empty());
  const auto watches = reg().terminal_close_watches("pending");
  ASSERT_EQ(watches.size(), 1u);
  EXPECT_FALSE(watches[0].control.has_value());
}

// Every operation that takes a handle answers "absent" for a known id with another
// generation, and "present" for the right one.
TEST_F(SessionQueriesTest, StaleGenerationIsAbsentEverywhere) {
  struct Case {
    std::string label;
    std::function<bool(SessionRegistry&, const SessionHandle&)> found;
  };
  const std::vector<Case> cases = {
      {"snapshot_by_session",
       [](auto& r, auto& h) { return r.snapshot_by_session(h).has_value(); }},
      {"find_terminal_snapshot",
       [](auto& r, auto& h) { return r.find_terminal_snapshot("bob", h).has_value(); }},
      {"session_summary", [](auto& r, auto& h) { return r.session_summary(h).found(); }},
      {"session_account_view",
       [](auto& r, auto& h) { return r.session_account_view(h).has_value(); }},
      {"user_profile_by_session",
       [](auto& r, auto& h) { return r.user_profile_by_session(h).has_value(); }},
      {"username_of_session",
       [](auto& r, auto& h) { return r.username_of_session(h).has_value(); }},
      {"user_profile_with_terminals",
       [](auto& r, auto& h) { return r.user_profile_with_terminals(h).has_value(); }},
      {"shared_file_count", [](auto& r, auto& h) { return r.shared_file_count(h).has_value(); }},
      {"terminal_ids_of_same_user",
       [](auto& r, auto& h) { return r.terminal_ids_of_same_user(h).size() == 2; }},
      {"set_link_speed",
       [](auto& r, auto& h) {
         return r.set_link_speed(h, 1).outcome != LinkSpeedChange::Outcome::NotFound;
       }},
      {"set_link_speed_as (actor)",
       [](auto& r, auto& h) {
         const SessionHandle target = r.snapshot_by_username("carl")->handle;
         return r.set_link_speed_as(h, target, 1).has_value();
       }},
      {"demote_to_leech",
       [](auto& r, auto& h) { return r.demote_to_leech(h) != DemoteOutcome::NotFound; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RegistryHarness t;
    const TestLogin bob{
        .name = "bob", .level = UserLevel::Admin, .account = test_account(2), .secret = "pw"};
    const SessionHandle live = t.login(bob);
    t.login(bob); // a second terminal of the same user
    t.login({.name = "carl"});
    const SessionHandle stale{live.id, live.generation + 100};
    EXPECT_FALSE(c.found(t.reg(), stale));
    EXPECT_TRUE(c.found(t.reg(), live));
  }
  // A stale handle stands for itself alone.
  const SessionHandle handle = login({.name = "dora"});
  const SessionHandle stale{handle.id, handle.generation + 1};
  EXPECT_EQ(reg().terminal_ids_of_same_user(stale), std::vector<SessionHandle>{stale});
  EXPECT_EQ(reg().session_summary(stale).handle, stale);
}

TEST_F(SessionQueriesTest, TerminalForFileChoosesAmongHolders) {
  struct Case {
    std::string label;
    std::optional<std::vector<std::size_t>> holders; // indexes of the terminals listed
    bool firewalled_first;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"holders 2 and 3, port wanted", std::vector<std::size_t>{1, 2}, false, 2},
      {"holders 2 and 3, firewalled wanted", std::vector<std::size_t>{1, 2}, true, 1},
      {"no holder listed, port wanted", std::vector<std::size_t>{}, false, 2},
      {"no holder listed, firewalled wanted", std::vector<std::size_t>{}, true, 0},
      {"no answer", std::nullopt, false, 2},
      {"only a firewalled holder, port wanted", std::vector<std::size_t>{1}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RegistryHarness t;
    auto source = std::make_shared<FakeShareSource>();
    t.reg().install_share_count_source(source);
    const TestLogin user{.name = "eve", .account = test_account(5)};
    std::vector<SessionHandle> handles;
    for (const std::uint16_t port : std::initializer_list<std::uint16_t>{0, 0, 6699}) {
      TestLogin terminal = user;
      terminal.data_port = port;
      handles.push_back(t.login(terminal));
    }
    if (c.holders) {
      source->holders.emplace();
      for (const std::size_t index : *c.holders) {
        source->holders->push_back(handles[index]);
      }
    }
    const auto chosen = t.reg().terminal_for_file("eve", "song.mp3", c.firewalled_first);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->handle, handles[c.expected]);
  }
}

TEST_F(SessionQueriesTest, UserSharesFile) {
  const SessionHandle handle = login({.name = "eve"});
  EXPECT_EQ(reg().user_shares_file("eve", "a"), ShareAnswer::Unknown); // no catalogue yet
  auto source = std::make_shared<FakeShareSource>();
  reg().install_share_count_source(source);
  EXPECT_EQ(reg().user_shares_file("eve", "a"), ShareAnswer::Unknown); // no answer
  source->holders = std::vector<SessionHandle>{};
  EXPECT_EQ(reg().user_shares_file("eve", "a"), ShareAnswer::No);
  source->holders = std::vector<SessionHandle>{handle};
  EXPECT_EQ(reg().user_shares_file("eve", "a"), ShareAnswer::Yes);
  EXPECT_EQ(reg().user_shares_file("nobody", "a"), ShareAnswer::No);
}

TEST_F(SessionQueriesTest, UserIpv6Address) {
  struct Case {
    std::string address;
    bool substitute_ipv4;
    bool has_ipv6;
  };
  const std::vector<Case> cases = {
      {"192.0.2.1", false, false},
      {"::ffff:192.0.2.1", false, false},
      {"2001:db8::5", true, false},
      {"2001:db8::5", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + (c.substitute_ipv4 ? " with an IPv4 substitute" : ""));
    RegistryHarness t;
    const SessionHandle handle = t.login({.name = "Fay", .address = c.address});
    if (c.substitute_ipv4) {
      Access::edit(t.reg(), handle, [](SessionEntry& entry) {
        entry.record->identity.ipv4_address = Ipv4Octets{203, 0, 113, 9};
      });
    }
    const auto octets = t.reg().user_ipv6_address("FAY");
    EXPECT_EQ(octets.has_value(), c.has_ipv6);
    if (octets) {
      EXPECT_EQ(*octets, test_address(c.address).octets);
    }
  }
}

TEST_F(SessionQueriesTest, HotlistAndIgnoreListLookups) {
  const SessionHandle alice = login({.name = "alice"});
  Access::edit(reg(), alice, [](SessionEntry& entry) {
    entry.hotlist.push_back({"bob", "Bob"});
    entry.record->ignore_list =
        std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"troll"});
  });
  EXPECT_TRUE(reg().hotlist_contains("alice", "bob"));
  EXPECT_FALSE(reg().hotlist_contains("alice", "Bob"));      // compared byte for byte
  EXPECT_TRUE(reg().ignore_list_contains("alice", "TROLL")); // the asked nickname is folded
  EXPECT_FALSE(reg().ignore_list_contains("alice", "trol"));
  Access::mark_closing(reg(), alice);
  EXPECT_FALSE(reg().hotlist_contains("alice", "bob"));      // live terminals only
  EXPECT_TRUE(reg().ignore_list_contains("alice", "troll")); // closing ones included
}

TEST_F(SessionQueriesTest, OneLookupGivesWhatAPrivateMessageReadsOfBothUsers) {
  const SessionHandle a1 = login({.name = "Alice", .account = test_account(7)});
  const SessionHandle a2 = login({.name = "Alice", .account = test_account(7)});
  const SessionHandle a3 = login({.name = "Alice", .account = test_account(7)});
  Access::mark_closing(reg(), a3);
  const SessionHandle b1 =
      login({.name = "Bob", .account = test_account(8), .mode_mask = protocol::kUserModeMsg});
  const SessionHandle b2 = login({.name = "Bob", .account = test_account(8)});
  Access::edit(reg(), b1, [](SessionEntry& entry) {
    entry.record->ignore_list =
        std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"alice"});
  });

  PrivateMessageParties parties = PrivateMessageSessions(reg()).parties(a1, "bob");
  ASSERT_TRUE(parties.sender.has_value());
  EXPECT_EQ(parties.sender->name, "Alice");
  // The sender's other live terminals: neither itself nor a closing one.
  ASSERT_EQ(parties.sender_siblings.size(), 1u);
  EXPECT_EQ(parties.sender_siblings[0].handle, a2);
  ASSERT_TRUE(parties.recipient.has_value());
  EXPECT_EQ(parties.recipient->name, "Bob");
  EXPECT_TRUE(parties.recipient->ignores_sender); // by the sender's key
  EXPECT_FALSE(parties.recipient->refuses_messages); // b2 takes messages
  ASSERT_EQ(parties.recipient_terminals.size(), 2u);
  EXPECT_EQ(parties.recipient_terminals[0].handle, b1);
  EXPECT_TRUE(parties.recipient_terminals[0].refuses_messages);
  EXPECT_EQ(parties.recipient_terminals[1].handle, b2);

  // A closing terminal stays listed, not live; once its alive flag is clear only the
  // refusing terminal counts.
  Access::mark_closing(reg(), b2);
  Access::edit(reg(), b2, [](SessionEntry& entry) { entry.alive->store(false); });
  parties = PrivateMessageSessions(reg()).parties(a1, "bob");
  ASSERT_EQ(parties.recipient_terminals.size(), 2u);
  EXPECT_TRUE(parties.recipient_terminals[0].live);
  EXPECT_FALSE(parties.recipient_terminals[1].live);
  EXPECT_TRUE(parties.recipient->refuses_messages);

  // A recipient who is nowhere, and a sender who is gone.
  parties = PrivateMessageSessions(reg()).parties(a1, "carl");
  EXPECT_TRUE(parties.sender.has_value());
  EXPECT_FALSE(parties.recipient.has_value());
  EXPECT_TRUE(parties.recipient_terminals.empty());
  EXPECT_FALSE(
      PrivateMessageSessions(reg()).parties(SessionHandle{test_session_id(99), 1}, "bob").sender);
}

// The sender is found by its session id through every change of the user map: other
// users arriving (the map grows and rehashes), the user's first terminal leaving while
// a second stays, and the user leaving and coming back under the same name.
TEST_F(SessionQueriesTest, APrivateMessageFindsItsSenderThroughUserComingsAndGoings) {
  const TestLogin alice{.name = "Alice", .account = test_account(7)};
  const SessionHandle first = login(alice);
  const SessionHandle second = login(alice);
  std::vector<SessionHandle> others;
  for (int i = 0; i < 300; ++i) {
    others.push_back(login({.name = "user" + std::to_string(i)}));
  }
  auto sender_name = [&](const SessionHandle& sender) {
    const PrivateMessageParties parties = PrivateMessageSessions(reg()).parties(sender, "user299");
    EXPECT_TRUE(parties.recipient.has_value());
    return parties.sender ? parties.sender->name : std::string("(none)");
  };
  EXPECT_EQ(sender_name(first), "Alice");
  EXPECT_EQ(sender_name(others.front()), "user0");

  ASSERT_EQ(reg().end_session(first, true), true);
  EXPECT_EQ(sender_name(first), "(none)");
  EXPECT_EQ(sender_name(second), "Alice");
  EXPECT_TRUE(PrivateMessageSessions(reg()).parties(second, "user299").sender_siblings.empty());

  ASSERT_EQ(reg().end_session(second, true), true);
  EXPECT_EQ(sender_name(second), "(none)");
  const SessionHandle back = login({.name = "ALICE"});
  EXPECT_EQ(sender_name(back), "ALICE");
  EXPECT_EQ(PrivateMessageSessions(reg()).parties(others[5], "alice").recipient->name, "ALICE");
}

TEST_F(SessionQueriesTest, NicknamesFoldPerCharacterWithoutContextRules) {
  struct Case {
    std::string typed;
    std::string other_spelling;
  };
  const std::vector<Case> cases = {
      {"\xc3\x84rger", "\xc3\xa4RGER"},                         // Ärger / äRGER
      {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x83"}, // ΣΑΣ / σασ, no final sigma
      {"\xc4\xb0stanbul", "i\xcc\x87stanbul"},                  // İstanbul / i + U+0307
      {"MiXeD", "mixed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    RegistryHarness t;
    t.login({.name = c.typed});
    EXPECT_TRUE(t.reg().is_name_taken(c.other_spelling));
    EXPECT_TRUE(t.reg().snapshot_by_username(nick_key(c.other_spelling)).has_value());
    EXPECT_EQ(nick_key(c.typed), nick_key(c.other_spelling));
  }
  EXPECT_EQ(nick_key("\xc4\xb0"), "i\xcc\x87"); // longer than the name
  EXPECT_EQ(nick_key("\xef\xbc\xa1"),
            "\xef\xbd\x81"); // fullwidth Ａ lower-cases, is not made ASCII
}

TEST_F(SessionQueriesTest, ShareFiguresSumEveryTerminalOfTheUser) {
  const TestLogin alice{.name = "alice", .account = test_account(1)};
  const SessionHandle a1 = login(alice);
  const SessionHandle a2 = login(alice);
  const SessionHandle bob = login({.name = "bob"});
  const std::vector<SessionHandle> none;
  EXPECT_FALSE(reg().share_figures_for(std::vector<SessionHandle>{a1}).has_value()); // no source
  EXPECT_EQ(reg().shared_file_count(a1), 0u); // the stored count stands

  auto source = std::make_shared<FakeShareSource>();
  reg().install_share_count_source(source);
  EXPECT_EQ(reg().share_figures_for(none), std::vector<ShareFigures>{});
  EXPECT_TRUE(source->asked.empty());
  source->counts[a1] = {.files = 2, .bytes = 20};
  source->counts[a2] = {.files = 3, .bytes = 30};
  const std::vector<SessionHandle> asked = {a2, bob, a1};
  const auto figures = reg().share_figures_for(asked);
  ASSERT_TRUE(figures.has_value());
  EXPECT_EQ(*figures, (std::vector<ShareFigures>{{5, 50}, {0, 0}, {5, 50}}));
  ASSERT_EQ(source->asked.size(), 1u); // one batch, sorted, without duplicates
  std::vector<SessionHandle> expected = {a1, a2, bob};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(source->asked[0], expected);

  EXPECT_EQ(reg().shared_file_count(bob), 0u); // the source does not list bob: 0
  EXPECT_EQ(reg().shared_file_count(a2), 5u); // the live figure of the whole user
  EXPECT_EQ(reg().user_profile_by_username("alice")->shared_files, 5u);
}

TEST_F(SessionQueriesTest, OnlineSeconds) {
  login({.name = "gus"});
  EXPECT_EQ(reg().online_seconds("GUS", clock->unix_seconds() + 75), 75u);
  EXPECT_EQ(reg().online_seconds("gus", clock->unix_seconds() - 5), 0u);
  Access::edit(reg(), reg().snapshot_by_username("gus")->handle,
               [](SessionEntry& entry) { entry.alive->store(false); });
  EXPECT_FALSE(reg().online_seconds("gus", clock->unix_seconds()).has_value());
}

} // namespace
} // namespace kestrum
