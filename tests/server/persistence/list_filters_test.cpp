#include "persistence/list_filters.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using namespace std::string_literals;
using Strings = std::vector<std::string>;

struct Entry {
  ListedEntryKey key;
  std::string label;
};

TEST(FilterOutListedEntries, DropsOnlyEntriesWhoseWholeKeyIsListed) {
  const std::vector<Entry> entries = {
      {{1, 2, 3}, "listed"},
      {{1, 2, 4}, "third part differs"},
      {{9, 2, 3}, "first part differs"},
      {{1, 9, 3}, "second part differs"},
      {{5, 5, 5}, "also listed"},
  };
  struct Case {
    std::vector<ListedEntryKey> excluded;
    Strings kept;
  };
  const Case cases[] = {
      {{},
       {"listed", "third part differs", "first part differs", "second part differs",
        "also listed"}},
      {{{1, 2, 3}, {5, 5, 5}}, {"third part differs", "first part differs", "second part differs"}},
  };
  for (const auto& c : cases) {
    std::vector<Entry> target = {{{0, 0, 0}, "already there"}};
    filter_out_listed_entries(target, std::span<const Entry>(entries),
                              std::span<const ListedEntryKey>(c.excluded),
                              [](const Entry& e) { return e.key; });
    Strings labels;
    for (const auto& e : target) {
      labels.push_back(e.label);
    }
    Strings expected = {"already there"};
    expected.insert(expected.end(), c.kept.begin(), c.kept.end());
    EXPECT_EQ(labels, expected);
  }
}

TEST(CollectRejectLines, BuildsOneLinePerRejectedItem) {
  const std::vector<RejectCandidate> items = {
      {205, true, std::nullopt},
      {402, false, "not rejected"s},
      {10300, true, "too long"s},
      {0, true, ""s}, // an empty reason is still a reason
  };
  EXPECT_EQ(collect_reject_lines(items),
            (Strings{"reject 205", "reject 10300 \"too long\"", "reject 0 \"\""}));
}

TEST(CollectNameKeys, KeepsOneLowerCasedKeyPerQualifyingName) {
  const Strings names = {
      "Alice",
      "alice",
      "",
      std::string(33, 'a'),
      std::string(32, 'B'),
      "nul\0name"s,
      "line\nfeed",
      "carriage\rreturn",
      "\xC3\x84rger", // only ASCII letters are lowered
      "Zed",
  };
  const NameKeySet expected = {"alice", std::string(32, 'b'), "\xC3\x84rger", "zed"};
  EXPECT_EQ(collect_name_keys(names), expected);
  // Byte order: the 0xC3 lead byte sorts after every ASCII key.
  EXPECT_EQ(*collect_name_keys(names).rbegin(), "\xC3\x84rger");
}

TEST(CommitSyncBatch, AcceptsOrDiscardsThePendingBatch) {
  const auto collector_with_batch = [] {
    SyncCollector<int> collector;
    collector.accepted = {1, 2};
    collector.pending.records = {3, 4};
    collector.pending.items = {{"alice", "a1"}, {"bob", "b1"}, {"alice", "a2"}, {"Alice", "x"}};
    collector.listeners = {{"ALICE", {}}, {"bob", {"old"}}, {"", {}}, {"carol", {}}};
    return collector;
  };

  auto accepted = collector_with_batch();
  EXPECT_EQ(commit_sync_batch(accepted, true), 2U);
  EXPECT_EQ(accepted.accepted, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(accepted.pending.records.empty());
  EXPECT_TRUE(accepted.pending.items.empty());
  EXPECT_EQ(accepted.listeners[0].received, (Strings{"a1", "a2"})) << "matched by name key";
  EXPECT_EQ(accepted.listeners[1].received, (Strings{"old", "b1"}));
  EXPECT_TRUE(accepted.listeners[2].received.empty());
  EXPECT_TRUE(accepted.listeners[3].received.empty());

  auto refused = collector_with_batch();
  EXPECT_EQ(commit_sync_batch(refused, false), 2U);
  EXPECT_EQ(refused.accepted, (std::vector<int>{1, 2}));
  EXPECT_TRUE(refused.pending.records.empty());
  EXPECT_TRUE(refused.pending.items.empty());
  EXPECT_EQ(refused.listeners[1].received, (Strings{"old"}));
}

} // namespace
} // namespace kestrum
