// The backup-storage hello a link's peer gets once its sync is applied: only over a link
// of this generation that carries backup frames (the TLS mark, the Kestrum dialect), only
// while the runtime holds a backup exchange, and a hello that cannot go out is reported.

#include "links/backup/vwb_link_carrier.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "links/link_backup_exchange.hpp"
#include "server/links/runtime/link_runtime_fixture.hpp"

namespace kestrum::testing {
namespace vwb_link_hello_test {
namespace {

using Strings = std::vector<std::string>;

class HelloExchange final : public LinkBackupExchange {
public:
  [[nodiscard]] bool is_enabled() const override { return true; }
  [[nodiscard]] std::string link_hello() override { return body; }
  [[nodiscard]] bool accept_link_hello(std::string_view, std::string_view) override {
    return false;
  }
  [[nodiscard]] std::vector<VwbLinkAnnouncement> link_hello_messages() override { return {}; }
  [[nodiscard]] std::uint64_t dump_records_to_link(VwbLinkFrameQueue& queue) override {
    queue.finish();
    return 0;
  }
  [[nodiscard]] bool handle_link_message(std::int32_t, const LinkFrame&) override {
    return false;
  }
  void apply_link_handles(const std::set<std::int32_t>&) override {}

  std::string body = "4 -";
};

class VwbLinkHelloTest : public LinkRuntimeFixture {
protected:
  // Sends the hello towards `name` (announcing `id`) for `generation`.
  void hello(const std::string& name, std::int32_t id, std::uint64_t generation) {
    auto send = [&]() -> boost::asio::awaitable<bool> {
      auto sending = send_vwb_link_hello(runtime, name, generation, id);
      co_await std::move(sending);
      co_return true;
    };
    (void)run_job(send());
  }
};

TEST_F(VwbLinkHelloTest, OnlyACarryingLinkOfThisGenerationGetsTheHello) {
  const std::shared_ptr<LinkOutbox> tls = link("tls", 14, LinkSessionState::Synchronized, 3);
  const std::shared_ptr<LinkOutbox> plain = link("plain", 15, LinkSessionState::Synchronized, 3);
  const std::shared_ptr<LinkOutbox> other =
      link("other", 16, LinkSessionState::Synchronized, 3, LinkDialect::RozuzUdo24);
  {
    auto guard = runtime->registry().lock();
    EXPECT_TRUE(guard->allow_backup_relay("tls", 3));
    EXPECT_TRUE(guard->allow_backup_relay("other", 3));
  }

  // Without an exchange no link gets one.
  hello("tls", 14, 3);
  EXPECT_EQ(runtime_test_received(*tls), Strings{});

  auto exchange = std::make_shared<HelloExchange>();
  runtime->install_backup_exchange(exchange);
  struct Case {
    const char* name;
    std::string link;
    std::int32_t id;
    std::uint64_t generation;
    Strings received;
  };
  const Case cases[] = {
      {"no TLS mark", "plain", 15, 3, {}},
      {"another dialect over TLS", "other", 16, 3, {}},
      {"an earlier generation", "tls", 14, 2, {}},
      {"a Kestrum link over TLS", "tls", 14, 3, {"8041:4 -"}},
  };
  const std::shared_ptr<LinkOutbox> outboxes[] = {plain, other, tls};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hello(c.link, c.id, c.generation);
    const auto& outbox = c.link == "plain" ? plain : c.link == "other" ? other : tls;
    EXPECT_EQ(runtime_test_received(*outbox), c.received);
    for (const auto& each : outboxes) {
      EXPECT_EQ(runtime_test_received(*each), Strings{}) << "nothing else went out";
    }
  }
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);

  // A hello the exchange cannot build is reported, and nothing goes out.
  exchange->body.clear();
  hello("tls", 14, 3);
  EXPECT_EQ(runtime_test_received(*tls), Strings{});
  EXPECT_EQ(lines, Strings{"KESTRUM_VWB_BACKUP_DEGRADED stage=link-hello error_id=not-sent\n"});
}

} // namespace
} // namespace vwb_link_hello_test
} // namespace kestrum::testing
