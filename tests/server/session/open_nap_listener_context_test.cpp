// Building the listener context and record: which limits and timeouts are refused, in
// which order, and how the login timeout is stored.

#include <cstdint>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "session/open_nap_listener_context.hpp"
#include "intake/open_nap_listener_record.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {
namespace {

using ConfigKind = ListenerConfigError::Kind;

TEST(OpenNapListenerContextTest, ValidatesLimitsAndTimeoutInOrder) {
  struct Case {
    const char* name;
    std::uint64_t max_payload;
    std::uint64_t buffer;
    std::uint64_t frame;
    SettingsDuration timeout;
    std::optional<ListenerConfigError> expected;
    std::uint64_t stored_millis = 0;
  };
  const SettingsDuration minute{60, 0};
  const Case cases[] = {
      {"the service start's values", 8192, 8196, 8196, minute, std::nullopt, 60'000},
      {"largest payload with bounds 65539", 65535, 65539, 65539, minute, std::nullopt, 60'000},
      {"payload 65536", 65536, 65540, 65540, minute, ListenerConfigError{ConfigKind::FrameLimits}},
      {"buffer below payload + 4", 1024, 1027, 1027, minute,
       ListenerConfigError{ConfigKind::FrameLimits}},
      {"frame limits before the zero timeout", 65536, 70000, 0, {},
       ListenerConfigError{ConfigKind::FrameLimits}},
      {"frame bound 0", 1024, 1028, 0, minute, ListenerConfigError{ConfigKind::ZeroFrameBound}},
      {"frame bound above the buffer", 1024, 65538, 65539, minute,
       ListenerConfigError{ConfigKind::FrameBoundAboveBuffer, 65539, 65538}},
      {"frame bound 65540 with payload 65535", 65535, 65540, 65540, minute,
       ListenerConfigError{ConfigKind::FrameBoundTooLarge}},
      {"zero login timeout", 1024, 1028, 1028, {},
       ListenerConfigError{ConfigKind::ZeroLoginTimeout}},
      {"1.5 ms stored as 1", 1024, 1028, 1028, {0, 1'500'000}, std::nullopt, 1},
      {"0.5 ms stored as 0", 1024, 1028, 1028, {0, 500'000}, std::nullopt, 0},
      {"huge timeout saturates", 1024, 1028, 1028, {UINT64_MAX, 999'999'999}, std::nullopt,
       UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto context = OpenNapListenerContext::create(c.max_payload, c.buffer, c.frame, c.timeout);
    if (c.expected) {
      ASSERT_FALSE(context.has_value());
      EXPECT_EQ(context.error(), *c.expected) << error_debug(context.error());
      continue;
    }
    ASSERT_TRUE(context.has_value()) << error_debug(context.error());
    EXPECT_EQ(context->max_payload, c.max_payload);
    EXPECT_EQ(context->max_buffered_bytes, c.buffer);
    EXPECT_EQ(context->read_buffer_bytes, c.frame);
    EXPECT_EQ(context->login_timeout_ms->load(), c.stored_millis);
  }
}

TEST(OpenNapListenerContextTest, AboveBufferErrorNamesBothValues) {
  const ListenerConfigError error{ConfigKind::FrameBoundAboveBuffer, 65539, 65538};
  EXPECT_EQ(error_debug(error), "FrameBoundAboveBuffer(65539, 65538)");
  EXPECT_EQ(error_text(error), "listener frame bound 65539 is larger than the buffer bound 65538");
}

TEST(OpenNapListenerRecordTest, ZeroIntervalIsRefusedAndReleasesTheInputs) {
  auto registry = std::make_shared<SessionRegistry>();
  auto services = SessionServices::assemble(registry, "kestrum.example", 8192, 8192,
                                            protocol_session_texts(ProtocolLanguage::English));
  ASSERT_TRUE(services.has_value());
  auto context = OpenNapListenerContext::create(8192, 8196, 8196, SettingsDuration{60, 0});
  ASSERT_TRUE(context.has_value());
  const std::weak_ptr<std::atomic<std::uint64_t>> timeout_cell = context->login_timeout_ms;

  const auto refused =
      OpenNapListenerRecord::create(std::move(*context), std::move(*services), SettingsDuration{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ListenerRecordError::ZeroInterval);
  EXPECT_TRUE(timeout_cell.expired());
  EXPECT_EQ(registry.use_count(), 1);
}

TEST(OpenNapListenerRecordTest, KeepsContextAndServicesAndStartsWithoutLinkOrGuild) {
  auto services = SessionServices::assemble(std::make_shared<SessionRegistry>(), "kestrum.example",
                                            8192, 8192,
                                            protocol_session_texts(ProtocolLanguage::English));
  ASSERT_TRUE(services.has_value());
  auto context = OpenNapListenerContext::create(8192, 8196, 8196, SettingsDuration{60, 0});
  ASSERT_TRUE(context.has_value());
  const auto record = OpenNapListenerRecord::create(std::move(*context), std::move(*services),
                                                    SettingsDuration{0, 1});
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->context.max_payload, 8192U);
  EXPECT_EQ(*record->services.server_name, "kestrum.example");
  EXPECT_EQ(record->interval, (SettingsDuration{0, 1}));
  EXPECT_EQ(record->link_runtime, nullptr);
  EXPECT_EQ(record->guild, nullptr);
}

} // namespace
} // namespace kestrum
