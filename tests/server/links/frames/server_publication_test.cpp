#include "links/frames/server_publication.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using protocol::SharedBytes;

LinkFrame publication_frame(std::uint16_t type, std::string_view payload) {
  return LinkFrame{type, SharedBytes::copy_of(payload)};
}

TEST(ServerPublication, RoundTripsWithAndWithoutTheExtensionField) {
  ServerPublication publication;
  publication.host = "mid.example";
  publication.port = 8888;
  publication.first_text = "Mid server";
  publication.server_id = 40;
  publication.second_text = "";
  publication.parent_id = 12;
  publication.available = 1;
  publication.attached_nick = "Root";
  publication.extension_flag = 1;
  struct Case {
    bool extension;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {false, "mid.example 8888 \"Mid server\" 40 \"\" 12 1 Root"},
      {true, "mid.example 8888 \"Mid server\" 40 \"\" 12 1 Root 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    for (const bool utf8 : {false, true}) {
      const auto frame = encode_server_publication(publication, utf8, c.extension);
      ASSERT_TRUE(frame.has_value());
      EXPECT_EQ(frame->payload.view(), c.payload);
      ServerPublication expected = publication;
      expected.extension_flag = c.extension ? 1 : 0;
      EXPECT_EQ(decode_server_publication(*frame, utf8, c.extension), expected);
      // Nine fields only where the extension flag is set.
      EXPECT_EQ(decode_server_publication(*frame, utf8, !c.extension).has_value(), !c.extension);
    }
  }
}

TEST(ServerPublication, FieldRules) {
  struct Case {
    const char* name;
    std::string payload;
    bool extension;
    bool decodes;
  };
  const std::vector<Case> cases = {
      {"a plain publication", "h +8888 t 2 u 1 0 n", false, true},
      {"field 7 of 2", "h 8888 t 2 u 1 2 n", false, false},
      {"field 7 of 00", "h 8888 t 2 u 1 00 n", false, false},
      {"server id 0", "h 8888 t 0 u 1 1 n", false, false},
      {"parent id 0", "h 8888 t 2 u 0 1 n", false, false},
      {"an empty host", "\"\" 8888 t 2 u 1 1 n", false, false},
      {"port 65536", "h 65536 t 2 u 1 1 n", false, false},
      {"a lone sign for port", "h + t 2 u 1 1 n", false, false},
      {"seven fields", "h 8888 t 2 u 1 1", true, false},
      {"an extension field of 2", "h 8888 t 2 u 1 1 n 2", true, false},
      {"ten fields", "h 8888 t 2 u 1 1 n 1 x", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_server_publication(publication_frame(8011, c.payload), true, c.extension)
                  .has_value(),
              c.decodes);
  }
  const auto upper = decode_server_publication(publication_frame(8011, "Mid.EXAMPLE 1 t 2 u 1 1 n"),
                                               true, false);
  EXPECT_EQ(upper->host, "mid.example");
  EXPECT_EQ(decode_server_publication(publication_frame(8014, "h 1 t 2 u 1 1 n"), true, false),
            std::nullopt);
}

TEST(ServerPublication, NameAndAliasMessages) {
  EXPECT_EQ(decode_link_name_message(publication_frame(8014, "alice"), true), "alice");
  EXPECT_EQ(decode_link_name_message(publication_frame(8014, "\"al ice\""), true), "al ice");
  EXPECT_EQ(decode_link_name_message(publication_frame(8014, "al ice"), true), std::nullopt);
  EXPECT_EQ(decode_link_name_message(publication_frame(8029, "alice"), true), std::nullopt);

  struct Case {
    std::string payload;
    std::optional<ServerAlias> alias;
  };
  const std::vector<Case> cases = {
      {"north", ServerAlias{"north", "north", false}},
      {"north \"North One\" 1", ServerAlias{"north", "North One", true}},
      {"north n 0", ServerAlias{"north", "n", false}},
      {"north n 11", ServerAlias{"north", "n", false}},
      {"\"\" n 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_link_server_alias(publication_frame(8029, c.payload), true), c.alias)
        << c.payload;
  }
  const auto built = build_link_message_8029("north", "North One", 1, false);
  EXPECT_EQ(built->payload.view(), "north \"North One\" 1");
  EXPECT_EQ(build_link_message_8029("north", "\xF0\x9F\x98\x80", 1, false), std::nullopt);
}

} // namespace
} // namespace kestrum
