// An on-demand dial of a stored server: one attempt over the reservation the connect
// request made, never a second one, and the reservation is given back however it ends,
// so a later request can dial again. A stored password that cannot be opened refuses the
// request before anything is reserved or dialled.

#include "links/connect/outbound_link_task.hpp"

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "server/links/runtime/link_runtime_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

struct OnDemandTestPasswords final : LinkPasswordSource {
  std::optional<SecretBytes> password(std::string_view, std::uint16_t) const override {
    std::string text = "pw";
    return SecretBytes::take(text);
  }
  std::optional<SecretBytes> remote_password(std::string_view, std::uint16_t) const override {
    return std::nullopt;
  }
};

class OnDemandLinkTest : public LinkRuntimeFixture {
protected:
  void SetUp() override {
    peer.non_blocking(true);
    insert(StoredLinkedServer{.host = "peer-a",
                              .port = peer.local_endpoint().port(),
                              .password_sql = sealed_sql("out-pw"),
                              .lan_sql = "'127.0.0.1'"});
  }

  // The runtime dials through run_on_demand_link with these services; `identity`: the
  // services know this server's link identity.
  void install(bool identity) {
    auto services = std::make_shared<OutboundLinkServices>();
    services->registry = runtime->shared_registry();
    if (identity) {
      services->local = LinkIdentity{"hub.example", "KESTRUM 1.3.20", "HubConsole", 7};
      services->local_build = "19";
    }
    services->passwords = std::make_shared<OnDemandTestPasswords>();
    services->pool = &pool;
    services->next_generation = [this] { return runtime->next_generation(); };
    // The peer accepts but never answers: the attempt ends at this limit.
    services->time_limit = [] { return std::chrono::milliseconds(200); };
    services->random = [] { return std::uint16_t{0}; };
    runtime->set_on_demand_link_runner(
        [services](std::shared_ptr<ServerLinkRuntime> owner, OnDemandLinkStart start) {
          return run_on_demand_link(services, std::move(owner), std::move(start));
        });
  }

  LinkRequestOutcome request() {
    const std::string target = "peer-a:" + std::to_string(peer.local_endpoint().port());
    return run_coro(io, [&] { return runtime->connect_linked_server(target); });
  }
  // The connections the peer was dialled with so far (taken from its backlog).
  int dials() {
    int count = 0;
    boost::system::error_code error;
    for (;;) {
      tcp::socket socket = peer.accept(error);
      if (error) {
        return count;
      }
      ++count;
    }
  }
  bool reserved() { return runtime->registry().lock()->reservation("peer-a") != nullptr; }

  BlockingPool pool{2};
  tcp::acceptor peer{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

TEST_F(OnDemandLinkTest, APeerThatNeverAnswersGetsOneAttemptAndTheNameIsFreeAgain) {
  install(true);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(request(), LinkRequestOutcome::Requested);
    EXPECT_EQ(dials(), 1);
    EXPECT_FALSE(reserved());
  }
}

TEST_F(OnDemandLinkTest, WithoutALinkIdentityNothingIsDialledAndTheReservationIsGivenBack) {
  install(false);
  EXPECT_EQ(request(), LinkRequestOutcome::Requested);
  EXPECT_EQ(dials(), 0);
  EXPECT_FALSE(reserved());
}

TEST_F(OnDemandLinkTest, AStoredPasswordThatCannotBeOpenedLeavesNothingBehind) {
  install(true);
  struct Case {
    const char* host;
    std::string password_sql;
  };
  const Case cases[] = {
      {"sealed-elsewhere", foreign_sealed_sql("out-pw")},
      {"never-sealed", "X'6F75742D7077'"},
      {"nothing-stored", "X''"},
  };
  const std::uint16_t port = peer.local_endpoint().port();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    insert(StoredLinkedServer{.host = c.host, .port = port, .password_sql = c.password_sql,
                              .lan_sql = "'127.0.0.1'"});
    const std::string target = std::string(c.host) + ":" + std::to_string(port);
    EXPECT_EQ(run_coro(io, [&] { return runtime->connect_linked_server(target); }),
              LinkRequestOutcome::Unavailable);
    EXPECT_EQ(dials(), 0);
    auto guard = runtime->registry().lock();
    EXPECT_EQ(guard->reservation(c.host), nullptr);
    EXPECT_FALSE(guard->topology().neighbours().contains(c.host))
        << "refused before the name became a link target";
  }
  EXPECT_TRUE(lines.empty()) << "the request itself writes no line";
  // The refusals left nothing that holds the stored server with an openable password back.
  EXPECT_EQ(request(), LinkRequestOutcome::Requested);
  EXPECT_EQ(dials(), 1);
}

} // namespace
} // namespace kestrum::testing
