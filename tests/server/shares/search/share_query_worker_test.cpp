// The search, browse and hash-find workers against a real catalogue and the real session
// registry: limits and caps, own files, link speed, firewall pairing, owners and
// requesters that leave, browse limits, the holder choice among terminals, and the hash
// find's end count.

#include "shares/search/share_query_worker.hpp"

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "encoding/unicode_case.hpp"
#include "server/shares/share_catalogue_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/session_registry_fixture.hpp"
#include "shares/search/search_conditions.hpp"

namespace kestrum {
namespace {

using testing::share_add;
using testing::share_publish;
using protocol::SearchClause;
using protocol::SearchComparison;
using ClauseKind = protocol::SearchClauseKind;

struct ReceivedFrame {
  std::uint16_t type = 0;
  std::string payload;
};

// Empties the reply queue as a session's writer would, item by item, until a frame of
// `end_type`; `after_first` runs once the first item is in.
boost::asio::awaitable<void> read_replies_until(std::shared_ptr<ShareReplyQueue> replies, std::uint16_t end_type,
                                                std::function<void()> after_first,
                                                std::vector<std::vector<ReceivedFrame>>* items) {
  for (;;) {
    const auto item = co_await replies->pop();
    if (!item) {
      co_return;
    }
    std::string_view bytes = item->view();
    auto& frames = items->emplace_back();
    bool ended = false;
    while (const auto frame = protocol::next_packed_frame(bytes)) {
      frames.push_back(ReceivedFrame{frame->message_type, std::string(frame->payload)});
      ended = ended || frame->message_type == end_type;
    }
    if (items->size() == 1) {
      after_first();
    }
    if (ended) {
      co_return;
    }
  }
}

class ShareQueryWorker : public ::testing::Test,
                         public testing::ShareBatchFixture,
                         public RegistryHarness {
protected:
  SessionHandle join(TestLogin login, std::vector<SpoolOperation> files = {}) {
    const SessionHandle handle = this->login(login);
    if (!files.empty()) {
      apply_ok({share_publish(make_share_owner_key(encoding::unicode_lowercase(login.name)), handle,
                              std::move(files))});
    }
    return handle;
  }
  static std::vector<SpoolOperation> files(const std::string& stem, int count) {
    std::vector<SpoolOperation> out;
    for (int i = 0; i < count; ++i) {
      out.push_back(share_add(stem + std::to_string(i) + ".mp3", 10));
    }
    return out;
  }

  ShareQueryJob job(const SessionHandle& requester, std::string nick, UserLevel level = UserLevel::User) {
    ShareQueryJob made{ShareQuerySources{storage(), registry.get(), &pool}, {}, {}, nullptr, {}};
    made.requester.handle = requester;
    made.requester.nick = std::move(nick);
    made.requester.level = level;
    made.requester.data_port = 6699;
    made.replies = std::make_shared<ShareReplyQueue>(io.get_executor(), 100'000);
    made.on_completed = [this](ShareQueryKind kind, std::uint64_t sent) {
      completed.emplace_back(kind, sent);
    };
    return made;
  }
  // The queued items, each as its frames (an item holds whole frames back to back).
  static std::vector<std::vector<ReceivedFrame>> items(ShareReplyQueue& queue) {
    std::vector<std::vector<ReceivedFrame>> out;
    while (auto item = queue.try_pop()) {
      std::string_view bytes = item->view();
      auto& frames = out.emplace_back();
      while (const auto frame = protocol::next_packed_frame(bytes)) {
        frames.push_back(ReceivedFrame{frame->message_type, std::string(frame->payload)});
      }
      EXPECT_TRUE(bytes.empty()) << "an item ends inside a frame";
    }
    return out;
  }
  // Every frame queued, in order.
  static std::vector<ReceivedFrame> drain(ShareReplyQueue& queue) {
    std::vector<ReceivedFrame> frames;
    for (auto& item : items(queue)) {
      frames.insert(frames.end(), item.begin(), item.end());
    }
    return frames;
  }
  std::vector<std::vector<ReceivedFrame>> search_items(ShareQueryJob made, std::vector<SearchClause> clauses) {
    auto replies = made.replies;
    const SplitSearch split = split_search_conditions(clauses);
    EXPECT_EQ(split.outcome, SplitSearch::Outcome::Ready);
    testing::run_coro(io, [&] { return run_share_search_worker(std::move(made), split.clauses); });
    return items(*replies);
  }
  std::vector<ReceivedFrame> search(ShareQueryJob made, std::vector<SearchClause> clauses) {
    std::vector<ReceivedFrame> frames;
    for (auto& item : search_items(std::move(made), std::move(clauses))) {
      frames.insert(frames.end(), item.begin(), item.end());
    }
    return frames;
  }
  static SearchClause contains(std::string text) {
    return {.kind = ClauseKind::FilenameContains, .text = std::move(text)};
  }
  static std::size_t count_of(const std::vector<ReceivedFrame>& frames, std::uint16_t type) {
    return static_cast<std::size_t>(
        std::ranges::count_if(frames, [type](const ReceivedFrame& f) { return f.type == type; }));
  }

  boost::asio::io_context io;
  BlockingPool pool{4};
  std::vector<std::pair<ShareQueryKind, std::uint64_t>> completed;
};

TEST_F(ShareQueryWorker, SearchesHonourTheLimitsCapsAndTheirOwnFilters) {
  // The requester's own files fill more than one page, and the big owner's run on over
  // several: pages of skipped rows must not end the search, and no row may be lost or
  // repeated where one page ends and the next begins.
  const SessionHandle me = join({.name = "Me"}, files("song me", 2 * kShareQueryPageRows + 3));
  join({.name = "big"}, files("song big", 1500));
  join({.name = "slow", .link_speed = 2}, files("song slow", 2));

  // The per-owner cap holds the big owner to 1000 and the search goes on to the others;
  // the requester's own files never show. Lines travel in batches of whole frames; the
  // end frame is an item of its own (a coordinator drops the worker's end item).
  const auto batches = search_items(job(me, "Me"), {contains("song")});
  ASSERT_FALSE(batches.empty());
  EXPECT_EQ(batches.back().size(), 1U);
  EXPECT_GT(batches.size(), 1002 / kShareReplyBatchLines);
  for (std::size_t i = 0; i + 1 < batches.size(); ++i) {
    EXPECT_LE(batches[i].size(), kShareReplyBatchLines);
    EXPECT_EQ(count_of(batches[i], 201), batches[i].size());
  }
  std::vector<ReceivedFrame> frames;
  for (const auto& item : batches) {
    frames.insert(frames.end(), item.begin(), item.end());
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 1000; ++i) {
    expected.push_back("\"song big" + std::to_string(i) + ".mp3\"");
  }
  expected.insert(expected.end(), {"\"song slow0.mp3\"", "\"song slow1.mp3\""});
  std::vector<std::string> shown;
  for (const ReceivedFrame& frame : frames) {
    if (frame.type == 201) {
      shown.push_back(frame.payload.substr(0, frame.payload.find(' ', frame.payload.find('"', 1))));
    }
  }
  EXPECT_EQ(shown, expected);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().type, 202);
  EXPECT_TRUE(frames.back().payload.empty());
  ASSERT_EQ(completed.size(), 1U);
  EXPECT_EQ(completed[0], (std::pair{ShareQueryKind::Search, std::uint64_t{1002}}));

  struct Case {
    std::vector<SearchClause> clauses;
    std::size_t results;
  };
  const Case cases[] = {
      {{contains("song"), {.kind = ClauseKind::MaxResults, .value = 7, .text = {}}}, 7},
      {{contains("song"), {.kind = ClauseKind::MaxResults, .value = 0, .text = {}}}, 0},
      {{contains("slow")}, 2},
      {{contains("song"),
        {.kind = ClauseKind::LineSpeed,
         .comparison = SearchComparison::AtLeast,
         .value = 1,
         .text = {}}},
       2},
      {{contains("song"),
        {.kind = ClauseKind::LineSpeed,
         .comparison = SearchComparison::AtBest,
         .value = 1,
         .text = {}}},
       1000},
  };
  for (const Case& c : cases) {
    const auto found = search(job(me, "Me"), c.clauses);
    EXPECT_EQ(count_of(found, 201), c.results);
    EXPECT_EQ(found.back().type, 202);
  }

  // The search result limit caps MAX_RESULTS.
  ShareQueryJob capped = job(me, "Me");
  capped.limits.search_results = 5;
  EXPECT_EQ(count_of(search(std::move(capped),
                            {contains("song"),
                             {.kind = ClauseKind::MaxResults, .value = 50, .text = {}}}),
                     201),
            5U);
}

TEST_F(ShareQueryWorker, ALongSearchReadInTwoHalvesKeepsEveryRowInOrder) {
  // Three owners' rows in sequence order. The read after the first page is split in two
  // where the first page's density puts half of what is owed: the requester's own rows
  // (left out by the statement) make the first page look sparse or dense, so the cases
  // take a lower half that comes back full (the upper one dropped), a short lower half
  // followed by a short upper one or by a full one and a further read. A row lost,
  // repeated or reordered at either seam shows in the lines, which must be those of a
  // plain walk over the rows.
  const int count = static_cast<int>(kShareQueryPageRows) + 2 * static_cast<int>(kShareSplitReadRows) + 100;
  struct Owner {
    std::string nick;
    std::string stem;
    int files;
    SessionHandle handle;
  };
  std::vector<Owner> owners = {{"me", "m", 300, {}}, {"alpha", "a", count, {}}, {"beta", "b", count, {}}};
  for (std::size_t i = 0; i < owners.size(); ++i) {
    owners[i].handle = join({.name = owners[i].nick, .account = test_account(static_cast<std::uint8_t>(20 + i))},
                            files("song " + owners[i].stem, owners[i].files));
  }
  // The lines a walk over every row gives: the requester's own left out, the per-owner
  // cap, then the total.
  const auto walk = [&owners](const std::string& requester, std::uint64_t total, std::uint64_t cap) {
    std::vector<std::string> out;
    for (const Owner& owner : owners) {
      for (int i = 0; owner.nick != requester && i < owner.files && std::cmp_less(i, cap) && out.size() < total;
           ++i) {
        out.push_back("\"song " + owner.stem + std::to_string(i) + ".mp3\"");
      }
    }
    return out;
  };

  struct Case {
    const char* label;
    std::size_t requester;
    std::uint64_t results;
    std::uint64_t cap; // 0: no per-owner cap
  };
  const Case cases[] = {
      {"a sparse first page: the lower half comes back full", 0, 4000, 0},
      {"the cap drops rows in the lower half and after it", 0, 4000, 1000},
      {"a dense first page: the total is reached inside the upper half", 2, 3000, 0},
      {"a short lower half, then a short upper one", 2, 6000, 0},
      {"a split above the requester's rows", 1, 10000, 0},
      {"a short lower half, then a full upper one and further reads", 2, 4000, 2000},
      {"every row", 0, 10000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    completed.clear();
    const Owner& requester = owners[c.requester];
    ShareQueryJob made = job(requester.handle, requester.nick);
    made.limits.search_results = c.results;
    made.limits.per_owner_cap_enabled = c.cap != 0;
    made.limits.per_owner_cap = c.cap;
    const auto frames = search(std::move(made), {contains("song")});
    std::vector<std::string> shown;
    for (const ReceivedFrame& frame : frames) {
      if (frame.type == 201) {
        shown.push_back(frame.payload.substr(0, frame.payload.find(' ', frame.payload.find('"', 1))));
      }
    }
    const auto expected = walk(requester.nick, c.results, c.cap == 0 ? c.results : c.cap);
    EXPECT_EQ(shown, expected);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().type, 202);
    ASSERT_EQ(completed.size(), 1U);
    EXPECT_EQ(completed[0].second, expected.size());
  }

  // A requester who leaves after the first lines of a search this long: it ends with the
  // lines it had queued and no end frame.
  ShareQueryJob leaving = job(owners[0].handle, "me");
  leaving.replies = std::make_shared<ShareReplyQueue>(io.get_executor(), 1);
  std::vector<std::vector<ReceivedFrame>> got;
  std::function<void()> close = [replies = leaving.replies] { replies->close(); };
  auto reader = read_replies_until(leaving.replies, 202, std::move(close), &got);
  boost::asio::co_spawn(io, std::move(reader), boost::asio::detached);
  completed.clear();
  const SplitSearch split = split_search_conditions({contains("song")});
  testing::run_coro(io, [&] { return run_share_search_worker(std::move(leaving), split.clauses); });
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(count_of(got[0], 202), 0U);
  ASSERT_EQ(completed.size(), 1U);
  // The batch the reader took and at most the one the closed queue discarded.
  EXPECT_LE(completed[0].second, 2 * kShareReplyBatchLines);
}

TEST_F(ShareQueryWorker, OwnersAndRequestersThatLeaveLoseTheirLines) {
  const SessionHandle me = join({.name = "me"});
  const SessionHandle gone = join({.name = "gone"}, files("tune gone", 2));
  join({.name = "here"}, files("tune here", 2));
  ASSERT_TRUE(reg().end_session(gone, false).value());
  auto frames = search(job(me, "me"), {contains("tune")});
  EXPECT_EQ(count_of(frames, 201), 2U);
  EXPECT_EQ(completed.back().second, 2U);

  // A requester whose session ended gets rows no end frame; one whose queue closed gets
  // nothing at all.
  const SessionHandle leaving = join({.name = "leaving"});
  ASSERT_TRUE(reg().end_session(leaving, false).value());
  frames = search(job(leaving, "leaving"), {contains("tune")});
  EXPECT_EQ(count_of(frames, 202), 0U);
  ShareQueryJob closed = job(me, "me");
  closed.replies->close();
  EXPECT_TRUE(search(std::move(closed), {contains("tune")}).empty());
}

TEST_F(ShareQueryWorker, LinesOfAnOwnerWhoLeavesWhileTheyStreamAreDropped) {
  // The queue holds one item. The reader takes the first batch and the owner logs out
  // right then: the worker already holds the owner's facts, and the owner's later
  // batches find it gone. A search goes on with the other owners; a browse ends its
  // lines and still sends its end frame.
  const SessionHandle me = join({.name = "me"});
  const SessionHandle searched = join({.name = "searched"}, files("tune searched", 100));
  join({.name = "staying"}, files("tune staying", 10));
  const SessionHandle browsed = join({.name = "browsed"}, files("browsed", 100));

  struct Case {
    const char* label;
    SessionHandle leaving;
    std::uint16_t end_type;
    std::size_t lines;
    std::string first_line;
    std::string last_frame;
  };
  const Case cases[] = {
      {"search", searched, 202, kShareReplyBatchLines + 10, "\"tune searched0.mp3\"", ""},
      {"browse", browsed, 213, kShareReplyBatchLines, "browsed \"browsed0.mp3\"", "browsed 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    completed.clear();
    ShareQueryJob made = job(me, "me");
    made.replies = std::make_shared<ShareReplyQueue>(io.get_executor(), 1);
    std::vector<std::vector<ReceivedFrame>> got;
    std::function<void()> log_out = [this, leaving = c.leaving] {
      EXPECT_TRUE(reg().end_session(leaving, false).value_or(false));
    };
    auto reader = read_replies_until(made.replies, c.end_type, std::move(log_out), &got);
    boost::asio::co_spawn(io, std::move(reader), boost::asio::detached);
    if (c.end_type == 202) {
      const SplitSearch split = split_search_conditions({contains("tune")});
      testing::run_coro(io, [&] { return run_share_search_worker(std::move(made), split.clauses); });
    } else {
      testing::run_coro(io, [&] { return run_share_browse_worker(std::move(made), "browsed"); });
    }
    ASSERT_FALSE(got.empty());
    std::vector<ReceivedFrame> frames;
    for (const auto& item : got) {
      frames.insert(frames.end(), item.begin(), item.end());
    }
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.size(), c.lines + 1);
    EXPECT_TRUE(frames.front().payload.starts_with(c.first_line)) << frames.front().payload;
    EXPECT_EQ(frames.back().type, c.end_type);
    EXPECT_EQ(frames.back().payload, c.last_frame);
    ASSERT_EQ(completed.size(), 1U);
    EXPECT_EQ(completed[0].second, c.lines);
  }
}

TEST_F(ShareQueryWorker, ResultLinesAndBrowsesNeverReadShareFigures) {
  // The registry's share figures come from a catalogue read; a search or browse that asked
  // for them would block its thread once per owner or per line.
  auto figures = std::make_shared<FakeShareSource>();
  ASSERT_TRUE(reg().install_share_count_source(figures));
  const SessionHandle me = join({.name = "me"});
  join({.name = "one"}, files("tune one", 3));
  join({.name = "two"}, files("tune two", 3));
  EXPECT_EQ(count_of(search(job(me, "me"), {contains("tune")}), 201), 6U);
  EXPECT_TRUE(figures->asked.empty());
  ShareQueryJob browse = job(me, "me");
  auto replies = browse.replies;
  testing::run_coro(io, [&] { return run_share_browse_worker(std::move(browse), "one"); });
  EXPECT_EQ(count_of(drain(*replies), 212), 3U);
  EXPECT_TRUE(figures->asked.empty());
}

TEST_F(ShareQueryWorker, NamesTheRequesterCannotReadAreSkipped) {
  const SessionHandle me = join({.name = "me"});
  join({.name = "owner"}, {share_add("face 😀.mp3", 1), share_add("face plain.mp3", 1)});
  ShareQueryJob cp932 = job(me, "me");
  cp932.requester.utf8 = false;
  EXPECT_EQ(count_of(search(std::move(cp932), {contains("face")}), 201), 1U);
  EXPECT_EQ(count_of(search(job(me, "me"), {contains("face")}), 201), 2U);
}

TEST(ShareFirewallPairing, BothFirewalledNeedDistinctPublicAddresses) {
  struct Case {
    std::uint16_t requester_port;
    std::uint16_t owner_port;
    std::optional<Ipv4Octets> requester_advertised;
    std::optional<Ipv4Octets> owner_advertised;
    std::optional<Ipv4Octets> requester_public;
    std::optional<Ipv4Octets> owner_public;
    bool allowed;
  };
  const Ipv4Octets a{10, 0, 0, 1};
  const Ipv4Octets b{10, 0, 0, 2};
  const Ipv4Octets zero{0, 0, 0, 0};
  const Case cases[] = {
      {6699, 0, a, a, std::nullopt, std::nullopt, true},
      {0, 6699, a, a, std::nullopt, std::nullopt, true},
      {0, 0, std::nullopt, a, std::nullopt, std::nullopt, true},
      {0, 0, a, zero, std::nullopt, std::nullopt, true},
      {0, 0, a, b, a, b, true},
      {0, 0, a, b, a, a, false},
      {0, 0, a, b, std::nullopt, b, false},
  };
  for (const Case& c : cases) {
    ShareQueryRequester requester;
    requester.data_port = c.requester_port;
    requester.advertised = c.requester_advertised;
    requester.public_ipv4 = c.requester_public;
    UserProfile owner;
    owner.data_port = c.owner_port;
    owner.ipv4_address = c.owner_advertised;
    if (c.owner_public) {
      owner.public_ipv4 = std::pair{*c.owner_public, std::uint16_t{1}};
    }
    EXPECT_EQ(share_firewall_pairing_allows(requester, owner), c.allowed);
  }
}

TEST_F(ShareQueryWorker, BrowsesStreamTheTargetsFilesUnderTheBrowseLimit) {
  const SessionHandle me = join({.name = "me"});
  join({.name = "Target", .advertised = Ipv4Octets{127, 0, 0, 1}}, files("t", 5));

  struct Case {
    UserLevel level;
    std::size_t results;
    std::string end;
  };
  const Case cases[] = {
      {UserLevel::User, 3, "Target 0"},
      {UserLevel::Moderator, 3, "Target 16777343"},
      {UserLevel::Elite, 5, "Target 16777343"},
  };
  for (const Case& c : cases) {
    ShareQueryJob made = job(me, "me", c.level);
    made.limits.browse_max = 3;
    auto replies = made.replies;
    testing::run_coro(io, [&] { return run_share_browse_worker(std::move(made), "target"); });
    const auto frames = drain(*replies);
    EXPECT_EQ(count_of(frames, 212), c.results);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().payload.substr(0, 10), "Target \"t0");
    EXPECT_EQ(frames.back().type, 213);
    EXPECT_EQ(frames.back().payload, c.end);
  }

  ShareQueryJob offline = job(me, "me");
  auto replies = offline.replies;
  testing::run_coro(io, [&] { return run_share_browse_worker(std::move(offline), "NoBody"); });
  const auto frames = drain(*replies);
  ASSERT_EQ(frames.size(), 1U);
  EXPECT_EQ(frames[0].type, 213);
  EXPECT_EQ(frames[0].payload, "NoBody");
}

TEST_F(ShareQueryWorker, ALongBrowseComesPageByPageInTheOrderOfItsTerminals) {
  const SessionHandle me = join({.name = "me"});
  join({.name = "Pager", .account = test_account(3)}, files("a", static_cast<int>(kShareQueryPageRows) + 44));
  join({.name = "Pager", .account = test_account(3)}, files("b", 5));
  const auto names = [](const std::string& stem, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
      out.push_back("Pager \"" + stem + std::to_string(i) + ".mp3\"");
    }
    return out;
  };
  const int first = static_cast<int>(kShareQueryPageRows) + 44;
  std::vector<std::string> everything = names("a", first);
  std::ranges::copy(names("b", 5), std::back_inserter(everything));

  struct Case {
    UserLevel level;
    std::uint64_t browse_max;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {UserLevel::Elite, 1, everything},
      {UserLevel::User, kShareQueryPageRows + 1, names("a", static_cast<int>(kShareQueryPageRows) + 1)},
      {UserLevel::User, static_cast<std::uint64_t>(first) + 2,
       std::vector<std::string>(everything.begin(), everything.begin() + first + 2)},
  };
  for (const Case& c : cases) {
    ShareQueryJob made = job(me, "me", c.level);
    made.limits.browse_max = c.browse_max;
    auto replies = made.replies;
    testing::run_coro(io, [&] { return run_share_browse_worker(std::move(made), "pager"); });
    // Lines travel in batches of whole frames, as a search's; the end frame alone.
    const auto batches = items(*replies);
    ASSERT_FALSE(batches.empty());
    EXPECT_EQ(batches.back().size(), 1U);
    EXPECT_EQ(batches.back()[0].type, 213);
    std::vector<std::string> shown;
    for (std::size_t i = 0; i + 1 < batches.size(); ++i) {
      EXPECT_LE(batches[i].size(), kShareReplyBatchLines);
      EXPECT_EQ(count_of(batches[i], 212), batches[i].size());
      for (const ReceivedFrame& frame : batches[i]) {
        shown.push_back(frame.payload.substr(0, frame.payload.find(' ', frame.payload.find('"', 7))));
      }
    }
    EXPECT_EQ(shown, c.shown);
    EXPECT_GE(batches.size(), c.shown.size() / kShareReplyBatchLines + 1);
  }
}

TEST_F(ShareQueryWorker, TheHolderWithADataPortStandsForAUserOnSeveralTerminals) {
  const SessionHandle me = join({.name = "me"});
  const SessionHandle first = join({.name = "multi", .account = test_account(7), .data_port = 0},
                                   {share_add("dual.mp3", 1)});
  const SessionHandle second = join({.name = "multi", .account = test_account(7), .data_port = 7777},
                                    {share_add("dual.mp3", 1)});
  ShareHolderCaches caches;
  const ShareQuerySources sources{storage(), registry.get(), &pool};
  const auto holder = testing::run_coro(io, [&] {
    return lookup_share_holder(sources, caches, first, "dual.mp3");
  });
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->owner->profile.handle, second);
  EXPECT_TRUE(holder->several_sessions);
  // Each handle costs one registry lookup per search.
  const auto again = testing::run_coro(io, [&] {
    return lookup_share_holder(sources, caches, first, "dual.mp3");
  });
  EXPECT_EQ(again->owner->profile.handle, second);
  EXPECT_EQ(caches.profile_lookups, 2U);

  // One terminal: the row's own session, no catalogue look-up.
  const SessionHandle single = join({.name = "single"}, {share_add("solo.mp3", 1)});
  const auto alone = testing::run_coro(io, [&] {
    return lookup_share_holder(sources, caches, single, "solo.mp3");
  });
  EXPECT_EQ(alone->owner->profile.handle, single);
  EXPECT_FALSE(alone->several_sessions);
  (void)me;
}

TEST_F(ShareQueryWorker, HashProofsFollowTheResultsOfFilesWithAKnownRoot) {
  const SessionHandle me = join({.name = "me"});
  const SessionHandle rooted = join({.name = "rooted"}, {share_add("proof a.mp3", 4), share_add("proof b.mp3", 4)});
  // A user on two terminals: the row found is the first terminal's, whose file has no
  // root; the catalogue knows the root the other terminal gave the same file.
  const SessionHandle bare = join({.name = "multi", .account = test_account(9), .data_port = 0},
                                  {share_add("proof c.mp3", 4)});
  const SessionHandle other = join({.name = "multi", .account = test_account(9), .data_port = 7777},
                                   {share_add("proof c.mp3", 4)});
  const ShareRoot root_a = testing::share_root(0xA1);
  const ShareRoot root_c = testing::share_root(0xC3);
  for (const auto& [session, name, root] :
       {std::tuple{rooted, "proof a.mp3", root_a}, std::tuple{other, "proof c.mp3", root_c}}) {
    apply_ok({share_command::RootUpdate{share_command::RootAttach{{ShareRootItem{name, 4, root}}},
                                        make_share_answer_slot<ShareRootUpdateAnswer>(), session}});
  }
  (void)bare;

  ShareQueryJob proving = job(me, "me");
  proving.requester.hash_proof = true;
  std::vector<std::pair<std::uint16_t, std::string>> shown;
  for (const ReceivedFrame& frame : search(std::move(proving), {contains("proof")})) {
    shown.emplace_back(frame.type, frame.type == 201 ? frame.payload.substr(0, 13) : frame.payload);
  }
  const std::vector<std::pair<std::uint16_t, std::string>> expected = {
      {201, "\"proof a.mp3\""}, {9275, "hash " + share_root_hex(root_a)},
      {201, "\"proof b.mp3\""},
      {201, "\"proof c.mp3\""}, {9275, "hash " + share_root_hex(root_c)},
      {202, ""}};
  EXPECT_EQ(shown, expected);
  // A session that did not ask gets the results alone.
  const auto plain = search(job(me, "me"), {contains("proof")});
  EXPECT_EQ(count_of(plain, 9275), 0U);
  EXPECT_EQ(count_of(plain, 201), 3U);
}

TEST_F(ShareQueryWorker, AHashFindEndsWithTheNumberOfLinesQueued) {
  const SessionHandle me = join({.name = "me"}, {share_add("mine.mp3", 4)});
  const SessionHandle owner = join({.name = "owner"}, {share_add("song.mp3", 4), share_add("other.mp3", 4)});
  const ShareRoot root = testing::share_root(0xAB);
  apply_ok({share_command::RootUpdate{
      share_command::RootAttach{{ShareRootItem{"song.mp3", 4, root}}},
      make_share_answer_slot<ShareRootUpdateAnswer>(), owner}});
  apply_ok({share_command::RootUpdate{
      share_command::RootAttach{{ShareRootItem{"mine.mp3", 4, root}}},
      make_share_answer_slot<ShareRootUpdateAnswer>(), me}});

  ShareQueryJob made = job(me, "me");
  auto replies = made.replies;
  testing::run_coro(io, [&] { return run_xkp_hash_find_worker(std::move(made), root); });
  const auto frames = drain(*replies);
  const std::string hex = share_root_hex(root);
  ASSERT_EQ(frames.size(), 2U);
  EXPECT_EQ(frames[0].type, 9275);
  EXPECT_EQ(frames[0].payload, "result \"song.mp3\" " + hex + " 4 128 44100 300 owner 0 0");
  EXPECT_EQ(frames[1].payload, "end " + hex + " 1");

  const ShareRoot unknown = testing::share_root(0x01);
  ShareQueryJob none = job(me, "me");
  auto empty_replies = none.replies;
  testing::run_coro(io, [&] { return run_xkp_hash_find_worker(std::move(none), unknown); });
  const auto ended = drain(*empty_replies);
  ASSERT_EQ(ended.size(), 1U);
  EXPECT_EQ(ended[0].payload, "end " + share_root_hex(unknown) + " 0");
}

} // namespace
} // namespace kestrum
