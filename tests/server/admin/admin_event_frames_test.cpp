#include "admin/admin_event_frames.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(AdminEventFrames, FramesCarryTheirPayloadByteForByte) {
  EXPECT_EQ(frame_text("metrics", R"({ "users" : 3 })"),
            R"({"type":"metrics","data":{ "users" : 3 }})");
  EXPECT_EQ(log_frame_text({AdminLogItemKind::Entry, R"({"a": 1})", "17"}),
            R"({"type":"log","data":{"a": 1}})");
  EXPECT_EQ(log_frame_text({AdminLogItemKind::Snapshot, "[]", std::nullopt}),
            R"({"type":"log_snapshot","data":[]})");
  EXPECT_EQ(log_frame_text({AdminLogItemKind::Tick, "", std::nullopt}), std::nullopt);
  EXPECT_EQ(unavailable_frame_text(AdminEventStream::Metrics, "realtime_unavailable"),
            R"({"type":"unavailable","data":{"error":"realtime_unavailable","stream":"metrics"}})");
  EXPECT_EQ(unavailable_frame_text(AdminEventStream::Channel, "console_channel_unavailable"),
            R"({"type":"unavailable","data":{"error":"console_channel_unavailable","stream":"channel"}})");
}

TEST(AdminEventFrames, LogStreamItemsBecomeEvents) {
  EXPECT_EQ(log_stream_event({AdminLogItemKind::Entry, R"({"id":17})", "17"}),
            "event: log\nid: 17\ndata: {\"id\":17}\n\n");
  EXPECT_EQ(log_stream_event({AdminLogItemKind::Entry, "{}", std::nullopt}),
            "event: log\ndata: {}\n\n");
  EXPECT_EQ(log_stream_event({AdminLogItemKind::Snapshot, "[\n1]", std::nullopt}),
            "event: log_snapshot\ndata: [\ndata: 1]\n\n");
  EXPECT_EQ(log_stream_event({AdminLogItemKind::Tick, "", std::nullopt}), ": heartbeat\n\n");
  EXPECT_EQ(metrics_stream_event("e:3", R"({"sequence":3})"),
            "event: metrics\nid: e:3\nretry: 2000\ndata: {\"sequence\":3}\n\n");
}

} // namespace
} // namespace kestrum
