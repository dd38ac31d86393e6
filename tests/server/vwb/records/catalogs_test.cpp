// Catalog uploads joined by revision, key shares, pruning, and the current owner of a user.

#include "vwb/records/catalogs.hpp"

#include <string>

#include <gtest/gtest.h>

#include "server/persistence/scratch_dir.hpp"
#include "server/vwb/registry_files.hpp"

namespace kestrum::testing::catalogs_test {
namespace {

using vwb_records::VwbCatalogUploadOutcome;

class VwbCatalogs : public ::testing::Test {
protected:
  void SetUp() override { testing::seed_two_owners(registry_.raw()); }

  void chunks(std::uint8_t upload, std::uint64_t revision,
              std::initializer_list<std::uint64_t> sequences) {
    for (const std::uint64_t sequence : sequences) {
      ASSERT_TRUE(vwb_records::insert_catalog_chunk(
                      registry_, key16_of(upload), 1, key16_of(0xcd), revision, sequence,
                      std::string(1, static_cast<char>('a' + sequence)), 5)
                      .has_value());
    }
  }
  std::string catalog() {
    return text_of(registry_.raw(),
                   "SELECT COALESCE((SELECT revision || ':' || CAST(body AS TEXT) FROM "
                   "backup_catalogs WHERE owner_id = 1), '-')");
  }

  testing::ScratchDir dir_;
  VwbConnection registry_ = testing::opened_registry(dir_.path());
};

TEST_F(VwbCatalogs, ALinkUploadIsStoredWhenWholeAndNewer) {
  struct Case {
    const char* name;
    std::uint64_t revision;
    std::initializer_list<std::uint64_t> sequences;
    std::uint64_t expected;
    VwbCatalogUploadOutcome outcome;
    const char* catalog;
  };
  const Case cases[] = {
      {"chunks 0, 2 of 2", 4, {0, 2}, 2, VwbCatalogUploadOutcome::Incomplete, "-"},
      {"chunks 1, 2 of 2", 4, {1, 2}, 2, VwbCatalogUploadOutcome::Incomplete, "-"},
      {"chunks 0, 1, 2 of 3, out of order",
       4,
       {1, 0, 2},
       3,
       VwbCatalogUploadOutcome::Stored,
       "4:abc"},
      {"an equal revision", 4, {0}, 1, VwbCatalogUploadOutcome::NotStored, "4:abc"},
      {"a higher revision", 5, {0, 1}, 2, VwbCatalogUploadOutcome::Stored, "5:ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chunks(0x0a, c.revision, c.sequences);
    std::vector<RecordChange> changes = write_and_check(registry_, 100, [&](RecordTransaction& tx) {
      EXPECT_EQ(vwb_records::finish_link_catalog_upload(tx, key16_of(0x0a), c.expected).value(),
                c.outcome);
    });
    EXPECT_EQ(catalog(), c.catalog);
    EXPECT_EQ(count_of(registry_.raw(), "SELECT COUNT(*) FROM backup_catalog_uploads"), 0);
    EXPECT_EQ(changes.size(), c.outcome == VwbCatalogUploadOutcome::Stored ? 1U : 0U);
  }
  EXPECT_EQ(vwb_records::catalog_upload_bytes(registry_, key16_of(0x0a)).value(), 0U);
  EXPECT_EQ(vwb_records::owner_catalogs(registry_, 1).value(),
            (std::vector<vwb_records::CatalogEntry>{{key16_of(0xcd), 5, "ab"}}));
}

TEST_F(VwbCatalogs, AClientUploadIsJoinedAsChecked) {
  chunks(0x0b, 2, {0, 1});
  EXPECT_EQ(vwb_records::catalog_upload_bytes(registry_, key16_of(0x0b)).value(), 2U);
  const auto changes = write_and_check(registry_, 100, [&](RecordTransaction& tx) {
    EXPECT_EQ(vwb_records::store_catalog_upload(tx, key16_of(0x0b)).value(), 2U);
  });
  EXPECT_EQ(catalog(), "2:ab");
  EXPECT_EQ(changes, (std::vector<RecordChange>{record_change::Catalog{1, key16_of(0xcd)}}));
}

TEST_F(VwbCatalogs, KeySharesOnlyGoUp) {
  write_and_check(registry_, 100, [](RecordTransaction& tx) {
    ASSERT_TRUE(vwb_records::upsert_key_share(tx, 1, 7, "seven").has_value());
  });
  const auto changes = write_and_check(registry_, 100, [](RecordTransaction& tx) {
    ASSERT_TRUE(vwb_records::upsert_key_share(tx, 1, 3, "three").has_value());
  });
  EXPECT_EQ(changes, (std::vector<RecordChange>{record_change::KeyShare{1}}))
      << "noted all the same";
  EXPECT_EQ(text_of(registry_.raw(),
                    "SELECT revision || ':' || CAST(share AS TEXT) FROM backup_key_shares"),
            "7:seven");
}

TEST_F(VwbCatalogs, PruningKeepsTheListedUploadsByTheirLowerCaseHex) {
  chunks(0xab, 1, {0});
  chunks(0xcd, 1, {0});
  const BackupKey16 keep[] = {key16_of(0xab)};
  EXPECT_EQ(vwb_records::prune_catalog_uploads(registry_, keep).value(), 1U);
  EXPECT_EQ(count_of(registry_.raw(),
                     "SELECT COUNT(*) FROM backup_catalog_uploads WHERE upload_key = x'" +
                         testing::repeated_hex("ab", 16) + "'"),
            1);
  // An upper-case key in SQL's list does not protect it.
  EXPECT_EQ(count_of(registry_.raw(),
                     "SELECT COUNT(*) FROM backup_catalog_uploads WHERE lower(hex(upload_key)) "
                     "NOT IN (SELECT value FROM json_each('[\"" +
                         testing::repeated_hex("AB", 16) + "\"]'))"),
            1);
  EXPECT_EQ(vwb_records::prune_catalog_uploads(registry_, {}).value(), 1U);
}

TEST_F(VwbCatalogs, TheCurrentOwnerPrefersAPendingClearThenTheLatestSeen) {
  // Alice's record 1 was seen a day before t, record 3 an hour before; 1 is present.
  const std::int64_t t = 1'000'000;
  run_sql(registry_.raw(),
          "UPDATE backup_owners SET last_seen_at = 913600, credential_id = 'one' WHERE id = 1;"
          "INSERT INTO backup_owners (id, username_key, owner_key, last_seen_at, created_at, "
          "credential_id) VALUES (3, 'alice', x'0102030405060708" +
              std::string(48, '0') + "', 996400, 1, 'three');");
  auto current = [&](bool one_present) {
    return vwb_records::current_owner_of_user(
               registry_, "alice", t,
               [one_present](std::int64_t id) { return one_present && id == 1; })
        .value();
  };
  EXPECT_EQ(current(true)->credential_id, "one");
  EXPECT_EQ(current(false)->credential_id, "three");
  EXPECT_EQ(current(false)->key_prefix, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  run_sql(registry_.raw(),
          "UPDATE backup_owners SET clear_due_at = 5, clear_requested_at = 1 WHERE id = 3");
  EXPECT_EQ(current(true)->credential_id, "three");
  EXPECT_EQ(vwb_records::current_owner_of_user(registry_, "carol", t, {}).value(), std::nullopt);
}

} // namespace
} // namespace kestrum::testing::catalogs_test
