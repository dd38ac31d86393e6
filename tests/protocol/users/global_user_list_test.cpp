#include "protocol/users/global_user_list.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

GlobalUserListRequest decode_ok(std::string_view payload, bool utf8 = true) {
  auto outcome = decode_global_user_list(frame_of(MessageType::GlobalUserList, payload), utf8);
  EXPECT_TRUE(outcome.is_parsed());
  return outcome.is_parsed() ? outcome.value() : GlobalUserListRequest{};
}

TEST(GlobalUserList, PatternAndOptions) {
  struct Case {
    std::string payload;
    GlobalUserListRequest request;
  };
  const auto with = [](auto&& change) {
    GlobalUserListRequest r;
    change(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"-admin", with([](auto& r) { r.pattern = "-admin"; })}, // one token is only the pattern
      {"-admin -ip", with([](auto& r) {
         r.pattern = "-admin";
         r.admin = true;
       })},
      {"* -mods -ip 10.0.0.1", with([](auto& r) {
         r.console = r.elite = r.admin = r.moderator = true;
         r.ip_filter = "10.0.0.1";
       })},
      {"j* c e m u l -cl -notshare -showshared -showsoftware -showserver", with([](auto& r) {
         r.pattern = "j*";
         r.console = r.elite = r.moderator = r.user = r.leech = r.cloak = true;
         r.not_sharing = r.show_shared = r.show_client = r.show_server = true;
       })},
      // A value word is not read as an option; a later value replaces an earlier one.
      {"* i -admin -ip 1.2.3.4", with([](auto& r) { r.ip_filter = "1.2.3.4"; })},
      {"* -client \"Win MX\" -software x", with([](auto& r) { r.client_filter = "x"; })},
      {"* -client", {}},
      // Long and unknown words are skipped.
      {"* -administratorx -administrator", with([](auto& r) { r.admin = true; })},
      // The payload is lower-cased before it is read: capital words work and the pattern
      // and filters arrive in lower case.
      {"Bob* -ADMIN -IP 10.0.0.* -Client NapX -U", with([](auto& r) {
         r.pattern = "bob*";
         r.admin = r.user = true;
         r.ip_filter = "10.0.0.*";
         r.client_filter = "napx";
       })},
      {"\xC3\x84lice -A", with([](auto& r) {
         r.pattern = "\xC3\xA4lice";
         r.admin = true;
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.payload + "]");
    EXPECT_EQ(decode_ok(c.payload), c.request);
  }
}

TEST(GlobalUserList, RefusesTextInvalidInTheSessionEncoding) {
  // Not UTF-8.
  EXPECT_TRUE(decode_global_user_list(frame_of(MessageType::GlobalUserList, "\xFF\xFE"), true)
                  .is_malformed());
  // A CP932 lead byte without its trail byte.
  EXPECT_TRUE(decode_global_user_list(frame_of(MessageType::GlobalUserList, "a \x82"), false)
                  .is_malformed());
  // Valid CP932 decodes and comes back in the same bytes, lower-cased: full-width Ａ
  // (82 60) becomes ａ (82 81).
  EXPECT_EQ(decode_ok("\x82\xA0* -ip 1.2.3.4", false).pattern, "\x82\xA0*");
  EXPECT_EQ(decode_ok("\x82\x60* -m", false).pattern, "\x82\x81*");
  EXPECT_TRUE(
      decode_global_user_list(frame_of(MessageType::PrivateMessage, ""), true).is_not_this_type());
}

TEST(GlobalUserList, ListingLines) {
  EXPECT_EQ(build_global_user_list_line("joe", "1.2.3.4", std::nullopt, std::nullopt, std::nullopt),
            "joe 1.2.3.4");
  EXPECT_EQ(build_global_user_list_line("joe", "1.2.3.4", 12, "WinMX 3.31", std::nullopt),
            "joe 1.2.3.4 12 \"WinMX 3.31\"");
  EXPECT_EQ(build_global_user_list_line("joe", "1.2.3.4", std::nullopt, "", "srv"),
            "joe 1.2.3.4 \"\" srv");
  EXPECT_EQ(encode_global_user_list_end().view(), std::string("\x00\x00\x3F\x03", 4));
}

} // namespace
} // namespace kestrum::protocol
