#include "channels/registry/channel_notification_delivery.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/registry/channel_log_lines.hpp"
#include "core/diagnostic_line.hpp"
#include "server/channels/registry/channel_registry_fixture.hpp"
#include "server/support/scoped_time_zone.hpp"

namespace kestrum::testing {
namespace {

ChannelNotification notice_for(const ChannelTerminal& terminal, std::uint16_t type,
                               std::string_view payload) {
  return ChannelNotification{{protocol::SharedBytes::copy_of(testing::frame_bytes(type, payload))},
                             terminal.member.outbox,
                             terminal.member.control,
                             terminal.member.handle};
}

TEST(ChannelNotificationDelivery, OneMessagePerRecipientWithItsFramesInOrder) {
  ChannelRegistryHarness h;
  ChannelTerminal& alice = h.terminal("alice");
  ChannelTerminal& bob = h.terminal("bob");
  std::vector<ChannelNotification> batch;
  batch.push_back(notice_for(alice, 406, "one"));
  batch.push_back(notice_for(bob, 406, "b"));
  batch.push_back(notice_for(alice, 407, "two"));
  batch.push_back(notice_for(alice, 410, "three"));

  EXPECT_EQ(deliver_channel_notification_batch(std::move(batch)),
            (ChannelDeliveryCounts{.attempted = 2}));
  EXPECT_EQ(h.messages(alice), (std::vector<std::vector<DecodedFrame>>{
                                   {{406, "one"}, {407, "two"}, {410, "three"}}}));
  EXPECT_EQ(h.messages(bob), (std::vector<std::vector<DecodedFrame>>{{{406, "b"}}}));
  EXPECT_EQ(deliver_channel_notification_batch({}), ChannelDeliveryCounts{});
}

TEST(ChannelNotificationDelivery, AFullOutboxIsCountedAndAskedToClose) {
  ChannelRegistryHarness h;
  ChannelTerminal& slow = h.terminal("slow", TerminalSpec{.outbox_bytes = 100});
  ChannelTerminal& fast = h.terminal("fast");
  ChannelTerminal& gone = h.terminal("gone");
  // Something already waits in the slow terminal's outbox: the next notice overflows it.
  ASSERT_EQ(try_send_within_byte_budget(slow.member.outbox, OutboxMessage{}).status,
            OutboxSendStatus::Sent);
  gone.outbox = BudgetedReceiver{nullptr, nullptr}; // the session ended: its queue closed

  std::vector<ChannelNotification> batch;
  batch.push_back(notice_for(slow, 406, "to slow"));
  batch.push_back(notice_for(fast, 406, "to fast"));
  batch.push_back(notice_for(gone, 406, "to gone"));
  const ChannelDeliveryCounts counts = deliver_channel_notification_batch(std::move(batch));
  EXPECT_EQ(counts,
            (ChannelDeliveryCounts{.attempted = 3, .failed = 2, .queue_full = 1, .closed = 1}));
  EXPECT_TRUE(slow.close.is_raised());
  EXPECT_FALSE(fast.close.is_raised());
  EXPECT_EQ(h.messages(fast), (std::vector<std::vector<DecodedFrame>>{{{406, "to fast"}}}));

  std::vector<std::string> lines;
  {
    const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
    report_notification_drops(counts, "channel-membership");
    report_notification_drops(ChannelDeliveryCounts{.attempted = 4}, "channel-public");
  }
  EXPECT_EQ(lines, std::vector<std::string>{
                       "OPENNAP_CHANNEL_NOTIFICATION_DROPPED command=channel-membership "
                       "attempted=3 failed=2 queue_full=1 closed=1\n"});
}

TEST(ChannelLogLines, TimeAndMessageForms) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  const std::chrono::local_seconds at{std::chrono::local_days{std::chrono::year{2024} / 3 / 5} +
                                      hours(7) + minutes(4) + seconds(9)};
  EXPECT_EQ(channel_log_line(ChannelLogEvent::Joined, "[3]Anonymous", "", at,
                             ProtocolLanguage::English),
            "[07:04:09] [3]Anonymous joined");
  EXPECT_EQ(channel_log_line(ChannelLogEvent::Left, "bob", "", at, ProtocolLanguage::English),
            "[07:04:09] bob left");
  EXPECT_EQ(channel_log_line(ChannelLogEvent::Message, "bob", "one\r\ntwo\nthree\r", at,
                             ProtocolLanguage::English),
            "[07:04:09]   bob : one  two three ");
  const std::chrono::local_seconds midnight{std::chrono::local_days{std::chrono::year{2024} / 3 / 5}};
  EXPECT_EQ(channel_log_line(ChannelLogEvent::Message, "Operator", "", midnight,
                             ProtocolLanguage::English),
            "[00:00:00]   Operator : ");

  // Lines carry the server's local time of day.
  const std::chrono::sys_seconds noon_utc{std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} +
                                          hours(12)};
  const testing::ScopedTimeZone zone("JST-9");
  EXPECT_EQ(channel_log_local_time(noon_utc).time_since_epoch(),
            noon_utc.time_since_epoch() + hours(9));
  EXPECT_EQ(channel_log_line(ChannelLogEvent::Left, "bob", "", channel_log_local_time(noon_utc),
                             ProtocolLanguage::English),
            "[21:00:00] bob left");
}

} // namespace
} // namespace kestrum::testing
