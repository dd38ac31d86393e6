#include "links/frames/link_login.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frames/message_type.hpp"

namespace kestrum {
namespace {

using protocol::SharedBytes;

LinkFrame login_frame(std::uint16_t type, std::string_view payload) {
  return LinkFrame{type, SharedBytes::copy_of(payload)};
}

const LinkIdentity kNorth{"north.example", "KESTRUM 1.3.20", "Root", 12};

TEST(LinkLogin, BuildsTheListsAndTheTlsField) {
  const std::vector<std::string> names = {"Alpha", "alpha", "", "Beta"};
  const std::vector<std::int32_t> ids = {30, 7, 30};
  struct Case {
    const char* name;
    LinkIdentity identity;
    bool build_19;
    bool tls;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"network build 19 with TLS", kNorth, true, true,
       "south.example 8888 north.example 19 12 Root \"KESTRUM 1.3.20\" \"Alpha Beta Root\" "
       "\"7 12 30\" 5"},
      {"network build 19 without TLS", kNorth, true, false,
       "south.example 8888 north.example 19 12 Root \"KESTRUM 1.3.20\" \"Alpha Beta Root\" "
       "\"7 12 30\""},
      {"network build 18 never asks for TLS", kNorth, false, true,
       "south.example 8888 north.example 18 12 Root \"KESTRUM 1.3.20\" \"Alpha Beta Root\" "
       "\"7 12 30\""},
      {"the console name is dropped when it is given already", {"n", "s", "ALPHA", 7}, true, false,
       "south.example 8888 n 19 7 ALPHA s \"Alpha Beta\" \"7 30\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto login = build_link_login("south.example", 8888, c.identity, ids, names, false,
                                        c.build_19, c.tls);
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->message_type, protocol::wire(protocol::MessageType::ServerLinkLogin));
    EXPECT_EQ(login->payload.view(), c.payload);
    ASSERT_TRUE(parse_link_login(*login, false).has_value()) << "a built login parses";
  }
  // Alone, the own id is written without quotes.
  const auto single = build_link_login("s", 1, kNorth, {}, {}, false, false, false);
  EXPECT_EQ(single->payload.view(), "s 1 north.example 18 12 Root \"KESTRUM 1.3.20\" Root 12");
  // A text CP932 cannot hold builds nothing on a CP932 link, and is copied on a UTF-8 one.
  const LinkIdentity emoji{"north", "s", "R\xF0\x9F\x98\x80", 12};
  EXPECT_EQ(build_link_login("s", 1, emoji, {}, {}, false, false, false), std::nullopt);
  EXPECT_TRUE(build_link_login("s", 1, emoji, {}, {}, true, false, false).has_value());
}

TEST(LinkLogin, ParsesAndRefuses) {
  const std::string head = "South.Example 8888 north 19 ";
  const auto with = [&](std::string id, std::string console, std::string names, std::string ids) {
    return head + id + " " + console + " soft " + names + " " + ids;
  };
  struct Case {
    const char* name;
    std::string payload;
    bool parses;
  };
  const std::vector<Case> cases = {
      {"a plain login", with("5", "root", "root", "5"), true},
      {"the console name in another case", with("5", "root", "\"ROOT other\"", "5"), true},
      {"a name list without the console name", with("5", "root", "other", "5"), false},
      {"a repeated name", with("5", "root", "\"root Root\"", "5"), false},
      {"a repeated id", with("5", "root", "root", "\"5 6 5\""), false},
      {"an id list without the server id", with("5", "root", "root", "6"), false},
      {"server id 0", with("0", "root", "root", "\"0 5\""), false},
      {"server id 007", with("007", "root", "root", "\"007 5\""), false},
      {"server id +5", with("+5", "root", "root", "5"), false},
      {"server id 2147483648", with("2147483648", "root", "root", "2147483648"), false},
      {"port +8888", "h +8888 north 19 5 root soft root 5", true},
      {"port 65536", "h 65536 north 19 5 root soft root 5", false},
      {"port -1", "h -1 north 19 5 root soft root 5", false},
      {"a lone +", "h + north 19 5 root soft root 5", false},
      {"a tab in field 1", "h\tx 8888 north 19 5 root soft root 5", false},
      {"DEL in field 1", "h\x7Fx 8888 north 19 5 root soft root 5", false},
      {"an empty field 1", "\"\" 8888 north 19 5 root soft root 5", false},
      {"10 fields", with("5", "root", "root", "5") + " 5", true},
      {"8 fields", "h 8888 north 19 5 root soft root", false},
      {"11 fields", with("5", "root", "root", "5") + " 5 x", false},
      {"lists split at any white space", with("5", "root", "\"a\tb\rroot\"", "\"4\n5\f6\""), true},
      {"a CP932 byte sequence that does not decode", with("5", "ro\x82", "root", "5"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_link_login(login_frame(8000, c.payload), false).has_value(), c.parses);
  }
  const auto parsed = parse_link_login(login_frame(8000, with("5", "root", "\"x ROOT\"", "\"9 5\"") + " 5"), false);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, (LinkLogin{"south.example", 8888, "north", "19", 5, "root", "soft",
                                {"x", "ROOT"}, {9, 5}, "5"}));
  EXPECT_EQ(parse_link_login(login_frame(8001, with("5", "root", "root", "5")), false), std::nullopt);
}

TEST(LinkLogin, Reply) {
  const auto reply = build_link_login_reply(kNorth, false, false);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->payload.view(), "north.example 12 Root \"KESTRUM 1.3.20\" 0");
  EXPECT_EQ(build_link_login_reply(kNorth, false, true)->payload.view(),
            "north.example 12 Root \"KESTRUM 1.3.20\"");
  EXPECT_EQ(parse_link_login_reply(*reply, false), kNorth)
      << "the reply reads back as it was built";
  struct Case {
    std::string payload;
    bool parses;
  };
  const std::vector<Case> cases = {
      {"north.example 12 Root soft extra fields here", true},
      {"north.example 12 Root", false},
      {"north.example twelve Root soft", false},
      {"north.example 012 Root soft", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_link_login_reply(login_frame(8001, c.payload), true).has_value(), c.parses)
        << c.payload;
  }
  EXPECT_EQ(parse_link_login_reply(login_frame(8000, "a 1 b c"), true), std::nullopt);
}

TEST(LinkLogin, NameAndIdLists) {
  EXPECT_EQ(parse_link_name_list(""), std::vector<std::string>{});
  EXPECT_EQ(parse_link_name_list("  a\t\tB  "), (std::vector<std::string>{"a", "B"}));
  // LF, FF and CR separate too; a vertical tab is part of a name.
  EXPECT_EQ(parse_link_name_list("a\nb\fc\rd"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(parse_link_name_list("a\vb"), std::vector<std::string>{"a\vb"});
  EXPECT_EQ(parse_link_id_list("3\r\n1"), (std::vector<std::int32_t>{3, 1}));
  EXPECT_EQ(parse_link_name_list("a b A"), std::nullopt);
  EXPECT_EQ(parse_link_id_list(" 3 1 "), (std::vector<std::int32_t>{3, 1}));
  EXPECT_EQ(parse_link_id_list("3 x"), std::nullopt);
  EXPECT_EQ(parse_link_id_list("3 3"), std::nullopt);
  // A list as long as a frame holds is checked without a comparison per pair.
  std::string many;
  for (int i = 1; i <= 9000; ++i) {
    many += std::to_string(i) + " ";
  }
  EXPECT_EQ(parse_link_id_list(many)->size(), 9000U);
}

} // namespace
} // namespace kestrum
