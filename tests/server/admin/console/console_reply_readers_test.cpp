// Reading the server's answers to the console: action verdicts, whois replies, browse
// results.

#include "admin/console/console_reply_readers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/support/decoded_frames.hpp"
#include "json/json_codec.hpp"

namespace kestrum {
namespace {

protocol::SharedBytes console_reply(std::uint16_t type, const std::string& payload) {
  return protocol::SharedBytes::freeze(testing::frame_bytes(type, payload));
}

const std::string kConsoleCp932Only = "\x83\x65\x83\x58\x83\x67"; // not UTF-8

TEST(ConsoleReplyVerdict, ErrorsAcknowledgementsAndTheFirstReadableText) {
  const std::vector<protocol::SharedBytes> frames = {
      protocol::SharedBytes::copy_of("\x01"), // shorter than a header
      console_reply(404, kConsoleCp932Only),
      console_reply(404, "channel is full"),
      console_reply(405, "#chat"),
  };
  const ConsoleReplyVerdict verdict = examine_console_reply(frames, true);
  EXPECT_TRUE(verdict.error_seen);
  EXPECT_TRUE(verdict.acknowledged);
  EXPECT_EQ(verdict.error_text, "channel is full");

  const std::vector<protocol::SharedBytes> unreadable = {console_reply(404, kConsoleCp932Only)};
  const ConsoleReplyVerdict only_bad = examine_console_reply(unreadable, true);
  EXPECT_TRUE(only_bad.error_seen);
  EXPECT_EQ(only_bad.error_text, std::nullopt);
  EXPECT_FALSE(examine_console_reply({}, true).error_seen);
}

TEST(ConsoleNumber, PlusDigitsAndRange) {
  struct Case {
    std::string token;
    std::optional<std::uint64_t> value;
  } const cases[] = {
      {"12", 12},   {"+12", 12},          {"0", 0},
      {"", {}},     {"+", {}},            {"-1", {}},
      {"1a", {}},   {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_console_number(c.token), c.value) << c.token;
  }
  EXPECT_EQ(parse_console_number("255", 255), 255u);
  EXPECT_EQ(parse_console_number("256", 255), std::nullopt);
}

const std::string kConsoleShortWhois =
    "alice User 3600 \" #chat #jp \" Active +12 4 5 3 \"WinMX 3.54\"";

TEST(ConsoleWhois, ShortAndLongOnlineForms) {
  auto short_form = parse_whois_reply(console_reply(604, kConsoleShortWhois + " 7 8").view(), true);
  ASSERT_TRUE(short_form);
  EXPECT_EQ(json_to_text(*short_form),
            R"({"online":true,"name":"alice","level":"User","onlineSeconds":3600,)"
            R"("channels":"#chat #jp","status":"Active","shared":12,"downloads":4,)"
            R"("uploads":5,"speed":3,"software":"WinMX 3.54"})");

  const std::string long_tail = " 7 8 192.0.2.5 6699 6700 x north.example";
  auto long_form = parse_whois_reply(console_reply(604, kConsoleShortWhois + long_tail).view(), true);
  ASSERT_TRUE(long_form);
  EXPECT_EQ(long_form->total_downloads, 7u);
  EXPECT_EQ(long_form->total_uploads, 8u);
  EXPECT_EQ(long_form->ip, "192.0.2.5");
  EXPECT_EQ(long_form->connecting_port, "6699");
  EXPECT_EQ(long_form->data_port, "6700");
  EXPECT_EQ(long_form->server, "north.example");
}

TEST(ConsoleWhois, BadNumbersAreLeftOutAndBadFramesSkipped) {
  auto bad_numbers = parse_whois_reply(
      console_reply(604, "bob User x \"\" Active -5 4z 5 999 client").view(), true);
  ASSERT_TRUE(bad_numbers);
  EXPECT_EQ(bad_numbers->online_seconds, std::nullopt);
  EXPECT_EQ(bad_numbers->shared, std::nullopt);
  EXPECT_EQ(bad_numbers->downloads, std::nullopt);
  EXPECT_EQ(bad_numbers->uploads, 5u);
  EXPECT_EQ(bad_numbers->speed, std::nullopt);

  EXPECT_FALSE(parse_whois_reply(console_reply(604, "alice User 1 2 3 4 5 6 7").view(), true));
  EXPECT_FALSE(parse_whois_reply(console_reply(404, kConsoleShortWhois).view(), true));

  const std::vector<protocol::SharedBytes> frames = {
      console_reply(604, kConsoleCp932Only + " User 1 \"\" Active 1 2 3 4 client"),
      console_reply(605, "carol Elite 123"),
  };
  auto offline = first_whois_reply(frames, true);
  ASSERT_TRUE(offline);
  EXPECT_EQ(json_to_text(*offline), R"({"online":false,"name":"carol","level":"Elite","lastSeen":123})");
  auto no_time = parse_whois_reply(console_reply(605, "carol Elite never").view(), true);
  ASSERT_TRUE(no_time);
  EXPECT_EQ(no_time->last_seen, std::nullopt);
  EXPECT_FALSE(parse_whois_reply(console_reply(605, "carol Elite").view(), true));
}

std::string console_browse_line(int i) {
  return "alice \"C:\\share\\song " + std::to_string(i) + ".mp3\" 0123abcd " +
         std::to_string(1000 + i) + " 128 44100 " + std::to_string(i);
}

TEST(ConsoleBrowse, AtMostTwentyThousandEntriesUntilTheEnd) {
  ConsoleBrowseCollector collector(true);
  for (int i = 0; i < 25000; ++i) {
    ASSERT_FALSE(collector.take(console_reply(212, console_browse_line(i)).view()));
  }
  EXPECT_TRUE(collector.take(console_reply(213, "alice").view()));
  const admin_api::BrowseDocument& document = collector.document();
  EXPECT_TRUE(document.complete);
  ASSERT_EQ(document.files.size(), kConsoleBrowseMaxEntries);
  EXPECT_EQ(document.files.back().seconds, 19999u);
  EXPECT_EQ(json_to_text(admin_api::BrowseDocument{true, {document.files.front()}, std::nullopt}),
            R"({"complete":true,"files":[{"bitrate":128,"filename":"C:\\share\\song 0.mp3",)"
            R"("frequency":44100,"seconds":0,"size":1000}],"message":null})");
}

TEST(ConsoleBrowse, ErrorTextThenEndAndUnreadableEntries) {
  ConsoleBrowseCollector collector(true);
  EXPECT_FALSE(collector.take(console_reply(404, kConsoleCp932Only).view()));
  EXPECT_FALSE(collector.take(console_reply(404, "user bob is not online").view()));
  EXPECT_FALSE(collector.take(console_reply(404, "later").view()));
  EXPECT_FALSE(collector.take(console_reply(212, "bob \"f\" h 1 2 3").view()));   // 6 fields
  EXPECT_FALSE(collector.take(console_reply(212, "bob \"f\" h 1 2 -3 4").view())); // a sign
  EXPECT_TRUE(collector.take(console_reply(213, "bob").view()));
  EXPECT_TRUE(collector.document().complete);
  EXPECT_TRUE(collector.document().files.empty());
  EXPECT_EQ(collector.document().message, "user bob is not online");
}

} // namespace
} // namespace kestrum
