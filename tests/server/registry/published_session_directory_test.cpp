/*
 * Builds a directory from batches of events and holds it against a std::map that is given the same
 * events one by one. After each batch expect_matches() compares size, iteration order, lookups and
 * upper bounds. Since with_events() gives back a new directory, the copies taken before each batch
 * are compared again at the end, to show that later batches left them alone. A second test covers
 * the directory without rows.
 */
#include "registry/published_session_directory.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using Model = std::map<std::string, std::string>; // key -> name

PublishedSessionRecord record_named(std::string name) {
  PublishedSessionRecord record;
  record.name = std::move(name);
  return record;
}

// For 1 the middle number is 7919 % 1000 = 919 and for 2 it is 15838 % 1000 = 838, so key 2 sorts
// before key 1. 1 and 1001 share the 919; the number after the NUL keeps their keys apart.
std::string key_of(int n) {
  // Keys of varying length that do not sort like their numbers; one holds a NUL as
  // session keys do.
  return "user" + std::to_string(n * 7919 % 1000) + std::string(1, '\0') + std::to_string(n);
}

// The directory's rows, in iteration order, as (key, name).
std::vector<std::pair<std::string, std::string>>
rows_of(const PublishedSessionDirectory& directory) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& row : directory) {
    rows.emplace_back(row.first, row.second.name);
  }
  return rows;
}

void expect_matches(const PublishedSessionDirectory& directory, const Model& model) {
  ASSERT_EQ(directory.size(), model.size());
  EXPECT_EQ(rows_of(directory),
            (std::vector<std::pair<std::string, std::string>>(model.begin(), model.end())));
  for (const auto& [key, name] : model) {
    const PublishedSessionRecord* found = directory.find(key);
    ASSERT_NE(found, nullptr) << key;
    EXPECT_EQ(found->name, name);
    // The first row after each key, and after a key just below it.
    const auto next = model.upper_bound(key);
    const auto got = directory.upper_bound(key);
    if (next == model.end()) {
      EXPECT_TRUE(got == directory.end());
    } else {
      ASSERT_FALSE(got == directory.end());
      EXPECT_EQ(got->first, next->first);
    }
    // Dropping the last byte gives a prefix, which sorts before the key itself, so some row must
    // follow it, at the latest the key. This needs keys that are not empty.
    const std::string below = key.substr(0, key.size() - 1);
    const auto from_below = directory.upper_bound(below);
    ASSERT_FALSE(from_below == directory.end());
    EXPECT_EQ(from_below->first, model.upper_bound(below)->first);
  }
  EXPECT_EQ(directory.find("absent"), nullptr);
  // Strings compare their bytes as unsigned, so "\xff" sorts above the keys used here, which begin
  // with letters.
  EXPECT_TRUE(directory.upper_bound("\xff") == directory.end());
}

// Batches of upserts and removals, large enough to split blocks and groups of blocks and
// to empty them again,
// checked against an ordered map after each batch; every earlier directory keeps what
// it showed.
TEST(PublishedSessionDirectory, FollowsAnOrderedMapThroughSplitsAndRemovals) {
  struct Batch {
    std::string label;
    std::vector<PendingEvent> events;
  };
  std::vector<Batch> batches;
  {
    Batch inserts{"insert 300 keys in scrambled order", {}};
    for (int n = 0; n < 300; ++n) {
      inserts.events.push_back({key_of(n), record_named("first" + std::to_string(n))});
    }
    batches.push_back(std::move(inserts));
  }
  {
    Batch mixed{"replace some, remove every third, remove absent keys", {}};
    for (int n = 0; n < 300; n += 2) {
      mixed.events.push_back({key_of(n), record_named("second" + std::to_string(n))});
    }
    // Multiples of 6 get both events: key 6 is replaced and then removed, so it ends absent, while
    // key 2 stays as "second2" and key 1 as "first1".
    for (int n = 0; n < 300; n += 3) {
      mixed.events.push_back({key_of(n), std::nullopt});
    }
    mixed.events.push_back({"never-there", std::nullopt});
    batches.push_back(std::move(mixed));
  }
  {
    Batch drain{"remove a whole run of keys, then add one back", {}};
    for (int n = 0; n < 250; ++n) {
      drain.events.push_back({key_of(n), std::nullopt});
    }
    // Follows the removal of the same key in this batch, so key 7 has to be present at the end.
    drain.events.push_back({key_of(7), record_named("back")});
    batches.push_back(std::move(drain));
  }
  {
    // Thousands of rows: blocks gather into groups, which split in turn.
    Batch many{"insert 6000 keys in scrambled order", {}};
    for (int n = 1000; n < 7000; ++n) {
      many.events.push_back({key_of(n), record_named("many" + std::to_string(n))});
    }
    batches.push_back(std::move(many));
  }
  {
    Batch thin{"remove all but every 500th of them, so that whole groups empty", {}};
    for (int n = 1000; n < 7000; ++n) {
      // Twelve of the 6000 stay: 1000, 1500 and so on up to 6500.
      if (n % 500 != 0) {
        thin.events.push_back({key_of(n), std::nullopt});
      }
    }
    batches.push_back(std::move(thin));
  }
  {
    Batch last{"insert and remove the same key in one batch", {}};
    last.events.push_back({"zz", record_named("brief")});
    last.events.push_back({"zz", std::nullopt});
    last.events.push_back({"aa", record_named("stays")});
    batches.push_back(std::move(last));
  }

  Model model;
  PublishedSessionDirectory directory;
  std::vector<std::pair<PublishedSessionDirectory, Model>> earlier;
  for (const Batch& batch : batches) {
    SCOPED_TRACE(batch.label);
    // Taken before the batch is applied, so the first pair holds the empty directory.
    earlier.emplace_back(directory, model);
    for (const PendingEvent& event : batch.events) {
      if (event.upsert) {
        model[event.key] = event.upsert->name;
      } else {
        model.erase(event.key);
      }
    }
    // The directory gets the whole batch at once and must end up as the model did event by event,
    // also where one key occurs twice.
    directory = directory.with_events(batch.events);
    expect_matches(directory, model);
  }
  for (const auto& [old_directory, old_model] : earlier) {
    EXPECT_EQ(rows_of(old_directory), (std::vector<std::pair<std::string, std::string>>(
                                          old_model.begin(), old_model.end())));
  }
}

TEST(PublishedSessionDirectory, EmptyDirectory) {
  const PublishedSessionDirectory empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(empty.begin() == empty.end());
  EXPECT_TRUE(empty.upper_bound("") == empty.end());
  EXPECT_EQ(empty.find(""), nullptr);
  const std::vector<PendingEvent> removal = {{"x", std::nullopt}};
  EXPECT_TRUE(empty.with_events(removal).empty());
}

} // namespace
} // namespace kestrum
