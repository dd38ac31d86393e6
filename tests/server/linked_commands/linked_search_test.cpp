// Searches and browses across links as the linked command families run them: the
// answering side of 200 and 211 (every refusal still ends the requester's search over
// the origin link), the results and ends at the requester, and a server between two
// others passing searches and their answers on.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "accounts/login_auth.hpp"
#include "guild/guild_query_relay.hpp"
#include "guild/guild_service.hpp"
#include "linked_commands/link_search_desk.hpp"
#include "linked_share_query/local_search_coordinator.hpp"
#include "points/point_store.hpp"
#include "protocol/links/link_envelope.hpp"
#include "texts/protocol_text.hpp"
#include "server/guild/guild_test_support.hpp"
#include "server/linked_commands/linked_command_fixture.hpp"
#include "server/linked_commands/recording_search_links.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/captured_lines.hpp"
#include "server/support/decoded_frames.hpp"

namespace kestrum::linked_command_test {
namespace {

// The share limits of a server whose sharing and searching are paused.
ShareLimits paused_shares() {
  // Just this flag differs from the default limits, so storing ShareLimits{} lifts the pause
  // again.
  ShareLimits limits;
  limits.search_paused = true;
  return limits;
}


constexpr std::int32_t kFarId = 33;
constexpr std::uint64_t kFarGeneration = 9;
// A link is a server id with a generation. Both have to agree with the origin of a command, which
// is how the tests tell a current link from a stale one.
const LinkRef kSourceLink{kPeerId, kGeneration};
const LinkRef kFarLink{kFarId, kFarGeneration};

// The link side of searches: records what goes over which link.
class FakeSearchLinks final : public testing::RecordingSearchLinks {
public:
  // The defaulted comparison covers link, type, payload and `as`, so comparing whole vectors also
  // checks the order of sending and in whose name each frame went.
  struct Sent {
    LinkRef link;
    std::uint16_t type = 0;
    std::string payload;
    std::int32_t as = 0; // the farther server it was passed on for; 0: this server's own
    friend bool operator==(const Sent&, const Sent&) = default;
  };
  // One link is up at first. Tests of local searches that need more replace `links`, while
  // `downstream` is set where a linked search is to be passed on.
  FakeSearchLinks() { links = {kSourceLink}; }
  std::vector<Sent> sent;

  // The first link with the generation wins. kSourceLink and kBehindSource share one, so a list
  // with both has to put kSourceLink first for it to be found.
  std::optional<LinkRef> link_of(std::uint64_t generation) const override {
    for (const LinkRef& link : links) {
      if (link.generation == generation) {
        return link;
      }
    }
    return std::nullopt;
  }
  // Records even for a link listed in `dead`, and leaves `as` at 0. Frames that a test expects not
  // to be sent must therefore be held back by the desk.
  bool send(const LinkRef& link, LinkFrame frame) override {
    sent.push_back({link, frame.message_type, std::string(frame.payload.view())});
    return true;
  }
  // The servers over `of`: each link's neighbour, then `beyond`.
  std::vector<std::int32_t> beyond;
  // With `of` holding kFarLink and `beyond` holding 66, the result is 33, then 66.
  std::vector<std::int32_t> servers_over(const std::vector<LinkRef>& of) const override {
    std::vector<std::int32_t> servers;
    for (const LinkRef& link : of) {
      servers.push_back(link.server_id);
    }
    servers.insert(servers.end(), beyond.begin(), beyond.end());
    return servers;
  }
  bool send_as(const LinkRef& link, std::int32_t origin, LinkFrame frame) override {
    sent.push_back({link, frame.message_type, std::string(frame.payload.view()), origin});
    return true;
  }
  // Follows the same state as the loss of a link, so a test makes the gate refuse by putting the
  // link in `dead`.
  bool gate_refuses(const LinkRef& link) const override { return !alive(link); }

  // An 8100 as (recipient, inner type, inner payload).
  static std::tuple<std::string, std::uint16_t, std::string> relayed(const Sent& sent) {
    // The decoded value is read through views, so `frame` stays a local until the strings returned
    // below have been copied out.
    const protocol::Frame frame{sent.type, protocol::SharedBytes::copy_of(sent.payload)};
    const auto decoded = protocol::decode_word_frame(frame, protocol::kWireMaxPayload);
    EXPECT_TRUE(decoded.is_parsed());
    return {std::string(decoded.value().word), decoded.value().inner.message_type,
            std::string(decoded.value().inner.payload.view())};
  }
};

// Members are public because the setup functions in the case tables reach them through a
// LinkedSearch&, which protected access would refuse even inside a derived test.
class LinkedSearch : public LinkedCommandFixture {
public:
  using LinkedCommandFixture::add_remote;
  using LinkedCommandFixture::runtime;

  // The desk's own tasks (watches of relayed searches and browses) run here, when a test
  // lets them.
  boost::asio::io_context tasks;
  // The links and the table are declared before `desk`, whose initializer calls make_desk and
  // hands both over. In the other order the desk would be given pointers not yet constructed.
  std::shared_ptr<FakeSearchLinks> search_links = std::make_shared<FakeSearchLinks>();
  std::shared_ptr<PendingSearchTable> table = std::make_shared<PendingSearchTable>();
  std::shared_ptr<LinkSearchDesk> desk = make_desk(LinkSearchDeskParts{});
  testing::CapturedLines captured;
  // Places taken by a test stay taken while they are held here. Declared after `desk`, they are
  // destroyed before the fixture's own pointer to it.
  std::vector<DispatchPlace> held_places;

  // Builds a desk from the caller's parts but overwrites links, table, egress, watch interval and
  // spawn. What a test can choose is the rest, such as the gate and the deadlines.
  std::shared_ptr<LinkSearchDesk> make_desk(LinkSearchDeskParts parts) {
    parts.links = search_links;
    parts.table = table;
    parts.egress = runtime->egress;
    // Short enough that the 50 ms the tests give to `tasks` cover several watches.
    parts.watch_interval = std::chrono::milliseconds(5);
    // The task is started on `tasks`, not on `io`, so a watch or deadline does nothing until the
    // test runs that context. True reports it as accepted.
    parts.spawn = [this](std::string_view, auto task) {
      boost::asio::co_spawn(tasks, task(tasks.get_executor()), boost::asio::detached);
      return true;
    };
    return std::make_shared<LinkSearchDesk>(std::move(parts));
  }

  LinkCommandOutcome command(std::uint16_t type, std::string payload, LinkCommandOrigin origin) {
    // A new context for each command picks up the current `desk`, so a test can replace the desk
    // between two commands.
    auto context = std::make_shared<const LinkedCommandContext>(LinkedCommandContext{runtime, links, desk});
    LinkFrame frame{type, protocol::SharedBytes::freeze(std::move(payload))};
    if (beside_tasks) {
      return testing::run_coro_beside_tasks(io, [&] { return run_link_command(context, origin, frame); });
    }
    return testing::run_coro(io, [&] { return run_link_command(context, origin, frame); });
  }
  bool beside_tasks = false; // a search coordinator runs on `io` meanwhile
  LinkCommandOutcome from_source(std::uint16_t type, std::string payload) {
    // A search arrives flooded through the network, while browses, results and ends are addressed
    // to one server.
    const std::uint8_t route = type == 200 ? kLinkRouteBroadcast : kLinkRouteAddressed;
    return command(type, std::move(payload), LinkCommandOrigin{route, kLinkTextUtf8, kPeerId, kGeneration});
  }
  LinkCommandOutcome from_far(std::uint16_t type, std::string payload) {
    return command(type, std::move(payload), LinkCommandOrigin{kLinkRouteAddressed, kLinkTextUtf8, kFarId,
                                                               kFarGeneration});
  }
  bool logged(std::string_view part) const {
    // Looks for a part of a line, so a case can name the error id without repeating the other
    // fields.
    return std::ranges::any_of(captured.lines, [&](const std::string& line) {
      return line.find(part) != std::string::npos;
    });
  }
};

using Sent = FakeSearchLinks::Sent;

TEST_F(LinkedSearch, EveryAcceptedSearchEndsWithOne8019AndRefusalsCarryTheirText) {
  struct Case {
    const char* what;
    std::string payload;
    std::function<void(LinkedSearch&)> setup;
    std::vector<std::uint16_t> types; // sent back, in order
    const char* line;                 // written, or empty
  };
  // The leading space separates the requester from the query: "ann" + query gives "ann FILENAME
  // CONTAINS ...".
  const std::string query = " FILENAME CONTAINS \"song\"";
  // The two payloads that yield no usable requester, a leading space and broken UTF-8, send
  // nothing back, as there is no name to address. The other cases end with an 8019, whatever the
  // reason for the refusal.
  const std::vector<Case> cases{
      {"the requester alone", "ann", {}, {8019}, ""},
      {"a leading space", " ann" + query, {}, {}, "error_id=invalid-request-payload"},
      {"a requester that is not UTF-8", "\xff\xfe" + query, {}, {}, "error_id=invalid-requester-encoding"},
      {"an unknown requester", "zed" + query, {}, {8019}, ""},
      {"a requester of another generation", "old" + query,
       [](LinkedSearch& t) { t.add_remote("old", UserLevel::User, 5); }, {8019},
       "error_id=requester-route-mismatch"},
      {"remote searches off", "ann" + query,
       [](LinkedSearch& t) {
         RuntimeLimits limits;
         limits.remote_search_enabled = false;
         t.runtime->runtime_limits.store(limits);
       },
       {8019}, ""},
      {"a Leech", "lee" + query, [](LinkedSearch& t) { t.add_remote("lee", UserLevel::Leech); }, {8019}, ""},
      {"sharing paused", "ann" + query,
       [](LinkedSearch& t) { t.runtime->share_limits.store(paused_shares()); },
       {8100, 8019}, ""},
      {"the gate refusing a link", "ann" + query,
       [](LinkedSearch& t) {
         // The gate is one of the desk's parts, so this case needs a desk of its own. The 8019 is
         // still expected: the gate refuses the search, not its end.
         LinkSearchDeskParts parts;
         parts.search_gate = true;
         t.desk = t.make_desk(std::move(parts));
         t.search_links->dead = {kSourceLink};
       },
       {8019}, ""},
      {"no dispatch place", "ann" + query,
       [](LinkedSearch& t) {
         // Takes places until none is left and keeps them, as a place that is dropped becomes free
         // again.
         while (auto place = t.desk->places().try_take()) {
           t.held_places.push_back(std::move(*place));
         }
       },
       {8019}, "error_id=dispatch-queue-full"},
      {"a query with no searchable word", "ann FILENAME CONTAINS \"\"", {}, {8019}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from the same state, because a setup may have changed the limits, the
    // desk, the dead links or the directory for the case before it.
    search_links->sent.clear();
    captured.lines.clear();
    runtime->runtime_limits.store(RuntimeLimits{});
    runtime->share_limits.store(ShareLimits{});
    held_places.clear();
    desk = make_desk(LinkSearchDeskParts{});
    search_links->dead.clear();
    directory->entries.clear();
    add_remote("ann");
    // An empty std::function tests false, so cases with {} run on the reset state. The setup comes
    // last, or the resets would undo it.
    if (c.setup) {
      c.setup(*this);
    }
    // Refused or searched, the outcome is Answered: with no downstream link there is nowhere to
    // pass the search on to.
    EXPECT_EQ(from_source(200, c.payload), LinkCommandOutcome::Answered);
    std::vector<std::uint16_t> types;
    for (const Sent& sent : search_links->sent) {
      types.push_back(sent.type);
      EXPECT_EQ(sent.link, kSourceLink);
    }
    EXPECT_EQ(types, c.types);
    if (!c.types.empty() && c.types.back() == 8019) {
      // The end names the requester: "ann FILENAME ..." is cut at its first space to "ann". A
      // payload of just "ann" has no space, find gives npos, and substr keeps it whole.
      EXPECT_EQ(search_links->sent.back().payload, c.payload.substr(0, c.payload.find(' ')));
    }
    // Checked in both directions: a case without an expected line fails if something is written.
    EXPECT_EQ(captured.lines.empty(), std::string_view(c.line).empty());
    if (!std::string_view(c.line).empty()) {
      EXPECT_TRUE(logged(c.line));
    }
  }
}

TEST_F(LinkedSearch, APausedServerTellsTheRemoteRequesterWhy) {
  add_remote("ann");
  runtime->share_limits.store(paused_shares());
  (void)from_source(200, "ann FILENAME CONTAINS \"song\"");
  // ASSERT, since sent[0] is read next. The reason comes first and the 8019 second, so the
  // requester sees it before the search ends.
  ASSERT_EQ(search_links->sent.size(), 2U);
  const auto [recipient, type, text] = FakeSearchLinks::relayed(search_links->sent[0]);
  EXPECT_EQ(recipient, "ann");
  // The 8100 is the envelope that carries a client frame to a user on another server; inside is
  // the 404 notice that ann's client is shown.
  EXPECT_EQ(type, 404);
  EXPECT_EQ(text, render_protocol_text(ProtocolTextKey::SHARE_PAUSED_MAINTENANCE, ProtocolLanguage::English, {}));
}

// The points share gate: below the required file count a User's search is refused with
// the reason (an 8100 before the 8019); Moderators and friends pass, and so does every
// requester while the gate is off.
TEST_F(LinkedSearch, ThePointsShareGateRefusesRequestersWithTooFewFiles) {
  testing::AccountDatabase db;
  BlockingPool pool{1};
  db.add_account(1, "reg");
  db.add_account(2, "pal");
  // Of the two accounts just pal is a friend. reg shows that having an account is not enough to
  // pass the gate.
  db.exec("INSERT INTO friend_accounts (account_id) VALUES (" + testing::blob_literal(testing::test_id(2)) + ")");
  auto authority = LoginAuthority::create(pool, db.database(), 1);
  ASSERT_TRUE(authority);
  runtime->login_authority = std::make_shared<const LoginAuthority>(std::move(*authority));
  // Writes the settings and then makes a new store, so a case cannot see settings that a store
  // read for the case before.
  const auto gate = [&](bool on) {
    db.exec(std::string("UPDATE app_settings SET json_value = json_set(json_value, '$.enabled', json('true'), "
                        "'$.searchBlock.shareCount', json('{\"enabled\":") +
            (on ? "true" : "false") + ",\"value\":5}')) WHERE section = 'points'");
    runtime->point_store = std::make_shared<const DatabasePointStore>(db.database(), nullptr);
  };
  struct Case {
    const char* nick;
    UserLevel level;
    std::uint64_t files;
    bool gate_on;
    bool refused;
  };
  // With a required count of 5, ann is refused at 4 files and passes at 5: the limit itself is
  // enough. With the gate off she passes with 0.
  const Case cases[] = {
      {"ann", UserLevel::User, 4, true, true},      {"ann", UserLevel::User, 5, true, false},
      {"ann", UserLevel::User, 0, false, false},    {"mod", UserLevel::Moderator, 0, true, false},
      {"reg", UserLevel::User, 4, true, true},      {"pal", UserLevel::User, 4, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.nick) + " " + std::to_string(c.files));
    gate(c.gate_on);
    directory->entries.clear();
    search_links->sent.clear();
    // add_remote returns the directory's entry, so the file count is set on what the search will
    // look up.
    add_remote(c.nick, c.level).shared_files = c.files;
    // The query has no searchable word, so a search that passes the gate ends at once with its
    // 8019. The 8100 in front is then the one difference a refusal makes.
    EXPECT_EQ(from_source(200, std::string(c.nick) + " FILENAME CONTAINS \"\""), LinkCommandOutcome::Answered);
    std::vector<std::uint16_t> types;
    for (const Sent& sent : search_links->sent) {
      types.push_back(sent.type);
    }
    const std::vector<std::uint16_t> expected =
        c.refused ? std::vector<std::uint16_t>{8100, 8019} : std::vector<std::uint16_t>{8019};
    EXPECT_EQ(types, expected);
    if (c.refused && !search_links->sent.empty()) {
      const auto [recipient, type, text] = FakeSearchLinks::relayed(search_links->sent[0]);
      EXPECT_EQ(type, 404);
      // The notice names the required count, 5, which differs from the 4 files of the refused
      // requesters.
      EXPECT_NE(text.find('5'), std::string::npos) << text;
    }
  }
}

class LinkedSearchResults : public LinkedSearch {
public:
  // Two terminals of ann (the table does not ask the registry).
  SessionHandle utf8_terminal{test_session_id(901), 1};
  // The handle itself says nothing of the encoding; it is the `utf8` argument of open_search that
  // makes this terminal a CP932 one.
  SessionHandle cp932_terminal{test_session_id(902), 1};

  // Does in the table what a local search does before linked results can arrive: take a sequence,
  // enter the search, then mark it as dispatched with the peers it awaits and its result limit.
  // The wake callback is empty because the tests read the table directly.
  std::uint64_t open_search(const SessionHandle& terminal, bool utf8, std::uint64_t limit,
                            std::set<SearchPeer> peers = {{0, search_peer_id(kPeerId, kGeneration)}}) {
    const std::uint64_t sequence = table->next_sequence();
    EXPECT_TRUE(table->insert({"ann", terminal}, sequence, [] {}, utf8));
    EXPECT_TRUE(table->mark_dispatched({"ann", terminal}, sequence, std::move(peers), limit));
    return sequence;
  }
  std::vector<std::string> results(const SessionHandle& terminal, std::uint64_t sequence) {
    std::vector<std::string> payloads;
    for (const protocol::SharedBytes& frame : table->take_results({"ann", terminal}, sequence)) {
      // next_packed_frame takes the view by reference, so it needs a variable of its own. The
      // payload is kept and the frame's type is not checked here.
      std::string_view bytes = frame.view();
      payloads.emplace_back(protocol::next_packed_frame(bytes)->payload);
    }
    return payloads;
  }
};

TEST_F(LinkedSearchResults, ResultsReachTheSearchesThatAwaitTheirLinkWithinTheLimit) {
  // With a limit of 2, one.mp3 and two.mp3 fill the search and three.mp3 is dropped.
  const std::uint64_t search = open_search(utf8_terminal, true, 2);
  // "Ann" and " ann" both reach ann's search: the name is matched without case, and the leading
  // space that spoils a 200 is accepted here. The bare "ann" carries no result.
  for (const char* payload : {"Ann \"one.mp3\" 1", " ann \"two.mp3\" 2", "ann \"three.mp3\" 3", "ann"}) {
    EXPECT_EQ(from_source(8018, payload), LinkCommandOutcome::Executed);
  }
  (void)from_far(8018, "ann \"far.mp3\" 4");
  // The requester's name has been taken off, leaving what a client expects in a result. The far
  // link was not among the peers of this search.
  EXPECT_EQ(results(utf8_terminal, search), (std::vector<std::string>{"\"one.mp3\" 1", "\"two.mp3\" 2"}));
}

TEST_F(LinkedSearchResults, AResultACp932ClientCannotHoldIsSkippedForItAlone) {
  // Both searches are ann's and await the same link, so one 8018 is offered to both and has to be
  // converted for each terminal separately.
  const std::uint64_t wide = open_search(utf8_terminal, true, 10);
  const std::uint64_t narrow = open_search(cp932_terminal, false, 10);
  (void)from_source(8018, "ann \"\xf0\x9f\x8e\xb5.mp3\" 1");
  (void)from_source(8018, "ann \"plain.mp3\" 2");
  EXPECT_EQ(results(utf8_terminal, wide).size(), 2U);
  // The first name holds a character outside CP932. It is left out for this terminal, and the
  // later result still arrives.
  EXPECT_EQ(results(cp932_terminal, narrow), (std::vector<std::string>{"\"plain.mp3\" 2"}));
}

TEST_F(LinkedSearchResults, EachEndFinishesOneServersPartOfOneSearch) {
  // Two parts are awaited, one for each server. The limit of 10 leaves room, so a result missing
  // at the end was not dropped for the cap.
  const std::uint64_t search = open_search(utf8_terminal, true, 10,
                                           {{0, search_peer_id(kPeerId, kGeneration)},
                                            {0, search_peer_id(kFarId, kFarGeneration)}});
  (void)command(8019, "ann", LinkCommandOrigin{kLinkRouteAddressed, kLinkTextUtf8, kPeerId, kGeneration + 1});
  // The server id is right but the generation is one too high, so neither part is finished.
  EXPECT_EQ(table->outstanding({"ann", utf8_terminal}, search).size(), 2U) << "a stale generation";
  (void)from_source(8019, "Ann");
  EXPECT_FALSE(table->all_parts_ended({"ann", utf8_terminal}, search));
  (void)from_source(8018, "ann \"after-end.mp3\" 1");
  (void)from_far(8019, "ann");
  EXPECT_TRUE(table->all_parts_ended({"ann", utf8_terminal}, search));
  // after-end.mp3 came over the source link after that link's own end, so it no longer belongs to
  // an open part.
  EXPECT_TRUE(results(utf8_terminal, search).empty());
}

// A server between the search's source and a farther server: its own end goes at once (the
// source awaits every server on its own); a farther server that answers here rather than
// to the source has its answers passed on under its own id.
TEST_F(LinkedSearch, AServerBetweenEndsItsOwnPartAtOnceAndPassesFartherAnswersOnAsTheirs) {
  add_remote("ann");
  // The links that a search from the source is to be passed on over. With this set the outcome is
  // Executed rather than Answered.
  search_links->downstream = {kFarLink};
  EXPECT_EQ(from_source(200, "ann FILENAME CONTAINS \"song\""), LinkCommandOutcome::Executed)
      << "passed on";
  EXPECT_EQ(search_links->sent, (std::vector<Sent>{{kSourceLink, 8019, "ann"}}))
      << "this server's own end does not wait for the far one";
  (void)from_far(8018, "ann \"far.mp3\" 1");
  (void)from_far(8019, "ann");
  (void)from_far(8019, "ann");
  (void)from_far(8018, "ann \"late.mp3\" 2");
  // The far server's frames go to the source with its id, 33, in `as`, so that the source can
  // count them for that server's part. The second 8019 finds the entry closed already, and
  // late.mp3 does too.
  EXPECT_EQ(search_links->sent, (std::vector<Sent>{{kSourceLink, 8019, "ann"},
                                                   {kSourceLink, 8018, "ann \"far.mp3\" 1", kFarId},
                                                   {kSourceLink, 8019, "ann", kFarId}}))
      << "one end each; nothing of the far server after its end";
  EXPECT_EQ(desk->relayed().size(), 0U);
}

TEST_F(LinkedSearch, ALostFarLinkOrTheDeadlineEndsASearchPassedOnWithoutASecondEnd) {
  add_remote("ann");
  search_links->downstream = {kFarLink};
  ASSERT_EQ(from_source(200, "ann FILENAME CONTAINS \"song\""), LinkCommandOutcome::Executed);
  // No frame tells the desk of the loss; the watch started for the passed-on search has to find it
  // when `tasks` runs.
  search_links->dead = {kFarLink};
  tasks.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(desk->relayed().size(), 0U);
  EXPECT_EQ(search_links->sent, (std::vector<Sent>{{kSourceLink, 8019, "ann"}}))
      << "the source itself learns that the far server is gone";

  search_links->sent.clear();
  search_links->dead.clear();
  LinkSearchDeskParts parts;
  // A deadline of zero has already passed at the first watch, so the test needs no real waiting.
  // The far link is alive again, which leaves the deadline as the one reason to end.
  parts.relayed_deadline = std::chrono::seconds(0);
  desk = make_desk(std::move(parts));
  ASSERT_EQ(from_source(200, "ann FILENAME CONTAINS \"song\""), LinkCommandOutcome::Executed);
  // The context stopped when the first watch finished and left it without work. Without restart()
  // the next run_for would return at once and the new watch would never run.
  tasks.restart();
  tasks.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(desk->relayed().size(), 0U) << "the place is free again";
  (void)from_far(8019, "ann");
  // The far server's end comes after the entry was dropped and must not be passed on.
  EXPECT_EQ(search_links->sent, (std::vector<Sent>{{kSourceLink, 8019, "ann"}}));
}

TEST_F(LinkedSearch, TheRequestersNextSearchGoesOnWhileTheEarliersEntryStillWaits) {
  add_remote("ann");
  search_links->downstream = {kFarLink};
  ASSERT_EQ(from_source(200, "ann FILENAME CONTAINS \"song\""), LinkCommandOutcome::Executed);
  EXPECT_EQ(from_source(200, "ann FILENAME CONTAINS \"tune\""), LinkCommandOutcome::Executed)
      << "the far server answered the source itself, so the first entry never saw its end";
  // The second search of the same requester over the same link takes over the waiting entry. A
  // second entry would hold on after the single far end below.
  EXPECT_EQ(desk->relayed().size(), 1U) << "renewed, not doubled";
  (void)from_far(8019, "ann");
  EXPECT_EQ(desk->relayed().size(), 0U);
  // This server ends its own part once for each search, hence two ends without an id, while the
  // far server's one end is passed on once.
  EXPECT_EQ(search_links->sent, (std::vector<Sent>{{kSourceLink, 8019, "ann"},
                                                   {kSourceLink, 8019, "ann"},
                                                   {kSourceLink, 8019, "ann", kFarId}}));
}

TEST_F(LinkedSearch, WithoutAPlaceASearchIsAnsweredHereAndNotPassedOn) {
  add_remote("ann");
  search_links->downstream = {kFarLink};
  // Held until the test ends: dropping a place would free it and let the search through.
  std::vector<DispatchPlace> held;
  while (auto place = desk->places().try_take()) {
    held.push_back(std::move(*place));
  }
  EXPECT_EQ(held.size(), kShareDispatchPlaces);
  search_links->beyond = {66};
  // Answered keeps the search from being passed on, which is why the farther servers need their
  // ends from here.
  EXPECT_EQ(from_source(200, "ann FILENAME CONTAINS \"song\""), LinkCommandOutcome::Answered);
  // servers_over gives 33 for the far link and then 66 from `beyond`. Each gets an 8019 in its
  // name, and this server's own end follows.
  EXPECT_EQ(search_links->sent, (std::vector<Sent>{{kSourceLink, 8019, "ann", kFarId},
                                                   {kSourceLink, 8019, "ann", 66},
                                                   {kSourceLink, 8019, "ann"}}))
      << "the source awaits the servers the search did not go on to: their ends come from here";
  EXPECT_TRUE(logged("error_id=dispatch-queue-full"));
}

// A local client's search with the desk as its link contributor.
class LinkedSearchCoordination : public LinkedSearchResults {
public:
  LinkedSearchCoordination() {
    beside_tasks = true;
    // The coordinator works with the registry, so the made-up handle is replaced by that of a
    // session that is really connected.
    utf8_terminal = connect({.name = "ann"}).handle;
  }
  std::vector<testing::DecodedFrame> answer;
  // Set when the stream closes, not when a 202 arrives, so it also shows that the coordinator let
  // go of the client.
  bool ended = false;

  // Enters the search in the table and queues a coordinator whose local part is already complete:
  // one result and its end. What stays open is the linked part, which `desk` contributes.
  void start(FrameStreamSender client) {
    const PendingSearchKey key{"ann", utf8_terminal};
    const std::uint64_t sequence = table->next_sequence();
    // Shared by the table's callback and the coordinator. The callback holds its own pointer, so a
    // late linked answer can still ring a bell that exists.
    auto bell = std::make_shared<WakeBell>(io.get_executor());
    ASSERT_TRUE(table->insert(key, sequence, [bell] { bell->ring(); }));
    LocalSearchCoordination coordination{
        .table = table,
        .search = ForwardedSearch{key, sequence, "ann", "FILENAME CONTAINS \"song\"", 10, 0},
        .local = FrameStream::finished(io.get_executor(), {protocol::encode_frame(201, "\"here.mp3\" 1", 2048).value(),
                                                            protocol::encode_frame(202, "", 2048).value()}),
        .client = std::move(client),
        .registry = registry,
        .contributors = {desk},
        .bell = bell,
        .clock = make_steady_search_clock(),
        .max_payload = 2048,
    };
    // This just queues the coordinator; nothing is sent over the links before settle() runs `io`.
    boost::asio::co_spawn(io, run_local_search_coordinator(std::move(coordination)), boost::asio::detached);
  }
  // Collects the client's frames until the stream closes. `receiver` is held by reference, so the
  // FrameStream has to stay in the test body while `io` runs.
  void read(FrameStreamReceiver& receiver) {
    boost::asio::co_spawn(
        io,
        [this, &receiver]() -> boost::asio::awaitable<void> {
          while (auto frame = co_await receiver.next()) {
            answer.push_back(testing::decode_frame(*frame));
          }
          ended = true;
        },
        boost::asio::detached);
  }
  // Runs the queued work for a limited time, since an open search could wait forever. restart()
  // comes first because a context that ran out of work would otherwise return at once.
  void settle(std::chrono::milliseconds time = std::chrono::milliseconds(30)) {
    io.restart();
    io.run_for(time);
  }
};

TEST_F(LinkedSearchCoordination, OneEndFollowsTheLocalPartAndEveryAwaitedLink) {
  search_links->links = {kSourceLink, kFarLink};
  FrameStream client = FrameStream::create(io.get_executor(), 64);
  start(std::move(client.sender));
  read(client.receiver);
  // The search has to be dispatched before the linked answers come: until then the table awaits no
  // link, and a result would belong to no search.
  settle();
  // One flood for the search, not one for each link.
  EXPECT_EQ(search_links->flooded, (std::vector<std::string>{"ann FILENAME CONTAINS \"song\""}));
  (void)from_source(8018, "ann \"there.mp3\" 2");
  (void)from_source(8019, "ann");
  settle();
  EXPECT_FALSE(ended) << "the far link has not ended";
  (void)from_far(8019, "ann");
  settle();
  EXPECT_TRUE(ended);
  // The local stream brought a 202 of its own, but the coordinator keeps it back: the client gets
  // the local and the linked results and then a single end.
  EXPECT_EQ(answer, (std::vector<testing::DecodedFrame>{{201, "\"here.mp3\" 1"}, {201, "\"there.mp3\" 2"}, {202, ""}}));
}

TEST_F(LinkedSearchCoordination, ALinkLostMidSearchStillEndsIt) {
  search_links->links = {kSourceLink, kFarLink};
  FrameStream client = FrameStream::create(io.get_executor(), 64);
  start(std::move(client.sender));
  read(client.receiver);
  settle();
  (void)from_source(8019, "ann");
  search_links->dead = {kFarLink};
  // The lost link sends no end, so the time has to be long enough for a regular look at the links;
  // the 30 ms of a plain settle() serve just for queued work.
  settle(std::chrono::milliseconds(1500));
  EXPECT_TRUE(ended);
  EXPECT_EQ(answer.back(), (testing::DecodedFrame{202, ""}));
}

// Servers a search goes towards besides the neighbours: one behind the source's
// neighbour, answering in 8007s over that link; and one the search never went to.
constexpr std::int32_t kBehindId = 44;
// Never listed in `links`, so no search awaits a part from it.
constexpr std::int32_t kStrangerId = 55;
// It has its own server id but the generation of the source's link, because its answers arrive
// over that link.
const LinkRef kBehindSource{kBehindId, kGeneration};

// The server id names the one that answers, the generation the link the answer came over. Both are
// needed to find the right part.
LinkCommandOrigin relayed_from(std::int32_t server, std::uint64_t generation = kGeneration) {
  return LinkCommandOrigin{kLinkRouteRelayed, kLinkTextUtf8, server, generation};
}

TEST_F(LinkedSearchCoordination, EveryServerTheSearchWentTowardsEndsItsOwnPart) {
  // Three parts are awaited, although two of the servers are reached over the same link.
  search_links->links = {kSourceLink, kBehindSource, kFarLink};
  FrameStream client = FrameStream::create(io.get_executor(), 64);
  start(std::move(client.sender));
  read(client.receiver);
  settle();
  (void)from_source(8018, "ann \"near.mp3\" 1");
  (void)from_source(8019, "ann");
  (void)command(8018, "ann \"behind.mp3\" 2", relayed_from(kBehindId));
  (void)command(8018, "ann \"stranger.mp3\" 3", relayed_from(kStrangerId));
  (void)command(8019, "ann", relayed_from(kStrangerId));
  (void)command(8019, "ann", relayed_from(kBehindId, kGeneration + 1));
  (void)from_far(8019, "ann");
  settle();
  // Source and far have ended. The stranger's end matches no awaited part, and the one for server
  // 44 carried a generation one too high, so 44 is still open.
  EXPECT_FALSE(ended) << "the server behind the neighbour has not ended; a stranger's or a stale link's end "
                         "is not its";
  (void)command(8019, "ann", relayed_from(kBehindId));
  settle();
  EXPECT_TRUE(ended);
  EXPECT_EQ(answer, (std::vector<testing::DecodedFrame>{
                        {201, "\"here.mp3\" 1"}, {201, "\"near.mp3\" 1"}, {201, "\"behind.mp3\" 2"}, {202, ""}}))
      << "the stranger's result is dropped";
}

TEST_F(LinkedSearchCoordination, ASilentServerCountsWhileReachableAndStopsOnceOutOfReach) {
  search_links->links = {kSourceLink, kBehindSource};
  FrameStream client = FrameStream::create(io.get_executor(), 64);
  start(std::move(client.sender));
  read(client.receiver);
  settle();
  (void)from_source(8019, "ann");
  settle(std::chrono::milliseconds(1500));
  // Silence alone does not end a part. The source's end, on the same link generation, does not
  // count for the server behind it either.
  EXPECT_FALSE(ended) << "past a watch, the silent server is still reachable";
  // Once the server is out of reach its part stops counting, and as it was the last one the search
  // ends.
  search_links->dead = {kBehindSource};
  settle(std::chrono::milliseconds(1500));
  EXPECT_TRUE(ended);
  EXPECT_EQ(answer.back(), (testing::DecodedFrame{202, ""}));
}

TEST_F(LinkedSearch, BrowsesAreAnsweredOverTheOriginLinkOrPassedToTheTargetsLink) {
  add_remote("ann");
  add_remote("lee", UserLevel::Leech);
  // carol's entry carries the far link's generation, so a browse of her has to go out there
  // instead of being answered over the source link.
  NetworkUserView far = remote_entry("carol", static_cast<std::int64_t>(kFarGeneration), kFarId);
  directory->add(far);
  search_links->links = {kSourceLink, kFarLink};
  struct Case {
    const char* what;
    std::string payload;
    std::vector<Sent> sent;
    const char* line;
  };
  // An 8100 is listed with an empty payload because the loop decodes what was sent and compares
  // the inner frame. A refused browse ends with a 213, while a request without a target or with a
  // leading space sends nothing.
  const std::vector<Case> cases{
      {"the requester alone", "ann", {}, ""},
      {"a leading space", " ann bob", {}, "error_id=invalid-request-payload"},
      {"a Leech asking for a stranger", "lee Stranger",
       {{kSourceLink, 8100, ""}}, ""},
      {"a target behind another link", "ann carol", {{kFarLink, 211, "ann carol"}}, ""},
      {"no share runtime to browse with", "ann Bob", {{kSourceLink, 8100, ""}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    search_links->sent.clear();
    captured.lines.clear();
    EXPECT_EQ(from_source(211, c.payload), LinkCommandOutcome::Executed);
    // ASSERT, because the loop below indexes both lists by the same position.
    ASSERT_EQ(search_links->sent.size(), c.sent.size());
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
      EXPECT_EQ(search_links->sent[i].link, c.sent[i].link);
      EXPECT_EQ(search_links->sent[i].type, c.sent[i].type);
      if (c.sent[i].type == 8100) {
        const auto [recipient, type, text] = FakeSearchLinks::relayed(search_links->sent[i]);
        EXPECT_EQ(type, 213);
        // The end names the target as it was asked for, with a zero after it: "ann Bob" gives "Bob
        // 0".
        EXPECT_EQ(text, c.payload.substr(c.payload.find(' ') + 1) + " 0");
      } else {
        // The browse is passed on unchanged, requester included, so that the target's server knows
        // whom to answer.
        EXPECT_EQ(search_links->sent[i].payload, c.sent[i].payload);
      }
    }
    EXPECT_EQ(captured.lines.empty(), std::string_view(c.line).empty());
  }
}

// A guild peer (south) that agreed on search and browse and announced alice.
class LinkedSearchWithGuild : public LinkedSearch {
public:
  std::shared_ptr<GuildService> guild =
      std::make_shared<GuildService>(testing::guild_test_parts(std::make_shared<testing::GuildTestClock>()));
  // Declared before `peer_link`, which takes it as an initializer. The session placed in the
  // constructor gets it as well, so what the service queues can be read here.
  GuildPeerSender peer = GuildPeerSender::create();
  GuildPeerLink peer_link{"south.example",
                          "south.example",
                          std::nullopt,
                          1,
                          {protocol::CapabilityCode::Search, protocol::CapabilityCode::Browse},
                          peer};

  // Builds up the peer in the order its parts depend on each other: known to the service, given a
  // session, attached to presence, and then announcing alice. The runtime sees the guild when that
  // is done.
  LinkedSearchWithGuild() {
    testing::add_guild_test_peer(*guild, io, "south.example", testing::guild_test_key());
    // EXPECT rather than ASSERT: a fatal assertion returns from the function, which GoogleTest
    // does not allow in a constructor.
    EXPECT_TRUE(testing::place_guild_test_session(
        *guild, "south.example", 1,
        {protocol::CapabilityCode::Search, protocol::CapabilityCode::Browse}, peer));
    // Answers delivered over `peer_link` are matched to open queries through this, so it is taken
    // from the session placed just above.
    peer_link.pending_queries = guild->pending_queries_of("south.example", 1);
    guild->presence().attach_peer("south.example", "south.example", std::nullopt, 1);
    (void)guild->presence().upsert_peer_user(
        "south.example", 1,
        protocol::GuildUserAnnounce{"south.example", "alice", 1, protocol::GuildUserLevel::User, 0, 0, "c", 0},
        false, [](std::string_view) { return false; });
    runtime->guild = guild;
    add_remote("ann");
  }
  void answer(const protocol::GuildMessage& message) { deliver_guild_query_answer(*guild, peer_link, message); }
  // Takes the lines off the queue, so a second call shows just what was queued since. The deadline
  // tests call it once to discard the request.
  std::vector<std::string> peer_lines() { return testing::take_queued_lines(peer); }
  // The 8100s sent back, as (inner type, inner payload).
  std::vector<std::pair<std::uint16_t, std::string>> relayed_back() const {
    std::vector<std::pair<std::uint16_t, std::string>> frames;
    for (const Sent& sent : search_links->sent) {
      EXPECT_EQ(sent.link, kSourceLink);
      const auto [recipient, type, text] = FakeSearchLinks::relayed(sent);
      EXPECT_EQ(recipient, "ann");
      frames.emplace_back(type, text);
    }
    return frames;
  }
};

// The guild's results share the search's cap and come before its one end; a result of
// an owner the peer never announced is left out.
TEST_F(LinkedSearchWithGuild, GuildPeersAnswerALinkedSearchBeforeItsOneEnd) {
  RuntimeLimits limits;
  // The cap travels with the request: it is the 2 after "ann" in the 9050 line.
  limits.default_results = 2;
  runtime->runtime_limits.store(limits);
  EXPECT_EQ(from_source(200, "ann FILENAME CONTAINS \"song\""), LinkCommandOutcome::Answered);
  EXPECT_EQ(peer_lines(), (std::vector<std::string>{"9050 north.example 1 ann 2 FILENAME CONTAINS \"song\""}));
  // Unlike a farther linked server, the guild peer has no end of its own at the source, so this
  // server's 8019 has to wait for it.
  EXPECT_TRUE(search_links->sent.empty()) << "the peer's part is still open";
  answer(protocol::GuildSearchResult{"south.example", 1, {"a.mp3", "m 1 2 3 4", "alice", 7, "3"}});
  answer(protocol::GuildSearchResult{"south.example", 1, {"x.mp3", "m 1 2 3 4", "stranger", 7, "3"}});
  answer(protocol::GuildSearchResult{"south.example", 1, {"b.mp3", "m 1 2 3 4", "alice", 7, "3"}});
  answer(protocol::GuildSearchResult{"south.example", 1, {"c.mp3", "m 1 2 3 4", "alice", 7, "3"}});
  answer(protocol::GuildSearchEnd{"south.example", 1, 0, 3});
  // a.mp3 and b.mp3 use up the cap of 2. The stranger's x.mp3 between them does not count towards
  // it, and c.mp3 is one too many.
  EXPECT_EQ(search_links->sent, (std::vector<Sent>{{kSourceLink, 8018, "ann \"a.mp3\" m 1 2 3 4 alice 7 3"},
                                                   {kSourceLink, 8018, "ann \"b.mp3\" m 1 2 3 4 alice 7 3"},
                                                   {kSourceLink, 8019, "ann"}}));
}

TEST_F(LinkedSearchWithGuild, APeerThatNeverEndsIsWithdrawnAtTheDeadline) {
  LinkSearchDeskParts parts;
  // Already passed when the task first runs, so the 50 ms below are enough to reach it.
  parts.guild_deadline = std::chrono::seconds(0);
  desk = make_desk(std::move(parts));
  ASSERT_EQ(from_source(200, "ann FILENAME CONTAINS \"song\""), LinkCommandOutcome::Answered);
  (void)peer_lines();
  tasks.run_for(std::chrono::milliseconds(50));
  // The 9043 names the request by its id, 1, the same as in the 9050 that opened it.
  EXPECT_EQ(peer_lines(), (std::vector<std::string>{"9043 north.example 1"}));
  EXPECT_EQ(search_links->sent, (std::vector<Sent>{{kSourceLink, 8019, "ann"}}));
  answer(protocol::GuildSearchEnd{"south.example", 1, 0, 0});
  // The withdrawn request no longer has a search behind it, so the peer's late end is ignored.
  EXPECT_EQ(search_links->sent.size(), 1U) << "one end only";
}

TEST_F(LinkedSearchWithGuild, ABrowseOfAGuildUserIsAskedOfItsPeer) {
  // Asked for as ALICE, the user is found without regard to case, and the peer gets the spelling
  // it announced.
  EXPECT_EQ(from_source(211, "ann ALICE"), LinkCommandOutcome::Executed);
  const std::vector<std::string> asked = peer_lines();
  ASSERT_EQ(asked.size(), 1U);
  // The field between requester and target is not checked, hence a comparison of the start and of
  // the end of the line.
  EXPECT_TRUE(asked[0].starts_with("9040 north.example 1 ann ")) << asked[0];
  EXPECT_TRUE(asked[0].ends_with(" alice")) << asked[0];
  // The answer waits for the peer: a 213 sent now would end the browse before its files arrive.
  EXPECT_TRUE(search_links->sent.empty());
  answer(protocol::GuildBrowseResult{"south.example", 1, {"alice", "a b.mp3", "m 1 2 3 4"}});
  answer(protocol::GuildBrowseEnd{"south.example", 1, 0, "alice", 1});
  // The file comes as a 212 with its owner in front and the name quoted, which keeps the space in
  // "a b.mp3" readable. The 213 follows the last file.
  EXPECT_EQ(relayed_back(), (std::vector<std::pair<std::uint16_t, std::string>>{
                                {212, "alice \"a b.mp3\" m 1 2 3 4"}, {213, "alice 0"}}));

  // A peer that leaves the browse open: the end at the deadline, the request withdrawn.
  search_links->sent.clear();
  LinkSearchDeskParts parts;
  parts.guild_deadline = std::chrono::seconds(0);
  desk = make_desk(std::move(parts));
  ASSERT_EQ(from_source(211, "ann alice"), LinkCommandOutcome::Executed);
  (void)peer_lines();
  tasks.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(relayed_back(), (std::vector<std::pair<std::uint16_t, std::string>>{{213, "alice 0"}}));
  // The id is 2 because the first browse of this test used 1 on the same peer session; replacing
  // the desk does not start the count again.
  EXPECT_EQ(peer_lines(), (std::vector<std::string>{"9043 north.example 2"}));
}

} // namespace
} // namespace kestrum::linked_command_test
