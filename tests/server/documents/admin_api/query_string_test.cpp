#include "documents/admin_api/query_string.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "documents/admin_api/query_documents.hpp"

namespace kestrum::admin_api {
namespace {

// The query written back as "key=value" pairs of what was given, or "<status> <text>".
std::string list_page(std::string_view query) {
  auto read = read_query_string<ListPageQuery>(query);
  if (!read) {
    return std::to_string(read.error().status) + " " + read.error().text;
  }
  std::string out;
  auto add = [&out](std::string_view key, const auto& value) {
    if (!value) {
      return;
    }
    if (!out.empty()) {
      out += ' ';
    }
    out += key;
    out += '=';
    using V = std::decay_t<decltype(*value)>;
    if constexpr (std::is_same_v<V, std::string>) {
      out += '"' + *value + '"';
    } else if constexpr (std::is_same_v<V, bool>) {
      out += *value ? "true" : "false";
    } else {
      out += std::to_string(*value);
    }
  };
  add("cursor", read->cursor);
  add("limit", read->limit);
  add("filter", read->filter);
  add("sort", read->sort);
  add("direction", read->direction);
  add("local", read->local);
  add("remote", read->remote);
  return out;
}

TEST(QueryString, ListPageQueryValues) {
  const std::vector<std::pair<std::string_view, std::string>> cases{
      {"", ""},
      {"limit=20&cursor=abc", R"(cursor="abc" limit=20)"},
      {"limit=%2B20", "limit=20"},
      {"limit=0&local=true&remote=false", "limit=0 local=true remote=false"},
      {"limit=65535", "limit=65535"},
      // An empty text is a text; an unlisted key is skipped with any value.
      {"cursor=&page=%ZZ&page=2", R"(cursor="")"},
      {"filter=a+b%20c%2", R"(filter="a b c%2")"},
      {"sort", R"(sort="")"},
      {"&&sort=name&&", R"(sort="name")"},
      {"filter=%E3%81%82%FF", "filter=\"\xE3\x81\x82\xEF\xBF\xBD\""},
      {"cur%73or=x", R"(cursor="x")"},
      // The plus of a written "+20" reads as a space.
      {"limit=+20", "400 Failed to deserialize query string: limit: invalid digit found in string"},
      {"limit=70000",
       "400 Failed to deserialize query string: limit: number too large to fit in target type"},
      {"limit=abc", "400 Failed to deserialize query string: limit: invalid digit found in string"},
      {"limit=-1", "400 Failed to deserialize query string: limit: invalid digit found in string"},
      {"limit=%2B", "400 Failed to deserialize query string: limit: invalid digit found in string"},
      {"limit=", "400 Failed to deserialize query string: limit: cannot parse integer from empty "
                 "string"},
      {"local=",
       "400 Failed to deserialize query string: local: provided string was not `true` or `false`"},
      {"remote=True",
       "400 Failed to deserialize query string: remote: provided string was not `true` or `false`"},
      {"sort=a&sort=b", "400 Failed to deserialize query string: duplicate field `sort`"},
  };
  for (const auto& [query, expected] : cases) {
    EXPECT_EQ(list_page(query), expected) << query;
  }
}

TEST(QueryString, RequiredKeys) {
  EXPECT_EQ(read_query_string<ChannelMembersQuery>("channel=%23music")->channel, "#music");
  EXPECT_EQ(read_query_string<ChannelMembersQuery>("channel=")->channel, "");
  EXPECT_EQ(read_query_string<ChannelMembersQuery>("other=1").error(),
            (RequestRefusal{400, "Failed to deserialize query string: missing field `channel`"}));

  auto both = read_query_string<DomainAvailabilityQuery>("domain=example.net&name=host");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->name, "host");
  EXPECT_EQ(both->domain, "example.net");
  EXPECT_EQ(read_query_string<DomainAvailabilityQuery>("domain=x").error().text,
            "Failed to deserialize query string: missing field `name`");

  auto history = read_query_string<HistoryPageQuery>("before=2026-01-01&limit=5");
  ASSERT_TRUE(history);
  EXPECT_EQ(history->before, "2026-01-01");
  EXPECT_EQ(history->limit, 5);
}

} // namespace
} // namespace kestrum::admin_api
