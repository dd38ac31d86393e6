// Checking a list query, the cursor's context included, and merging terminal texts.

#include "admin/management/management_list_query.hpp"

#include <array>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// Feeds raw query strings through the real reader and then through validate_list_query, comparing
// "ok" or the error word with a table. The table rows use an empty store, so they cover limits,
// filters, sorts and unreadable cursors. A separate test issues a real cursor and checks that it
// is accepted on its own list with its own query alone. The last test covers the merging of
// comma-separated texts.
struct ListQueryCase {
  std::string name;
  std::string list;
  std::string query;
  std::string expected; // "ok" or the error word
};

class ListQueryValidationTest : public ::testing::TestWithParam<ListQueryCase> {};

TEST_P(ListQueryValidationTest, Validates) {
  const ListQueryCase& c = GetParam();
  ListCursorStore store;
  auto query = admin_api::read_query_string<ManagementListQuery>(c.query);
  // A query that cannot even be read stops the test here; the table is for queries that read well
  // and are then judged.
  ASSERT_TRUE(query) << query.error().text;
  const auto validated = validate_list_query(*query, c.list, store, CursorSigningKey{});
  EXPECT_EQ(validated ? std::string("ok") : std::string(list_error_word(validated.error())),
            c.expected);
}

// One character over the longest filter that passes: LongFilterOnBans fails with 129,
// FilterAfterTrimIs128 passes with 128 left after trimming.
const std::string k129(129, 'x');

// "+" and "%20" decode to spaces and "%E3%80%80" to the full-width space U+3000, so
// BlankFilterOnBans trims to nothing and counts as no filter. An empty "cursor=" is different: it
// counts as a given cursor and is refused. The row's name becomes part of the test name, so it
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Queries, ListQueryValidationTest,
    ::testing::Values(
        ListQueryCase{"LimitZero", "online", "limit=0", "invalid_limit"},
        ListQueryCase{"LimitFifty", "online", "limit=50", "invalid_limit"},
        ListQueryCase{"LimitThousand", "bans", "limit=1000", "invalid_limit"},
        ListQueryCase{"LimitAllowed", "bans", "limit=500", "ok"},
        ListQueryCase{"BlankFilterOnBans", "bans", "filter=+%20%E3%80%80", "ok"},
        ListQueryCase{"FilterOnBans", "bans", "filter=a", "filter_not_supported"},
        // The length comes first, even where no filter is allowed.
        ListQueryCase{"LongFilterOnBans", "bans", "filter=" + k129, "invalid_filter"},
        ListQueryCase{"FilterAfterTrimIs128", "registered",
                      "filter=+" + std::string(128, 'x') + "+", "ok"},
        ListQueryCase{"LocalFalseOnRegistered", "registered", "local=false",
                      "filter_not_supported"},
        ListQueryCase{"BothFalseOnOnline", "online", "local=false&remote=false", "ok"},
        ListQueryCase{"DirectionWithoutSort", "online", "direction=asc", "invalid_sort"},
        ListQueryCase{"CapitalSortKey", "online", "sort=Name", "invalid_sort"},
        ListQueryCase{"CapitalDirection", "online", "sort=name&direction=DESC", "invalid_sort"},
        ListQueryCase{"SortOnChannels", "channels", "sort=name", "invalid_sort"},
        ListQueryCase{"RegisteredKeyOnOnline", "online", "sort=backupScore", "invalid_sort"},
        ListQueryCase{"BackupKey", "registered", "sort=backupScore&direction=desc", "ok"},
        ListQueryCase{"NoCursorText", "online", "cursor=abc", "invalid_cursor"},
        ListQueryCase{"EmptyCursor", "online", "cursor=", "invalid_cursor"}),
    [](const ::testing::TestParamInfo<ListQueryCase>& row_info) { return row_info.param.name; });

TEST(ListQueryCursor, MustBeUsedOnItsListWithItsQuery) {
  ListCursorStore store;
  const CursorSigningKey key{7};
  ListCursorContext context;
  context.dataset_token = "1:0:0:0";
  context.next_position = "bob";
  context.list_name = "online";
  context.sort = ListSort{"level", SortDirection::Descending};
  const std::string cursor = store.issue(key, context).value();
  // Puts the issued cursor in front of the given query. The read result is used unchecked, so the
  // queries passed in must be readable.
  const auto validate = [&](std::string_view list, std::string query) {
    auto read = admin_api::read_query_string<ManagementListQuery>(
        "cursor=" + cursor + (query.empty() ? "" : "&" + query));
    return validate_list_query(*read, list, store, key);
  };
  const auto same = validate("online", "sort=level&direction=desc");
  ASSERT_TRUE(same);
  // A valid cursor is turned into the pair of dataset token and position, which the backend uses
  // to go on from there.
  EXPECT_EQ(same->resumed, (std::pair<std::string, std::string>("1:0:0:0", "bob")));
  EXPECT_EQ(same->filter, context.filter);
  EXPECT_EQ(same->sort, context.sort);
  EXPECT_EQ(same->local, context.local);
  EXPECT_EQ(same->remote, context.remote);
  EXPECT_EQ(same->limit, context.limit);
  // The query matches the cursor's here, so the list name alone causes the refusal.
  EXPECT_EQ(validate("registered", "sort=level&direction=desc").error(),
            ListError::CrossRouteCursor);
  // Each query departs from the cursor's in one respect: no direction, another limit, an added
  // filter, remote rows switched off.
  for (const char* other :
       {"sort=level", "sort=level&direction=desc&limit=100", "sort=level&direction=desc&filter=a",
        "sort=level&direction=desc&remote=false"}) {
    EXPECT_EQ(validate("online", other).error(), ListError::CursorContextMismatch) << other;
  }
  // Explicit defaults are the same query as the defaults left out.
  EXPECT_TRUE(validate("online", "sort=level&direction=desc&limit=200&local=true"));
}

TEST(JoinDistinctTexts, KeepsEachPieceOnce) {
  const std::array<std::string_view, 3> values{"b", "c", "c"};
  // The empty piece between the commas is dropped, "b" is there already, and the repeated "c" is
  // added once.
  EXPECT_EQ(join_distinct_texts("a,,b", values), "a,b,c");
  EXPECT_EQ(join_distinct_texts(std::nullopt, values), "b,c");
  // Repeats already in the existing text stay.
  EXPECT_EQ(join_distinct_texts("a,a", {}), "a,a");
  // An empty text has no pieces, so the result is empty too, without a stray comma.
  EXPECT_EQ(join_distinct_texts("", {}), "");
}

} // namespace
} // namespace kestrum
