// Publishing chunks into a real catalogue: duplicates between the sessions of one owner,
// promotion when a primary copy goes, publication in place with its listing and root,
// and the chunked removal of a whole share.

#include "shares/writer/share_chunk_publication.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/shares/share_text.hpp"
#include "server/shares/share_catalogue_fixture.hpp"

namespace kestrum::testing {
namespace {

// "name:duplicate" of a session's rows in created_sequence order.
std::string duplicates_of(testing::ShareRowsView& rows, const SessionHandle& session) {
  std::string out;
  const std::string sql =
      "SELECT s.filename || ':' || s.duplicate FROM shares AS s JOIN share_sessions AS ss ON "
      "ss.session_key=s.session_key WHERE ss.session_instance=x'" +
      testing::share_instance_hex(session) + "' ORDER BY s.created_sequence";
  for (const std::string& value : rows.column(sql)) {
    out += (out.empty() ? "" : " ") + value;
  }
  return out;
}

std::int64_t counts_of(testing::ShareRowsView& rows, const SessionHandle& session,
                       const std::string& column) {
  return rows.integer("SELECT COALESCE((SELECT " + column +
                      " FROM share_counts WHERE session_instance=x'" +
                      testing::share_instance_hex(session) + "'), -1)");
}

TEST(ShareChunkPublication, DuplicatesOfOneOwnerCountOnce) {
  testing::ShareBatchFixture fixture;
  const ShareOwnerKey alice = make_share_owner_key("alice");
  const SessionHandle first = share_session(1);
  const SessionHandle second = share_session(2);
  fixture.apply_ok({share_publish(alice, first, {share_add("x.mp3", 100), share_add("y.mp3", 50)}),
                    share_command::AddCounts{{}, first, 2, 150}});
  fixture.apply_ok({share_publish(alice, second, {share_add("x.mp3", 100), share_add("z.mp3", 10)}),
                    share_command::AddCounts{{}, second, 2, 110}});

  testing::ShareRowsView& rows = fixture.rows();
  EXPECT_EQ(duplicates_of(rows, first), "x.mp3:0 y.mp3:0");
  EXPECT_EQ(duplicates_of(rows, second), "x.mp3:1 z.mp3:0");
  EXPECT_EQ(counts_of(rows, second, "duplicate_files"), 1);
  EXPECT_EQ(counts_of(rows, second, "duplicate_bytes"), 100);
  EXPECT_EQ(fixture.preview().visible_files.load(), 3U) << "x counts once";
  EXPECT_EQ(fixture.observer().counts.back().visible_files, 1U);

  // The primary copy goes: the other session's copy takes its place.
  fixture.apply_ok({share_publish(alice, first, {share_remove("x.mp3")}),
                    share_command::AddCounts{{}, first, -1, -100}});
  EXPECT_EQ(duplicates_of(rows, first), "y.mp3:0");
  EXPECT_EQ(duplicates_of(rows, second), "x.mp3:0 z.mp3:0");
  EXPECT_EQ(counts_of(rows, second, "duplicate_files"), 0);
  EXPECT_EQ(fixture.preview().visible_files.load(), 3U);

  // Removing a name the session does not share changes nothing.
  fixture.apply_ok({share_publish(alice, first, {share_remove("never.mp3")})});
  EXPECT_EQ(duplicates_of(rows, first), "y.mp3:0");
}

TEST(ShareChunkPublication, PromotionPrefersCountedThenLowerSessionThenEarlierRow) {
  testing::ShareBatchFixture fixture;
  const ShareOwnerKey owner = make_share_owner_key("bob");
  const SessionHandle primary = share_session(1);
  const SessionHandle uncounted = share_session(2);
  const SessionHandle counted_late = share_session(3);
  const SessionHandle counted_later = share_session(4);
  fixture.apply_ok({share_publish(owner, primary, {share_add("f", 7)})});
  fixture.apply_ok({share_publish(owner, uncounted, {share_add("f", 7, false)})});
  fixture.apply_ok({share_publish(owner, counted_late, {share_add("f", 7)})});
  fixture.apply_ok({share_publish(owner, counted_later, {share_add("f", 7)})});
  testing::ShareRowsView& rows = fixture.rows();
  for (const SessionHandle& session : {uncounted, counted_late, counted_later}) {
    EXPECT_EQ(duplicates_of(rows, session), "f:1");
  }
  EXPECT_EQ(counts_of(rows, uncounted, "duplicate_files"), -1)
      << "an uncounted copy is not counted";

  fixture.apply_ok({share_publish(owner, primary, {share_remove("f")})});
  EXPECT_EQ(duplicates_of(rows, uncounted), "f:1") << "counted copies come first";
  EXPECT_EQ(duplicates_of(rows, counted_late), "f:0") << "then the lower session key";
  EXPECT_EQ(duplicates_of(rows, counted_later), "f:1");
  EXPECT_EQ(counts_of(rows, counted_late, "duplicate_files"), 0);
  EXPECT_EQ(counts_of(rows, counted_later, "duplicate_files"), 1);
}

TEST(ShareChunkPublication, RepublishingUpdatesInPlaceWithItsListing) {
  testing::ShareBatchFixture fixture;
  const ShareOwnerKey owner = make_share_owner_key("carol");
  const SessionHandle session = share_session(1);
  // A takeover token gives the session a listing that publication keeps.
  fixture.apply_ok({share_command::IssueTakeover{owner, nullptr, session, {}}});
  fixture.apply_ok({share_publish(
      owner, session, {share_add("a.mp3", 100), share_add("b.mp3", 5), share_remove("b.mp3")})});
  auto attach = make_share_answer_slot<ShareRootUpdateAnswer>();
  fixture.apply_ok({share_command::RootUpdate{
      share_command::RootAttach{{ShareRootItem{"a.mp3", 100, testing::share_root(7)}}}, attach,
      session}});
  testing::ShareRowsView& rows = fixture.rows();
  const std::int64_t sequence = rows.integer("SELECT created_sequence FROM shares");
  EXPECT_EQ(rows.integer("SELECT root IS NOT NULL FROM shares"), 1);
  EXPECT_EQ(rows.integer("SELECT listing_files FROM share_sessions"), 1);
  EXPECT_EQ(rows.integer("SELECT listing_bytes FROM share_sessions"), 100);

  fixture.apply_ok({share_publish(owner, session, {share_add("a.mp3", 200)})});
  EXPECT_EQ(rows.integer("SELECT COUNT(*) FROM shares"), 1);
  EXPECT_EQ(rows.integer("SELECT created_sequence FROM shares"), sequence);
  EXPECT_EQ(rows.integer("SELECT size FROM shares"), 200);
  EXPECT_EQ(rows.integer("SELECT root IS NULL FROM shares"), 1) << "a changed file loses its root";
  EXPECT_EQ(rows.integer("SELECT listing_files FROM share_sessions"), 1);
  EXPECT_EQ(rows.integer("SELECT listing_bytes FROM share_sessions"), 200);
  EXPECT_EQ(
      static_cast<std::uint64_t>(rows.integer("SELECT listing_fingerprint FROM share_sessions")),
      protocol::share_entry_fingerprint("a.mp3", 200));
}

TEST(ShareChunkPublication, RefusedEntriesAndForeignEntries) {
  testing::ShareBatchFixture fixture;
  const ShareOwnerKey owner = make_share_owner_key("dave");
  const SessionHandle session = share_session(1);
  SpoolAddEntry refused = share_add("", 10);
  refused.refused = true;
  fixture.apply_ok({share_publish(owner, session, {refused, share_add("kept", 1)})});
  EXPECT_EQ(fixture.rows().column("SELECT filename FROM shares"), std::vector<std::string>{"kept"});

  auto failed =
      fixture.apply({share_publish(owner, session, {share_add("late", 1), SpoolClearEntry{}})});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            (ShareStepFailure{"unexpected-spool-detail", ShareStorageFailureClass::Transaction}));
  EXPECT_EQ(fixture.rows().integer("SELECT COUNT(*) FROM shares"), 1) << "rolled back";
}

// An Add of a name the session shares already updates that row, whether the name was
// stored by earlier chunks (found among the keys the writer kept, by the chunk's key scan
// when none are kept, or by a probe when the share is larger than the scan reads), added
// earlier in the same chunk, or removed and added again; a name stored nowhere, also after
// the whole share was removed, is inserted. Never two rows of one name.
TEST(ShareChunkPublication, AnAddOfASharedNameUpdatesItsRowHoweverTheNameIsFound) {
  struct Republish {
    const char* what;
    std::size_t stored; // names s0, s1, ... of size 1, published by earlier chunks
    std::vector<SpoolOperation> chunk;
    std::string rows; // "name:size" by name
    bool same_sequence_for_s1 = false;
    std::size_t stored_chunks = 1; // the stored names split into this many rounds
    bool removed_all = false;      // the whole share removed before the chunk
  };
  const std::vector<Republish> cases = {
      {"a new session adds a name twice", 0, {share_add("a", 1), share_add("b", 2), share_add("a", 3)},
       "a:3 b:2"},
      {"a stored name among new ones", 3, {share_add("n", 5), share_add("s1", 9), share_add("m", 6)},
       "m:6 n:5 s0:1 s1:9 s2:1", true},
      {"a new name twice in a stored session", 2, {share_add("n", 5), share_add("n", 7)},
       "n:7 s0:1 s1:1"},
      {"a share larger than the key scan reads", 20, {share_add("s1", 9)}, "", true},
      {"removed and added again", 3, {share_remove("s1"), share_add("s1", 4)}, "s0:1 s1:4 s2:1"},
      {"names of three earlier chunks", 6, {share_add("s1", 9), share_add("s5", 7), share_add("n", 2)},
       "n:2 s0:1 s1:9 s2:1 s3:1 s4:1 s5:7", true, 3},
      {"added again after the whole share went", 3, {share_add("s1", 4), share_add("s2", 5)},
       "s1:4 s2:5", false, 1, true},
  };
  for (const Republish& c : cases) {
    // Kept: the writer has the session's keys from its earlier chunks. Forgotten: the
    // chunk reads them from the catalogue (or probes), as a writer that kept none would.
    for (const bool kept : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (kept ? ", keys kept" : ", keys forgotten"));
      testing::ShareBatchFixture fixture;
      const ShareOwnerKey owner = make_share_owner_key("gus");
      const SessionHandle session = share_session(1);
      const std::size_t per_chunk = (c.stored + c.stored_chunks - 1) / c.stored_chunks;
      for (std::size_t first = 0; first < c.stored; first += per_chunk) {
        std::vector<SpoolOperation> stored;
        for (std::size_t i = first; i < std::min(c.stored, first + per_chunk); ++i) {
          stored.push_back(share_add("s" + std::to_string(i), 1));
        }
        fixture.apply_ok({share_publish(owner, session, std::move(stored))});
      }
      if (c.removed_all) {
        EXPECT_EQ(fixture.apply_chain(share_command::RemoveAllShares{owner, session, false}), 1);
      }
      if (!kept) {
        fixture.forget_name_keys();
      }
      testing::ShareRowsView& rows = fixture.rows();
      const std::string s1_sequence = "SELECT created_sequence FROM shares WHERE filename='s1'";
      const std::int64_t before = c.stored > 1 && !c.removed_all ? rows.integer(s1_sequence) : 0;
      fixture.apply_ok({share_publish(owner, session, c.chunk)});

      EXPECT_EQ(rows.integer("SELECT COUNT(*) - COUNT(DISTINCT filename) FROM shares"), 0);
      if (!c.rows.empty()) {
        std::string listed;
        for (const std::string& row :
             rows.column("SELECT filename || ':' || size FROM shares ORDER BY filename")) {
          listed += (listed.empty() ? "" : " ") + row;
        }
        EXPECT_EQ(listed, c.rows);
      } else {
        EXPECT_EQ(rows.integer("SELECT COUNT(*) FROM shares"), static_cast<std::int64_t>(c.stored));
        EXPECT_EQ(rows.integer("SELECT size FROM shares WHERE filename='s1'"), 9);
      }
      if (c.same_sequence_for_s1) {
        EXPECT_EQ(rows.integer(s1_sequence), before) << "updated in place";
      }
    }
  }
}

// A chunk's new rows take the chunk's order, names, sizes and figures, whether they come
// in one long run (inserted many at once) or with other statements between them:
// updates of names stored before, removals of names the chunk itself added, and the
// duplicate probes of an owner with another session. A chunk that fails half-way leaves
// the same chunk, sent again, to publish as if it had never run. The names are long
// enough to live outside the entries, and every spool is freed after its round, so a row
// that kept a pointer into one would read freed memory.
TEST(ShareChunkPublication, NewRowsKeepTheChunksOrderBetweenOtherStatements) {
  const auto name_of = [](std::size_t i) {
    return "Some Artist " + std::to_string(i) + " - A Rather Long Title Number " +
           std::to_string(i * 7) + ".mp3";
  };
  struct Case {
    const char* what;
    bool sibling;      // another session of the owner shares the first names first
    bool failed_first; // the chunk first runs with a bad entry at its end
    bool interleaved;  // updates and removals between the new names
    std::size_t names; // new names in the chunk
  };
  for (const Case c : {Case{"one long run", false, false, false, 90},
                       Case{"one long run, after a failed try", false, true, false, 150},
                       Case{"a full chunk's run and more", false, false, false, 271},
                       Case{"a full chunk's run, after a failed try", false, true, false, 271},
                       Case{"interleaved", false, false, true, 90},
                       Case{"beside a sibling", true, false, true, 90},
                       Case{"interleaved, after a failed try", false, true, true, 90},
                       Case{"beside a sibling, after a failed try", true, true, true, 90}}) {
    SCOPED_TRACE(c.what);
    testing::ShareBatchFixture fixture;
    const ShareOwnerKey owner = make_share_owner_key("hal");
    const SessionHandle session = share_session(1);
    if (c.sibling) {
      std::vector<SpoolOperation> first;
      for (std::size_t i = 0; i < 20; ++i) {
        first.push_back(share_add(name_of(i), 1));
      }
      fixture.apply_ok({share_publish(owner, share_session(2), std::move(first))});
    }
    fixture.apply_ok({share_publish(owner, session, {share_add("stored.mp3", 1)})});

    // What the session's rows must be after the chunk, in created_sequence order.
    std::vector<std::string> expected = {c.interleaved ? "stored.mp3:2:0" : "stored.mp3:1:0"};
    const auto chunk = [&](bool bad_end) {
      std::vector<SpoolOperation> operations;
      for (std::size_t i = 0; i < c.names; ++i) {
        operations.push_back(share_add(name_of(i), static_cast<std::int64_t>(100 + i)));
        if (c.interleaved && i % 7 == 3) {
          operations.push_back(share_add("stored.mp3", 2));
        }
        if (c.interleaved && i % 11 == 5) {
          operations.push_back(share_remove(name_of(i - 2)));
        }
      }
      if (bad_end) {
        operations.push_back(SpoolClearEntry{});
      }
      return share_publish(owner, session, std::move(operations));
    };
    for (std::size_t i = 0; i < c.names; ++i) {
      if (c.interleaved && i % 11 == 3) {
        continue; // removed again by the chunk, two names later
      }
      const bool duplicate = c.sibling && i < 20;
      expected.push_back(name_of(i) + ":" + std::to_string(100 + i) + ":" +
                         (duplicate ? "1" : "0"));
    }
    if (c.failed_first) {
      auto failed = fixture.apply({chunk(true)});
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().step, "unexpected-spool-detail");
    }
    fixture.apply_ok({chunk(false)});

    testing::ShareRowsView& rows = fixture.rows();
    const std::vector<std::string> stored = rows.column(
        "SELECT s.filename || ':' || s.size || ':' || s.duplicate FROM shares AS s JOIN "
        "share_sessions AS ss ON ss.session_key=s.session_key WHERE ss.session_instance=x'" +
        testing::share_instance_hex(session) + "' ORDER BY s.created_sequence");
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(rows.integer("SELECT COUNT(*) FROM shares WHERE bitrate=128 AND frequency=44100 AND "
                           "duration=300 AND counted=1"),
              static_cast<std::int64_t>(expected.size() + (c.sibling ? 20 : 0)));
  }
}

// A chunk that fails reports the first entry's failure in the chunk's order, whether the
// failing entry is refused by a check before its insert or by the catalogue's own check
// while the names before it wait to be inserted together; the round leaves no row.
TEST(ShareChunkPublication, AFailedChunkReportsItsFirstFailure) {
  const auto plain = [](std::size_t i) { return share_add("plain " + std::to_string(i), 1); };
  SpoolAddEntry huge_bitrate = share_add("huge bitrate", 1);
  huge_bitrate.audio->bitrate = 3'000'000'000U; // beyond the column's CHECK
  const SpoolAddEntry negative_size = share_add("negative size", -1);
  struct Case {
    const char* what;
    std::size_t before;          // plain names before the failing entries
    std::vector<SpoolAddEntry> failing;
    std::string step;
  };
  const std::vector<Case> cases = {
      {"a refused size after a long run", 70, {negative_size}, "convert-share-size"},
      {"a refused row in a long run", 70, {huge_bitrate, negative_size}, "insert-share"},
      {"a refused row first", 0, {huge_bitrate, negative_size}, "insert-share"},
      {"a refused row in a full chunk's run", 240, {huge_bitrate}, "insert-share"},
      {"a refused size first", 0, {negative_size, huge_bitrate}, "convert-share-size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ShareBatchFixture fixture;
    std::vector<SpoolOperation> operations;
    for (std::size_t i = 0; i < c.before; ++i) {
      operations.push_back(plain(i));
    }
    for (const SpoolAddEntry& entry : c.failing) {
      operations.push_back(entry);
    }
    for (std::size_t i = 0; i < 20; ++i) {
      operations.push_back(plain(c.before + i));
    }
    auto failed = fixture.apply(
        {share_publish(make_share_owner_key("ida"), share_session(1), std::move(operations))});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().step, c.step);
    EXPECT_EQ(fixture.rows().integer("SELECT COUNT(*) FROM shares"), 0);
  }
}

TEST(ShareRemoveAllShares, RemovesAWholeShareInChunksOfAThousand) {
  struct ChunkedRemoval {
    std::size_t rows;
    int removal_rounds;
  };
  for (const ChunkedRemoval c : {ChunkedRemoval{1000, 1}, ChunkedRemoval{1001, 2}}) {
    SCOPED_TRACE(c.rows);
    testing::ShareBatchFixture fixture;
    const ShareOwnerKey owner = make_share_owner_key("erin");
    const SessionHandle session = share_session(1);
    std::vector<SpoolOperation> entries;
    for (std::size_t i = 0; i < c.rows; ++i) {
      entries.push_back(share_add("file" + std::to_string(i), 1));
    }
    fixture.apply_ok(
        {share_publish(owner, session, std::move(entries)),
         share_command::AddCounts{
             {}, session, static_cast<std::int64_t>(c.rows), static_cast<std::int64_t>(c.rows)}});
    // The end detaches the session, and its rows go in chunks after it.
    EXPECT_EQ(fixture.apply_chain(share_command::EndSession{owner, session}), 1 + c.removal_rounds);
    testing::ShareRowsView& rows = fixture.rows();
    EXPECT_EQ(rows.integer("SELECT COUNT(*) FROM shares"), 0);
    EXPECT_EQ(rows.integer("SELECT COUNT(*) FROM share_sessions"), 0);
    EXPECT_EQ(rows.integer("SELECT COUNT(*) FROM share_counts"), 0);
    EXPECT_EQ(fixture.preview().visible_files.load(), 0U);
  }
}

TEST(ShareRemoveAllShares, ALiveSessionWithAListingKeepsItsRow) {
  testing::ShareBatchFixture fixture;
  const ShareOwnerKey owner = make_share_owner_key("fay");
  const SessionHandle session = share_session(1);
  fixture.apply_ok({share_command::IssueTakeover{owner, nullptr, session, {}}});
  fixture.apply_ok({share_publish(owner, session, {share_add("a", 10), share_add("b", 20)})});
  EXPECT_EQ(fixture.apply_chain(share_command::RemoveAllShares{owner, session, false}), 1);
  testing::ShareRowsView& rows = fixture.rows();
  EXPECT_EQ(rows.integer("SELECT COUNT(*) FROM shares"), 0);
  EXPECT_EQ(
      rows.integer("SELECT listing_files || '/' || listing_bytes || '/' || listing_fingerprint "
                   "= '0/0/0' FROM share_sessions"),
      1);

  // A session without a row: nothing is written, no continuation.
  auto none = fixture.apply({share_command::RemoveAllShares{owner, share_session(5), false}});
  ASSERT_TRUE(none);
  EXPECT_FALSE((*none)[0].continuation);
}

} // namespace
} // namespace kestrum::testing
