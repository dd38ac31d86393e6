// The update check: the request it builds, the release order, what the service's
// answers leave in the slot, the refusals, and the pass over the stored settings.

#include "service/tasks/update_check_task.hpp"

#include <compare>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "dyndns/provider_transport.hpp"
#include "platform/build_target.hpp"
#include "server/admin/settings/settings_route_fixture.hpp"
#include "server/dyndns/fake_skerrow_provider.hpp"
#include "server/dyndns/tls_test_provider.hpp"

namespace kestrum {
namespace update_check_task_test {
namespace {

using kestrum::testing::FakeSkerrowProvider;
using kestrum::testing::ScriptedAnswer;

TEST(UpdateCheckRequest, TheUrlDropsTrailingSlashesAndEncodesEachValue) {
  struct Case {
    std::string endpoint;
    std::string version;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"https://u.example/api/v1/check", "1.3.20",
       "https://u.example/api/v1/check?product=kestrum-server&version=1.3.20&os=linux&arch=x86_64"},
      {"https://u.example/api/v1/check//", "1.3.20",
       "https://u.example/api/v1/check?product=kestrum-server&version=1.3.20&os=linux&arch=x86_64"},
      {"https://u.example/c", "1.3 beta+1/\xC3\xA9~",
       "https://u.example/c?product=kestrum-server&version=1.3%20beta%2B1%2F%C3%A9%7E&os=linux&"
       "arch=x86_64"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(update_check_url(c.endpoint, c.version, "linux", "x86_64"), c.url) << c.endpoint;
  }
  EXPECT_EQ(percent_encode_query_value("aZ09-._&="), "aZ09-._%26%3D");
}

TEST(UpdateCheckRequest, ReleasesAreOrderedPartByPart) {
  struct Case {
    const char* left;
    const char* right;
    std::strong_ordering order;
  };
  const Case cases[] = {
      {"1.3.21", "1.3.20", std::strong_ordering::greater},
      {"1.4", "1.3.20", std::strong_ordering::greater},
      {"1.3.20.1", "1.3.20", std::strong_ordering::greater},
      {"1.3.20", "1.3.20", std::strong_ordering::equal},
      {"1.3.20.0", "1.3.20", std::strong_ordering::equal},
      {"1.3.9", "1.3.20", std::strong_ordering::less},
      {"1.3.beta", "1.3.0", std::strong_ordering::equal}, // letters count 0
      {"1.3.2x", "1.3.1", std::strong_ordering::less},    // not a number as a whole
      {"", "0", std::strong_ordering::equal},
      {"2..1", "2.0.1", std::strong_ordering::equal},
      {"10.0", "9.99", std::strong_ordering::greater},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_release_versions(c.left, c.right), c.order) << c.left << " vs " << c.right;
  }
}

class UpdateCheckTest : public kestrum::testing::SettingsRouteFixture {
protected:
  UpdateCheckClient client(std::string version = "1.3.20") const {
    return UpdateCheckClient{std::make_shared<OnlineSkerrowTransport>(), std::move(version),
                             identity_.trusted_file};
  }

  std::vector<std::string> lines() {
    const std::scoped_lock lock(mutex_);
    return lines_;
  }

  // A pass's inputs with `service` stored as the endpoint, filling `slot`.
  UpdateCheckInputs inputs_asking(const FakeSkerrowProvider& service,
                                  std::shared_ptr<AvailableUpdate> slot) {
    set_runtime("updateCheckEndpoint", "'" + service.origin() + "/api/v1/check'");
    return UpdateCheckInputs{db_.database(), &pool_, client(), std::move(slot)};
  }

  void pass(UpdateCheckInputs in) {
    kestrum::testing::run_coro(io_, [&] { return check_for_update_once(std::move(in)); });
  }

  kestrum::testing::TlsTestIdentity identity_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  ScopedDiagnosticSink sink_{[this](std::string_view line) {
    const std::scoped_lock lock(mutex_);
    lines_.emplace_back(line);
  }};
};

TEST_F(UpdateCheckTest, OnlyAStrictlyNewerAnnouncedReleaseIsKept) {
  struct Case {
    ScriptedAnswer answer;
    std::optional<std::string> kept; // the release's version, when kept
  };
  const std::vector<Case> cases = {
      {{200, R"({"latest":{"version":"1.3.21","url":"https://u.example/1.3.21"},"extra":1})"},
       "1.3.21"},
      {{200, R"({"latest":{"version":"1.4"}})"}, "1.4"},
      {{200, R"({"latest":{"version":"1.3.20"}})"}, std::nullopt},
      {{200, R"({"latest":{"version":"1.3.9"}})"}, std::nullopt},
      {{200, R"({"latest":null})"}, std::nullopt},
      {{200, R"({"latest":{"version":"9.0"},"latest":null})"}, std::nullopt}, // a second key
      {{200, "not json"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.body);
    FakeSkerrowProvider service({c.answer}, identity_.tls);
    const std::optional<AvailableRelease> found =
        check_for_update(client(), service.origin() + "/api/v1/check/");
    EXPECT_EQ(found ? std::optional<std::string>(found->version) : std::nullopt, c.kept);
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].method, "GET");
    EXPECT_EQ(service.requests()[0].target,
              "/api/v1/check?product=kestrum-server&version=1.3.20&os=linux&arch=" +
                  std::string(kBuildArchitecture));
  }
  EXPECT_TRUE(lines().empty());
}

TEST_F(UpdateCheckTest, RefusedAndFailedExchangesLeaveNothingWithTheirLine) {
  FakeSkerrowProvider plain({{200, R"({"latest":{"version":"9.0"}})"}});
  EXPECT_EQ(check_for_update(client(), plain.origin() + "/api/v1/check"), std::nullopt);
  EXPECT_TRUE(plain.requests().empty()) << "an endpoint that is not https is never contacted";

  FakeSkerrowProvider moved({{302, "", {{"Location", plain.origin() + "/api/v1/check"}}}},
                            identity_.tls);
  EXPECT_EQ(check_for_update(client(), moved.origin() + "/api/v1/check"), std::nullopt);

  const std::string padding(kUpdateCheckBodyLimit, ' ');
  FakeSkerrowProvider oversized({{200, R"({"latest":{"version":"9.0"}})" + padding}}, identity_.tls);
  EXPECT_EQ(check_for_update(client(), oversized.origin() + "/api/v1/check"), std::nullopt);

  FakeSkerrowProvider fits({{200, R"({"latest":{"version":"9.0"}})" + padding.substr(30)}},
                           identity_.tls);
  EXPECT_NE(check_for_update(client(), fits.origin() + "/api/v1/check"), std::nullopt)
      << "a body of exactly the limit is read";

  const UpdateCheckClient untrusting{std::make_shared<OnlineSkerrowTransport>(), "1.3.20", {}};
  EXPECT_EQ(check_for_update(untrusting, fits.origin() + "/api/v1/check"), std::nullopt);

  const std::vector<std::string> seen = lines();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "KESTRUM_UPDATE_CHECK_REJECTED not-https\n");
  EXPECT_EQ(seen[1], "KESTRUM_UPDATE_CHECK_DEGRADED error=status 302\n");
  EXPECT_TRUE(seen[2].starts_with("KESTRUM_UPDATE_CHECK_DEGRADED error=")) << seen[2];
  EXPECT_NE(seen[2].find("65536"), std::string::npos) << seen[2];
  EXPECT_TRUE(seen[3].starts_with("KESTRUM_UPDATE_CHECK_DEGRADED error=")) << seen[3];
  EXPECT_EQ(plain.requests().size(), 0u) << "the redirect is not followed";
}

// Passes over a service that announces 1.3.21, the first of which has filled the slot.
class UpdateCheckPassTest : public UpdateCheckTest {
protected:
  void SetUp() override {
    in_.emplace(inputs_asking(service_, slot_));
    pass(*in_);
    ASSERT_TRUE(slot_->snapshot().has_value());
  }

  FakeSkerrowProvider service_{
      std::vector<ScriptedAnswer>{{200, R"({"latest":{"version":"1.3.21"}})"}}, identity_.tls};
  std::shared_ptr<AvailableUpdate> slot_ = std::make_shared<AvailableUpdate>();
  std::optional<UpdateCheckInputs> in_;
};

TEST_F(UpdateCheckPassTest, EachPassFillsOrEmptiesTheSlotFromTheStoredSettings) {
  EXPECT_EQ(slot_->snapshot()->version, "1.3.21");

  // Unreadable settings change nothing and write nothing.
  break_settings();
  pass(*in_);
  EXPECT_TRUE(slot_->snapshot().has_value());
  EXPECT_TRUE(lines().empty());
}

TEST_F(UpdateCheckPassTest, SwitchedOffOrOfflineEmptiesTheSlot) {
  set_runtime("updateCheckEnabled", "json('false')");
  pass(*in_);
  EXPECT_FALSE(slot_->snapshot().has_value());
  EXPECT_EQ(service_.requests().size(), 1u);

  set_runtime("updateCheckEnabled", "json('true')");
  pass(*in_);
  ASSERT_TRUE(slot_->snapshot().has_value());
  in_->client.transport = std::make_shared<OfflineSkerrowTransport>();
  pass(*in_);
  EXPECT_FALSE(slot_->snapshot().has_value());
  EXPECT_EQ(service_.requests().size(), 2u);
  EXPECT_EQ(lines(), std::vector<std::string>{"KESTRUM_UPDATE_CHECK_DEGRADED error=offline\n"});
}

} // namespace
} // namespace update_check_task_test
} // namespace kestrum
