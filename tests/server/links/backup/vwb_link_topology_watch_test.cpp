// The backup exchange's topology watcher: it follows the link registry's changes, keeps
// the outbox's links-available flag and tells the exchange which servers are still
// reached, and ends once the registry is gone.

#include "links/backup/vwb_link_carrier.hpp"

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/wake_bell.hpp"
#include "server/links/registry/link_registry_fixture.hpp"

namespace kestrum::vwb_link_topology_watch_test {
namespace {

namespace asio = boost::asio;
using testing::LinkRegistryFixture;
using State = LinkSessionState;
using Handles = std::set<std::int32_t>;

class RecordingExchange final : public LinkBackupExchange {
public:
  [[nodiscard]] bool is_enabled() const override { return true; }
  [[nodiscard]] std::string link_hello() override { return {}; }
  [[nodiscard]] bool accept_link_hello(std::string_view, std::string_view) override { return false; }
  [[nodiscard]] std::vector<VwbLinkAnnouncement> link_hello_messages() override { return {}; }
  [[nodiscard]] std::uint64_t dump_records_to_link(VwbLinkFrameQueue&) override { return 0; }
  [[nodiscard]] bool handle_link_message(std::int32_t, const LinkFrame&) override { return false; }
  void apply_link_handles(const std::set<std::int32_t>& present) override {
    applied.push_back(present);
    if (fail_next) {
      fail_next = false;
      throw std::runtime_error("pool job died");
    }
  }

  std::vector<Handles> applied;
  bool fail_next = false;
};

struct Watch {
  asio::io_context io;
  std::shared_ptr<WakeBell> changes = std::make_shared<WakeBell>(io.get_executor());
  std::shared_ptr<std::atomic<bool>> available = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<RecordingExchange> exchange = std::make_shared<RecordingExchange>();
  bool ended = false;

  void start(const std::shared_ptr<SharedLinkRegistry>& registry) {
    registry->watch_changes(changes);
    asio::co_spawn(io, run_vwb_link_topology_watch(changes, registry, nullptr, available, exchange),
                   [this](const std::exception_ptr&) { ended = true; });
    settle();
  }
  void settle() {
    io.restart();
    io.poll();
  }
};

TEST(VwbLinkTopologyWatch, FollowsEveryChangeOfTheRegistryUntilItIsGone) {
  auto fixture = std::make_shared<LinkRegistryFixture>(1);
  fixture->link("kb", 14, State::Synchronized);
  fixture->link("k", 11, State::Synchronized);
  // The registry shares the fixture's life: dropping the last handle drops both.
  std::shared_ptr<SharedLinkRegistry> registry(fixture, &fixture->shared);
  Watch watch;
  watch.start(registry);
  EXPECT_FALSE(watch.available->load()) << "no link carries the TLS mark yet";
  EXPECT_EQ(watch.exchange->applied, (std::vector<Handles>{{11, 14}}));

  // Marking a link is a change: the flag follows, the reached servers are the same.
  (void)registry->lock()->allow_backup_relay("kb", 1);
  watch.settle();
  EXPECT_TRUE(watch.available->load());
  EXPECT_EQ(watch.exchange->applied.size(), 1u) << "the same servers are not told twice";

  // A look that changes nothing wakes nobody.
  {
    auto guard = registry->lock();
    const LinkRegistry& view = *guard;
    EXPECT_NE(view.session("kb"), nullptr);
  }
  watch.settle();
  EXPECT_EQ(watch.exchange->applied.size(), 1u);

  // The marked link ends: no carrier is left and its server is no longer reached. A job
  // that dies is reported, and the next change tells the exchange again.
  watch.exchange->fail_next = true;
  ::testing::internal::CaptureStderr();
  {
    auto guard = registry->lock();
    std::vector<PreparedDisconnect> removals{{"kb", 1}};
    const std::uint64_t token = guard.token();
    ASSERT_TRUE(apply_server_removals(std::move(guard), token, removals));
  }
  watch.settle();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "KESTRUM_VWB_BACKUP_DEGRADED stage=link-topology error_id=join\n");
  EXPECT_FALSE(watch.available->load());
  EXPECT_EQ(watch.exchange->applied.back(), (Handles{11}));
  fixture->link("n", 20, State::Syncing);
  watch.settle();
  EXPECT_EQ(watch.exchange->applied,
            (std::vector<Handles>{{11, 14}, {11}, {11, 20}}));

  EXPECT_FALSE(watch.ended);
  fixture.reset();
  registry.reset();
  watch.settle();
  EXPECT_TRUE(watch.ended) << "the registry's last ring ends the watcher";
}

} // namespace
} // namespace kestrum::vwb_link_topology_watch_test
