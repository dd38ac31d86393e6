// The external address check: what the detection's answer records, what the server name
// is compared with after it, what a lost detection or unreadable settings cost the pass,
// and when the passes come.

#include "service/tasks/external_address_task.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "dyndns/detected_external_address.hpp"
#include "dyndns/local_ipv6.hpp"
#include "server/admin/settings/settings_route_fixture.hpp"
#include "service/shared/server_name_check.hpp"

namespace kestrum {
namespace external_address_task_test {
namespace {

// Unparsable text makes value() throw, so a mistyped address fails its test at once instead of
// being compared as something else.
IpAddress address(std::string_view text) {
  return parse_ip_address(text).value();
}

// Answers with an engaged but empty list: the interfaces were read and hold no IPv6 address. That
// differs from nullopt, and it keeps the addresses of the machine running the tests out of the
// results.
class NoIpv6Interfaces final : public LocalIpv6Source {
public:
  std::optional<std::vector<LocalIpv6Candidate>> list_addresses() override {
    return std::vector<LocalIpv6Candidate>{};
  }
};

class ExternalAddressCheckTest : public testing::SettingsRouteFixture {
protected:
  // The value carries its own single quotes, as in every set_runtime call here. Tests that need
  // another name overwrite it before their next pass.
  ExternalAddressCheckTest() { set_runtime("serverFqdn", "'gate.example'"); }

  // The inputs, with a probe that answers `found` (and stores it as detected) and a
  // lookup that resolves every name to 198.18.0.1.
  ExternalAddressTaskInputs inputs(ExternalIpv4Detection found) {
    ExternalAddressTaskInputs in{.database = db_.database()};
    in.sources = {
        &pool_, LocalIpv6::with_source(std::make_shared<NoIpv6Interfaces>()), detected_,
        [this](std::string) -> boost::asio::awaitable<std::optional<std::vector<IpAddress>>> {
          // Each lookup is counted, because the tests tell a skipped name comparison from a
          // completed one by this number alone.
          ++lookups_;
          co_return std::vector<IpAddress>{address("198.18.0.1")};
        }};
    in.check = check_;
    // The lambdas capture the fixture itself, so the inputs must not outlive it. The detection is
    // captured by value, so it survives the temporary the caller passed in.
    in.probe = [this, found](const std::optional<std::vector<IpAddress>>& listeners) {
      ++probes_;
      probe_had_listeners_ = listeners.has_value();
      // The store happens before the probe returns, so whatever reads the detected address after
      // the detection already sees it. An empty detection stores nothing and leaves the value of
      // an earlier pass in place.
      if (found.address) {
        detected_->reported_address->store(found.address->v4_number());
      }
      return found;
    };
    in.events = [this](OperationEventKind kind) {
      // Only router address events are kept; any other kind is accepted with the same true and
      // dropped.
      if (const auto* upnp = std::get_if<Local2GlobalExternalAddressUpnp>(&kind)) {
        upnp_events_.push_back(upnp->address);
      }
      return true;
    };
    return in;
  }

  // Consumes its inputs, so each pass needs a fresh inputs() call. The counters, captured lines
  // and detected address live in the fixture and carry over from one pass to the next within a
  // test.
  void pass(ExternalAddressTaskInputs in) {
    testing::run_coro(io_, [&] { return check_external_address(std::move(in)); });
  }

  std::vector<std::string> lines_with(std::string_view prefix) {
    const std::scoped_lock lock(lines_mutex_);
    std::vector<std::string> found;
    for (const std::string& line : lines_) {
      if (line.starts_with(prefix)) {
        found.push_back(line);
      }
    }
    return found;
  }

  std::shared_ptr<DetectedExternalAddress> detected_ = std::make_shared<DetectedExternalAddress>();
  std::shared_ptr<ServerNameCheckService> check_ = std::make_shared<ServerNameCheckService>();
  // Atomic, like the flag below it, so the probe may run on another thread than the one that
  // checks the result.
  std::atomic<int> probes_{0};
  std::atomic<bool> probe_had_listeners_{false};
  int lookups_ = 0;
  std::vector<IpAddress> upnp_events_;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
  // Declared after the mutex and the vector its callback uses, so it is built last and destroyed
  // first. Moved above them, a late line could reach members that are already gone.
  ScopedDiagnosticSink sink_{[this](std::string_view line) {
    const std::scoped_lock lock(lines_mutex_);
    lines_.emplace_back(line);
  }};
};

TEST_F(ExternalAddressCheckTest, OnlyARouterSuppliedAddressIsRecordedEachPass) {
  struct Case {
    ExternalIpv4Detection found;
    std::size_t events_per_pass;
  };
  const Case cases[] = {
      {{true, address("198.18.0.1")}, 1},
      {{false, address("198.18.0.1")}, 0}, // an address lookup
      {{true, std::nullopt}, 0},           // nothing detected
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.found.from_router);
    // Events pile up in the fixture, so each case starts from none. Two passes with the same
    // router address must give two events, which shows that recording happens per pass and not per
    // change.
    upnp_events_.clear();
    pass(inputs(c.found));
    pass(inputs(c.found));
    EXPECT_EQ(upnp_events_.size(), 2 * c.events_per_pass);
    for (const IpAddress& recorded : upnp_events_) {
      EXPECT_EQ(recorded, address("198.18.0.1"));
    }
  }
  EXPECT_TRUE(probe_had_listeners_);
}

TEST_F(ExternalAddressCheckTest, TheNameIsComparedWithWhatIsKnownAfterTheDetection) {
  // The router's address is the one the name resolves to: a match.
  pass(inputs({true, address("198.18.0.1")}));
  EXPECT_EQ(lookups_, 1);
  EXPECT_TRUE(lines_with("KESTRUM_SERVER_NAME_MISMATCH").empty());

  // A configured external address wins over the router's.
  set_runtime("local2globalExternalAddress", "'203.0.114.9'");
  pass(inputs({true, address("198.18.0.1")}));
  const std::vector<std::string> mismatches = lines_with("KESTRUM_SERVER_NAME_MISMATCH");
  // Captured lines are never cleared, so exactly one means the first pass added none. It is an
  // assertion because the next line indexes the first entry.
  ASSERT_EQ(mismatches.size(), 1U);
  EXPECT_NE(mismatches[0].find("external=203.0.114.9"), std::string::npos) << mismatches[0];

  // A literal name needs no lookup.
  set_runtime("serverFqdn", "'203.0.114.9'");
  pass(inputs({true, address("198.18.0.1")}));
  // The two lookups are those of the first two passes; the third added none.
  EXPECT_EQ(lookups_, 2);
}

TEST_F(ExternalAddressCheckTest, ALostDetectionIsToldAndTheCheckStillRuns) {
  ExternalAddressTaskInputs in = inputs({});
  // Replaces the counting probe with one that throws, as a detection that breaks off would. The
  // text of the exception must come back in the line after "error=".
  in.probe = [](const std::optional<std::vector<IpAddress>>&) -> ExternalIpv4Detection {
    throw std::runtime_error("router-gone");
  };
  pass(std::move(in));
  EXPECT_EQ(lines_with("KESTRUM_EXTERNAL_ADDRESS_DEGRADED"),
            std::vector<std::string>{"KESTRUM_EXTERNAL_ADDRESS_DEGRADED join error=router-gone\n"});
  EXPECT_EQ(lookups_, 1);
  EXPECT_TRUE(upnp_events_.empty());
}

TEST_F(ExternalAddressCheckTest, UnreadableSettingsSkipTheIpv6CheckAndTheNameCheck) {
  break_settings();
  pass(inputs({true, address("198.18.0.1")}));
  EXPECT_EQ(probes_, 1);
  // Without settings the probe is still called, but gets nullopt for the listeners. The first test
  // above sees the opposite with readable settings.
  EXPECT_FALSE(probe_had_listeners_);
  EXPECT_EQ(lookups_, 0);
  EXPECT_EQ(upnp_events_.size(), 1U); // the detection itself needs no settings
}

TEST_F(ExternalAddressCheckTest, TheFirstPassWaitsTheFirstDelayAndTheStopEndsTheTask) {
  ExternalAddressTaskInputs in = inputs({});
  in.first_delay = std::chrono::milliseconds(200);
  // Far longer than the test runs, so a second lookup could not come from the next period.
  in.period = std::chrono::hours(1);
  WatchValue<bool> stop(false);
  auto subscription = stop.subscribe(io_.get_executor());
  auto task = run_external_address_check(std::move(in), std::move(subscription));
  boost::asio::co_spawn(io_, std::move(task), boost::asio::detached);
  io_.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(lookups_, 0); // a timer never fires early
  // Runs in slices of 50 ms until the first lookup, for at most 100 of them, about five seconds. A
  // slow machine gets time, and a task that never starts its pass fails instead of hanging.
  for (int i = 0; i < 100 && lookups_ == 0; ++i) {
    io_.run_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(lookups_, 1);
  EXPECT_EQ(probes_, 1);
  stop.set(true);
  // Clears any stopped state first, so that stopped() below can only come from this run. The
  // context stops when no work is left, and a task still waiting out its hour would keep it going
  // for the whole second.
  io_.restart();
  io_.run_for(std::chrono::seconds(1));
  EXPECT_TRUE(io_.stopped());
  EXPECT_EQ(lookups_, 1);
}

} // namespace
} // namespace external_address_task_test
} // namespace kestrum
