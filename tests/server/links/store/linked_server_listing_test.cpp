// The count and the listings of the configured peers.

#include "links/store/linked_server_listing.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "links/store/linked_server_repository.hpp"
#include "server/links/store/linked_server_fixture.hpp"

namespace kestrum {
namespace {

using testing::StoredLinkedServer;

// The database base comes with a new object for each test, so row counts and read tokens are not
// affected by other tests.
class LinkedServerListingTest : public ::testing::Test, public testing::LinkedServerDatabase {
protected:
  // Reduces a page to "host:port" texts, so one comparison checks both the choice of rows and
  // their order.
  std::vector<std::string> listed(const LinkedServerPage& page) {
    std::vector<std::string> names;
    for (const LinkedServerSummary& entry : page.entries) {
      names.push_back(entry.hostname + ":" + std::to_string(entry.port));
    }
    return names;
  }

  // Fetches the read token through an ordinary listing. The value() call throws if the listing
  // fails, which ends the test.
  std::string token() {
    return repository.list_page(std::nullopt, std::nullopt, 10).value().read_token;
  }
};

TEST_F(LinkedServerListingTest, PagesFollowTheCursorAndCountEveryMatch) {
  // The rows go in unsorted, so the expected order by host and then by port must come from the
  // listing.
  insert({.host = "beta.example", .port = 1});
  insert({.host = "alpha.example", .port = 2});
  insert({.host = "alpha.example", .port = 1});
  insert({.host = "gamma.example", .port = 1});

  auto first = repository.list_page(std::nullopt, std::nullopt, 2);
  ASSERT_TRUE(first.has_value()) << error_debug(first.error());
  EXPECT_EQ(listed(*first), (std::vector<std::string>{"alpha.example:1", "alpha.example:2"}));
  EXPECT_EQ(first->total, 4);
  // The cursor names the last entry of the first page and is exclusive: the second page starts
  // with the row after alpha.example:2.
  auto second = repository.list_page(std::nullopt, LinkedServerCursor{"alpha.example", 2}, 2);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(listed(*second), (std::vector<std::string>{"beta.example:1", "gamma.example:1"}));
  // Nothing was written between the two calls, so both pages carry the same token. A caller can
  // tell from it that the pages belong together.
  EXPECT_EQ(second->read_token, first->read_token);

  // The filter ignores letter case; the total counts the matches, not the page.
  auto alphas = repository.list_page("ALPHA", std::nullopt, 1);
  ASSERT_TRUE(alphas.has_value());
  EXPECT_EQ(listed(*alphas), std::vector<std::string>{"alpha.example:1"});
  EXPECT_EQ(alphas->total, 2);
  // An empty filter matches like no filter. The cursor's host is folded to lower case first:
  // compared byte by byte, "ALPHA.EXAMPLE" would sort before "alpha.example", and the page would
  // begin with alpha.example:1 again.
  auto upper_cursor = repository.list_page("", LinkedServerCursor{"ALPHA.EXAMPLE", 1}, 10);
  ASSERT_TRUE(upper_cursor.has_value());
  EXPECT_EQ(listed(*upper_cursor).front(), "alpha.example:2");
}

TEST_F(LinkedServerListingTest, TheSummaryShowsPresenceNotPasswords) {
  insert({.host = "peer-a",
          .remote_password_sql = sealed_sql("in"),
          .lan_sql = "'10.0.0.5'",
          .compression = "none",
          .auto_reconnect = 0,
          .reconnect_seconds = 30,
          .redirect_target = 0,
          .auth = "resolve",
          .pin_sql = "'" + std::string(64, 'f') + "'"});
  insert({.host = "peer-b", .enabled = 0});
  // The fixture's insert does not write these two columns, so they are set afterwards.
  db.exec("UPDATE linked_servers SET comment = 'note', alias = 'hub' WHERE hostname = 'peer-a'");
  auto page = repository.list_page(std::nullopt, std::nullopt, 10);
  ASSERT_TRUE(page.has_value());
  // The disabled peer is listed too, unlike in the configuration load, which returns enabled rows.
  ASSERT_EQ(page->entries.size(), 2U);
  // The whole summary is compared at once. Of the passwords it holds two flags and no bytes,
  // sealed or open.
  EXPECT_EQ(page->entries[0], (LinkedServerSummary{
                                  .hostname = "peer-a",
                                  .port = 8888,
                                  .enabled = true,
                                  .has_password = true,
                                  .has_remote_password = true,
                                  .lan_override_ip = "10.0.0.5",
                                  .options = {.compression_mode = LinkCompressionMode::None,
                                              .auto_reconnect = false,
                                              .reconnect_seconds = 30,
                                              .redirect_target = false,
                                              .auth_mode = LinkAuthMode::Resolve},
                                  .comment = "note",
                                  .alias = "hub",
                                  .tls_fingerprint = std::string(64, 'f'),
                              }));
  EXPECT_FALSE(page->entries[1].enabled);
  // The row has the fixture's default, an empty blob, which counts as no remote password.
  EXPECT_FALSE(page->entries[1].has_remote_password);
}

TEST_F(LinkedServerListingTest, AnUnusableLimitIsRefusedBeforeAnyRead) {
  // Zero would ask for an empty page, and 2 to the power of 63 is one more than a signed 64-bit
  // integer can hold, the widest integer SQLite stores.
  for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1} << 63}) {
    auto page = repository.list_page(std::nullopt, std::nullopt, limit);
    ASSERT_FALSE(page.has_value());
    // This text is the one for bad input. Damaged rows give a text that starts with "stored", as
    // in the next test.
    EXPECT_EQ(error_text(page.error()), "linked-server settings are invalid");
  }
}

TEST_F(LinkedServerListingTest, OneBrokenRowFailsEveryListing) {
  // Each row breaks one column rule. The address 2001:DB8::1 is valid but not in its canonical
  // lower-case form, and that alone is enough to refuse it.
  const std::vector<StoredLinkedServer> broken = {
      {.compression = "AUTO"},  {.host = "Peer-A"},
      {.host = "peer a"},       {.port = 0},
      {.enabled = 2},           {.lan_sql = "'2001:DB8::1'"},
      {.reconnect_seconds = 0}, {.redirect_target = -1},
      {.auth = "Resolve"},
  };
  for (const StoredLinkedServer& row : broken) {
    SCOPED_TRACE(row.host + " " + row.compression + " " + row.lan_sql + " " + row.auth);
    db.exec("DELETE FROM linked_servers");
    // One readable row is present in every round, so an error shows that the listing does not skip
    // the broken row and return the rest.
    insert({.host = "fine.example"});
    insert(row);
    auto page = repository.list_page(std::nullopt, std::nullopt, 10);
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(error_text(page.error()), "stored linked-server settings are invalid");
  }
}

TEST_F(LinkedServerListingTest, TheReadTokenMovesWithEveryChange) {
  // The token of the empty table is taken first, to be compared with the one after the delete,
  // when the table is empty again.
  const std::string empty = token();
  EXPECT_TRUE(empty.starts_with("linked_servers:"));
  LinkedServerDefinition peer;
  peer.hostname = "peer-a";
  peer.port = 8888;
  peer.password = "out";
  peer.remote_password = "in";
  ASSERT_TRUE(repository.create_server(peer));
  const std::string created = token();
  LinkedServerUpdate update;
  update.hostname = "peer-a";
  update.port = 8888;
  update.enabled = false;
  ASSERT_TRUE(repository.update_server(update));
  const std::string changed = token();
  // The delete goes past the repository in plain SQL, and the token still has to move.
  db.exec("DELETE FROM linked_servers");
  const std::string deleted = token();
  // A set drops equal texts, so a size of four means that all tokens differ. Since the first and
  // last were read from an empty table, the token cannot depend on the rows alone.
  EXPECT_EQ((std::set<std::string>{empty, created, changed, deleted}).size(), 4U);
}

TEST_F(LinkedServerListingTest, AddressPairsComeSortedFromTheCallersConnection) {
  insert({.host = "peer-b", .port = 1});
  insert({.host = "peer-a", .port = 2});
  insert({.host = "peer-a", .port = 1});
  auto addresses = list_linked_server_addresses(db.connection());
  ASSERT_TRUE(addresses.has_value());
  // The set orders its pairs by host and then port, so the comparison does not depend on the order
  // of insertion.
  EXPECT_EQ(*addresses, (std::set<std::pair<std::string, std::uint16_t>>{
                            {"peer-a", 1}, {"peer-a", 2}, {"peer-b", 1}}));
  // 70000 does not fit the 16-bit port. The call fails as a whole instead of cutting the number or
  // leaving the row out.
  insert({.host = "peer-c", .port = 70000});
  EXPECT_EQ(list_linked_server_addresses(db.connection()).error(),
            LinkedServerStoreError::of(LinkedServerStoreError::Kind::InvalidStored));
}

} // namespace
} // namespace kestrum
