#include "links/frames/registered_account_row.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using protocol::SharedBytes;

LinkFrame account_frame(std::uint16_t type, std::string_view payload) {
  return LinkFrame{type, SharedBytes::copy_of(payload)};
}

RegisteredAccountSummary summary_of(std::string name, std::string credential) {
  RegisteredAccountSummary summary;
  summary.name = std::move(name);
  summary.credential = SecretBytes::take(credential);
  summary.level = 2;
  summary.number_a = 10;
  summary.number_b = 20;
  summary.number_c = 30;
  summary.number_d = 40;
  summary.state = 18;
  return summary;
}

TEST(RegisteredAccountRow, SummaryRoundTripsInEachDialect) {
  const auto frame = build_link_message_8020(summary_of("alice", "pw"));
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->payload.view(), "alice pw 2 10 20 30 40 18");
  struct Case {
    LinkDialect dialect;
    std::uint64_t state;
  };
  const std::vector<Case> cases = {
      {LinkDialect::RozuzUdo24, 18},
      {LinkDialect::Kestrum, 18},
      {LinkDialect::RozuzUdo23, 2},
      {LinkDialect::Vantrel, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(link_dialect_name(c.dialect));
    const auto decoded = decode_link_registered_summary(*frame, false, c.dialect);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->name, "alice");
    EXPECT_EQ(decoded->credential.view(), "pw");
    EXPECT_EQ(decoded->level, 2);
    EXPECT_EQ((std::vector<std::uint64_t>{decoded->number_a, decoded->number_b, decoded->number_c,
                                          decoded->number_d}),
              (std::vector<std::uint64_t>{10, 20, 30, 40}));
    EXPECT_EQ(decoded->state, c.state);
  }
}

TEST(RegisteredAccountRow, SummaryItemsAndExtension) {
  EXPECT_EQ(build_link_message_8020(summary_of("alice", "p w"))->payload.view(),
            "alice \"p w\" 2 10 20 30 40 18");
  EXPECT_EQ(build_link_message_8020(summary_of("alice", ""))->payload.view(),
            "alice \"\" 2 10 20 30 40 18");
  // The name is written in CP932; one CP932 lacks builds nothing.
  EXPECT_EQ(build_link_message_8020(summary_of("\xE3\x81\x82", "pw"))->payload.view(),
            "\x82\xA0 pw 2 10 20 30 40 18");
  EXPECT_EQ(build_link_message_8020(summary_of("\xF0\x9F\x98\x80", "pw")), std::nullopt);
  // A credential whose quote and space would let its tail pass for the level builds
  // nothing; one that only opens with a quote is quoted so that it reads back.
  EXPECT_EQ(build_link_message_8020(summary_of("alice", "x\" 5 0 0 0 0 0 y")), std::nullopt);
  const auto quoted = build_link_message_8020(summary_of("alice", "\"pw"));
  EXPECT_EQ(quoted->payload.view(), "alice \"\"pw\" 2 10 20 30 40 18");
  EXPECT_EQ(decode_link_registered_summary(*quoted, false, LinkDialect::Kestrum)->credential.view(),
            "\"pw");

  struct Case {
    const char* name;
    std::optional<RegisteredActivity> activity;
    Summary8020Email email;
    std::optional<std::string> tail; // after the eight items; none: not built
  };
  const std::vector<Case> cases = {
      {"no pair, no e-mail asked", std::nullopt, {}, " kestrum-ext1 - -"},
      {"a pair and an address", RegisteredActivity{-3, 1700000000000}, {true, "a@example.com"},
       " kestrum-ext1 -3 1700000000000 a@example.com"},
      {"an e-mail asked without one", RegisteredActivity{1, 0}, {true, std::nullopt},
       " kestrum-ext1 1 0 -"},
      {"an address that does not pass", std::nullopt, {true, "not an address"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = build_link_message_8020_extended(summary_of("alice", "pw"), c.activity, c.email);
    ASSERT_EQ(frame.has_value(), c.tail.has_value());
    if (!frame) {
      continue;
    }
    EXPECT_EQ(frame->payload.view(), "alice pw 2 10 20 30 40 18" + *c.tail);
    EXPECT_EQ(read_8020_extension(frame->payload.view(), true), c.activity);
    const Registered8020Email email = read_8020_email(frame->payload.view(), true);
    if (!c.email.requested) {
      EXPECT_EQ(email.kind, Registered8020Email::Kind::TooShort);
    } else if (c.email.address) {
      EXPECT_EQ(email, (Registered8020Email{Registered8020Email::Kind::Address, *c.email.address}));
    } else {
      EXPECT_EQ(email.kind, Registered8020Email::Kind::Absent);
    }
  }
  const std::string plain = "alice pw 2 10 20 30 40 18";
  EXPECT_EQ(read_8020_email(plain, true).kind, Registered8020Email::Kind::NoExtension);
  EXPECT_EQ(read_8020_email(plain + " kestrum-ext1 - - x@", true).kind,
            Registered8020Email::Kind::Invalid);
  EXPECT_EQ(read_8020_extension(plain + " kestrum-ext1 1 -1", true), std::nullopt);
  EXPECT_EQ(read_8020_extension(plain + " kestrum-ext1 2147483648 1", true), std::nullopt);
  EXPECT_EQ(decode_link_registered_summary(account_frame(8020, "alice pw 2 10 20 30 40"), true,
                                           LinkDialect::Kestrum),
            std::nullopt);
}

TEST(RegisteredAccountRow, LongAndShortRows) {
  const std::string head = "alice pw 7 $10 -4 x abc 18";
  struct Case {
    const char* name;
    std::string payload;
    LinkDialect dialect;
    bool long_form;
    bool decodes;
  };
  const std::vector<Case> cases = {
      {"10 fields are too few for the long form", head + " 1 a", LinkDialect::Kestrum, true, false},
      {"and enough for the short one", head + " 1 a", LinkDialect::Vantrel, false, true},
      {"7 fields are too few for the short form", "alice pw 7 1 1 1 1", LinkDialect::Vantrel,
       false, false},
      {"11 fields in the long form", head + " 0 a b", LinkDialect::RozuzUdo24, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LinkFrame frame = account_frame(8026, c.payload);
    const auto row = c.long_form ? decode_registered_row_long(frame, true, c.dialect)
                                 : decode_registered_row_short(frame, true, c.dialect);
    EXPECT_EQ(row.has_value(), c.decodes);
  }
  const auto short_row = decode_registered_row_short(account_frame(8026, head + " -9"), true,
                                                     LinkDialect::Vantrel);
  ASSERT_TRUE(short_row.has_value());
  EXPECT_EQ(short_row->level, 1);
  EXPECT_EQ(short_row->count_a, 16);
  EXPECT_EQ(short_row->count_b, 0);
  EXPECT_EQ(short_row->number_c, 0);
  EXPECT_EQ(short_row->time_1, 946702800);
  EXPECT_EQ(short_row->state, 2);
  EXPECT_EQ(short_row->tail, -9);
  const auto long_row = decode_registered_row_long(account_frame(8026, head + " -5 a b"), true,
                                                   LinkDialect::Kestrum);
  ASSERT_TRUE(long_row.has_value());
  EXPECT_EQ(long_row->state, 18);
  EXPECT_EQ(long_row->time_2, 0);
  EXPECT_EQ(long_row->text_a, "a");
  EXPECT_EQ(long_row->tail, std::nullopt);
  EXPECT_EQ(long_row->rate_flag, kRateFlagAbsent);
}

TEST(RegisteredAccountRow, KestrumLongRowExtras) {
  const std::string head = "alice pw 2 1 1 1 0 5 0 a b 12";
  struct Case {
    const char* name;
    std::string extras;
    std::uint8_t rate_flag;
    std::int64_t rate_count;
    std::optional<std::int64_t> millis;
    bool ipv6;
  };
  const std::vector<Case> cases = {
      {"every field", " 0.5 1 3 2001:db8::1 1700000000000", 1, 3, 1700000000000, true},
      {"a rate of 1.5", " 1.5 1 3 - -", kRateFlagAbsent, 0, std::nullopt, false},
      {"a negative count", " 0.5 0 -1 - 0", kRateFlagAbsent, 0, 0, false},
      {"a flag of 2", " 0.5 2 3", kRateFlagAbsent, 0, std::nullopt, false},
      {"a rate that is no number", " half 1 3", kRateFlagAbsent, 0, std::nullopt, false},
      {"an IPv4 address", " 0 0 0 10.0.0.1 253402300799999", 0, 0, 253402300799999, false},
      {"a time past the year 9999", " 0 0 0 - 253402300800000", 0, 0, std::nullopt, false},
      {"a flag without a count", " 1 1", 1, 0, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = decode_registered_row_long(account_frame(8026, head + c.extras), true,
                                                LinkDialect::Kestrum);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->tail, 12) << "field 12 is reported beside field 17";
    EXPECT_EQ(row->rate_flag, c.rate_flag);
    EXPECT_EQ(row->rate_count, c.rate_count);
    EXPECT_EQ(row->time_millis, c.millis);
    EXPECT_EQ(row->ipv6_address.has_value(), c.ipv6);
  }
}

} // namespace
} // namespace kestrum
