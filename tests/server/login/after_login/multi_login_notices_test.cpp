/*
 * Tests the three steps behind the multi-login notice as plain function calls on values: comparing
 * two addresses, choosing which terminals are told and what each is shown, and turning the shown
 * records into text. Two small helpers build terminals and records from short literals, so the
 * expected results can be written as tables and compared whole, order included. An empty address
 * literal stands for a record whose address is unknown, and that case runs through all three
 * tests.
 */
#include "login/after_login/multi_login_notices.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "texts/local_time_text.hpp"

namespace kestrum {
namespace {

// Handles differ only in the last id byte, so two calls with one number give equal handles. The
// expected tables rely on this to rebuild a terminal instead of sharing one.
SessionHandle local(std::uint8_t n) {
  SessionHandle handle;
  handle.id.bytes[15] = n;
  handle.generation = 1;
  return handle;
}

// An empty address is turned into no address before the parser is reached, so "" in the tables
// means unknown and not a parse result.
MultiLoginRecord record(MultiLoginTerminal terminal, std::optional<std::uint64_t> login_time,
                        std::string_view address) {
  return {terminal, login_time, address.empty() ? std::nullopt : parse_ip_address(address)};
}

TEST(MultiLoginAddress, Comparison) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same;
  };
  // The IPv4-mapped form equals the plain one in either position. "::c000:207" carries the same
  // low four bytes (192, 0, 2, 7) but lacks the ffff prefix, so it stays a different address. A
  // missing address equals nothing, not even another missing one.
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7", true},        {"192.0.2.7", "::ffff:192.0.2.7", true},
      {"::ffff:192.0.2.7", "192.0.2.7", true}, {"192.0.2.7", "192.0.2.8", false},
      {"2001:db8::1", "2001:db8::1", true},    {"::c000:207", "192.0.2.7", false},
      {"", "192.0.2.7", false},                {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_login_address(c.a.empty() ? std::nullopt : parse_ip_address(c.a),
                                 c.b.empty() ? std::nullopt : parse_ip_address(c.b)),
              c.same)
        << c.a << " / " << c.b;
  }
}

TEST(MultiLoginReceivers, WhoIsToldWhat) {
  const RemoteTerminal remote{4, 9};
  struct Case {
    std::string_view name;
    MultiLoginRecord fresh;
    std::vector<MultiLoginRecord> others;
    // Each entry is the record of a told terminal followed by the records it is shown, which leave
    // out that terminal's own.
    std::vector<MultiLoginReceiver> expected;
  };
  // The fresh login has time 300, so neighbours at 100 and 200 sort before it and the one at 500
  // after it.
  const auto fresh_at = [](std::string_view address) { return record(local(1), 300, address); };
  // The fresh terminal comes first among the receivers whatever its time; the shown records are
  // sorted by login time. In the last case local(3) shares the fresh address, so it is listed for
  // others but not told. The remote terminal holds two records: it is told once, at the place of
  // its first, and neither of the two appears in its own list.
  const std::vector<Case> cases = {
      {"alone", fresh_at("192.0.2.7"), {}, {}},
      {"same address, one mapped", fresh_at("192.0.2.7"),
       {record(local(2), 100, "::ffff:192.0.2.7")}, {}},
      {"two addresses", fresh_at("192.0.2.7"), {record(local(2), 100, "198.51.100.4")},
       {{fresh_at("192.0.2.7"), {record(local(2), 100, "198.51.100.4")}},
        {record(local(2), 100, "198.51.100.4"), {fresh_at("192.0.2.7")}}}},
      {"the older terminal at the fresh address is not told", fresh_at("192.0.2.7"),
       {record(local(2), 100, "192.0.2.7"), record(local(3), 200, "198.51.100.4")},
       {{fresh_at("192.0.2.7"),
         {record(local(2), 100, "192.0.2.7"), record(local(3), 200, "198.51.100.4")}},
        {record(local(3), 200, "198.51.100.4"),
         {record(local(2), 100, "192.0.2.7"), fresh_at("192.0.2.7")}}}},
      {"fresh terminal without an address tells everyone", fresh_at(""),
       {record(local(2), 100, "192.0.2.7"), record(local(3), 200, "192.0.2.7")},
       {{fresh_at(""), {record(local(2), 100, "192.0.2.7"), record(local(3), 200, "192.0.2.7")}},
        {record(local(2), 100, "192.0.2.7"), {record(local(3), 200, "192.0.2.7"), fresh_at("")}},
        {record(local(3), 200, "192.0.2.7"), {record(local(2), 100, "192.0.2.7"), fresh_at("")}}}},
      {"an other terminal without an address differs", fresh_at("192.0.2.7"),
       {record(local(2), 100, "")},
       {{fresh_at("192.0.2.7"), {record(local(2), 100, "")}},
        {record(local(2), 100, ""), {fresh_at("192.0.2.7")}}}},
      {"unknown times last, in given order; a remote terminal is told once",
       fresh_at("192.0.2.7"),
       {record(remote, std::nullopt, "198.51.100.4"), record(local(2), std::nullopt, "192.0.2.9"),
        record(remote, std::nullopt, "198.51.100.5"), record(local(3), 500, "192.0.2.7")},
       {{fresh_at("192.0.2.7"),
         {record(local(3), 500, "192.0.2.7"), record(remote, std::nullopt, "198.51.100.4"),
          record(local(2), std::nullopt, "192.0.2.9"), record(remote, std::nullopt, "198.51.100.5")}},
        {record(remote, std::nullopt, "198.51.100.4"),
         {fresh_at("192.0.2.7"), record(local(3), 500, "192.0.2.7"),
          record(local(2), std::nullopt, "192.0.2.9")}},
        {record(local(2), std::nullopt, "192.0.2.9"),
         {fresh_at("192.0.2.7"), record(local(3), 500, "192.0.2.7"),
          record(remote, std::nullopt, "198.51.100.4"),
          record(remote, std::nullopt, "198.51.100.5")}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(multi_login_notice_receivers(c.fresh, c.others), c.expected) << c.name;
  }
}

TEST(MultiLoginLines, HeadingAndOneLinePerRecord) {
  // The first record has a mapped address, which must be printed in plain IPv4 form; the second
  // has neither time nor address, and both must read as unknown.
  const std::vector<MultiLoginRecord> shown = {record(local(2), 1'700'000'000, "::ffff:192.0.2.7"),
                                               record(local(3), std::nullopt, "")};
  // The expected time goes through the same formatter because local time depends on the time zone
  // of the machine.
  const std::string when = format_local_datetime(1'700'000'000);
  EXPECT_EQ(multi_login_notice_lines(shown, ProtocolLanguage::English),
            (std::vector<std::string>{"Multi-login: different IP address",
                                      "IP address: 192.0.2.7 / Last login: " + when,
                                      "IP address: unknown / Last login: unknown"}));
  // The Japanese wording is not pinned: only the line count and a heading that differs from the
  // English one are required.
  const auto japanese = multi_login_notice_lines(shown, ProtocolLanguage::Japanese);
  ASSERT_EQ(japanese.size(), 3U);
  EXPECT_NE(japanese[0], "Multi-login: different IP address");
  // With no records the heading is still produced, so a caller that wants silence has to decide so
  // before asking for lines.
  EXPECT_EQ(multi_login_notice_lines({}, ProtocolLanguage::English),
            std::vector<std::string>{"Multi-login: different IP address"});
}

} // namespace
} // namespace kestrum
