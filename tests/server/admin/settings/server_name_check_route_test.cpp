// The server-name check route: the verdicts of resolved names against the external
// IPv4 address and the local IPv6 address, and the record the service keeps.

#include "admin/settings/server_name_check_route.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "dyndns/detected_external_address.hpp"
#include "dyndns/local_ipv6.hpp"
#include "server/admin/settings/settings_route_fixture.hpp"
#include "service/shared/server_name_check.hpp"

namespace kestrum {
namespace {

// The host's interfaces as the check sees them: a list, or none when they cannot be read.
class NameCheckIpv6Source final : public LocalIpv6Source {
public:
  std::optional<std::vector<LocalIpv6Candidate>> list_addresses() override { return answer; }
  std::optional<std::vector<LocalIpv6Candidate>> answer = std::vector<LocalIpv6Candidate>{};
};

LocalIpv6Candidate name_check_candidate(std::string_view text) {
  LocalIpv6Candidate candidate;
  candidate.address = parse_ip_address(text).value().octets;
  candidate.preferred = true;
  candidate.interface_up = true;
  candidate.has_gateway = true;
  candidate.origin = Ipv6AddressOrigin::LinkLayer;
  return candidate;
}

std::uint32_t ipv4_number(std::string_view text) { return parse_ip_address(text).value().v4_number(); }

class ServerNameCheckRouteTest : public testing::SettingsRouteFixture {
protected:
  ServerNameCheckRouteTest() {
    services_.server_name_check = std::make_shared<ServerNameCheckService>();
    services_.local_ipv6 = LocalIpv6::with_source(source_);
    services_.detected_external_address = detected_;
  }

  // The check of `name`, whose lookup answers `records` (none: the name does not resolve).
  AdminResponse check(std::string_view name, std::optional<std::vector<std::string>> records) {
    set_runtime("serverFqdn", "'" + std::string(name) + "'");
    lookups_ = 0;
    ServerNameLookup lookup = [this, records](std::string) -> boost::asio::awaitable<
                                                                std::optional<std::vector<IpAddress>>> {
      ++lookups_;
      if (!records) {
        co_return std::nullopt;
      }
      std::vector<IpAddress> addresses;
      for (const std::string& record : *records) {
        addresses.push_back(parse_ip_address(record).value());
      }
      co_return addresses;
    };
    const AdminRouter router = server_name_check_router(ServerNameCheckRouteState{&pool_, lookup});
    return get(router, "/api/v1/admin/server-name-check");
  }

  std::shared_ptr<NameCheckIpv6Source> source_ = std::make_shared<NameCheckIpv6Source>();
  std::shared_ptr<DetectedExternalAddress> detected_ = std::make_shared<DetectedExternalAddress>();
  int lookups_ = 0;
};

TEST_F(ServerNameCheckRouteTest, Ipv4Verdicts) {
  struct Case {
    std::string name;
    std::vector<std::string> records;
    std::string detected; // "" for none
    std::string answer;   // the members after "host"
  };
  const std::vector<Case> cases{
      {"gate.example", {"192.168.1.10"}, "198.18.0.1",
       R"("verdict":"private","resolved":["192.168.1.10"],"external":"198.18.0.1")"},
      {"gate.example", {"192.168.1.10"}, "", R"("verdict":"private","resolved":["192.168.1.10"],"external":null)"},
      {"gate.example", {"10.0.0.1", "203.0.114.5"}, "198.18.0.1",
       R"("verdict":"mismatch","resolved":["10.0.0.1","203.0.114.5"],"external":"198.18.0.1")"},
      {"gate.example", {"10.0.0.1", "203.0.114.5"}, "",
       R"("verdict":"external_unknown","resolved":["10.0.0.1","203.0.114.5"],"external":null)"},
      {"gate.example", {"100.64.0.1"}, "", R"("verdict":"private","resolved":["100.64.0.1"],"external":null)"},
      {"gate.example", {"100.128.0.1"}, "",
       R"("verdict":"external_unknown","resolved":["100.128.0.1"],"external":null)"},
      {"gate.example", {"198.18.0.1", "10.0.0.1", "198.18.0.1"}, "198.18.0.1",
       R"("verdict":"match","resolved":["198.18.0.1","10.0.0.1"],"external":"198.18.0.1")"},
      {"gate.example", {}, "198.18.0.1", R"("verdict":"unresolved","resolved":[],"external":"198.18.0.1")"},
  };
  for (const Case& c : cases) {
    detected_->reported_address->store(c.detected.empty() ? 0 : ipv4_number(c.detected));
    const AdminResponse answer = check(c.name, c.records);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, R"({"host":")" + c.name + R"(",)" + c.answer +
                               R"(,"externalFixed":false,"ipv6":null})")
        << c.name << " " << c.detected;
  }
}

TEST_F(ServerNameCheckRouteTest, LiteralNamesAndTheFixedExternalAddress) {
  detected_->reported_address->store(ipv4_number("198.18.0.1"));
  EXPECT_EQ(check("198.18.0.1", std::vector<std::string>{"10.9.9.9"}).body,
            R"({"host":"198.18.0.1","verdict":"match","resolved":["198.18.0.1"],)"
            R"("external":"198.18.0.1","externalFixed":false,"ipv6":null})");
  EXPECT_EQ(lookups_, 0); // a literal is its own answer

  set_runtime("local2globalExternalAddress", "'203.0.114.9'");
  EXPECT_EQ(check("gate.example", std::vector<std::string>{"198.18.0.1"}).body,
            R"({"host":"gate.example","verdict":"mismatch","resolved":["198.18.0.1"],)"
            R"("external":"203.0.114.9","externalFixed":true,"ipv6":null})");
  // A name that does not resolve is no error.
  EXPECT_EQ(check("gate.example", std::nullopt).body,
            R"({"host":"gate.example","verdict":"unresolved","resolved":[],)"
            R"("external":"203.0.114.9","externalFixed":true,"ipv6":null})");
}

TEST_F(ServerNameCheckRouteTest, Ipv6Verdicts) {
  const std::string head = R"({"host":"gate.example","verdict":"unresolved","resolved":[],)"
                           R"("external":null,"externalFixed":false,"ipv6":)";
  // The listener runs on the IPv6 wildcard (the default settings listen on IPv6 too).
  source_->answer = std::vector<LocalIpv6Candidate>{name_check_candidate("2400:1::5")};
  EXPECT_EQ(check("gate.example", std::vector<std::string>{"2400:1::5"}).body,
            head + R"({"verdict":"match","resolved":["2400:1::5"],"local":"2400:1::5"}})");
  EXPECT_EQ(check("gate.example", std::vector<std::string>{"2400:1::6", "2400:1::6"}).body,
            head + R"({"verdict":"mismatch","resolved":["2400:1::6"],"local":"2400:1::5"}})");
  // A mapped IPv4 address is no IPv6 address here.
  EXPECT_EQ(check("gate.example", std::vector<std::string>{"::ffff:192.0.2.1"}).body,
            head + R"({"verdict":"no_aaaa","resolved":[],"local":"2400:1::5"}})");

  source_->answer = std::vector<LocalIpv6Candidate>{};
  EXPECT_EQ(check("gate.example", std::vector<std::string>{"2400:1::5"}).body,
            head + R"({"verdict":"stale","resolved":["2400:1::5"],"local":null}})");
  EXPECT_EQ(check("gate.example", std::vector<std::string>{}).body, head + "null}");

  source_->answer = std::nullopt; // the interfaces cannot be listed
  EXPECT_EQ(check("gate.example", std::vector<std::string>{"2400:1::5"}).body, head + "null}");
}

TEST_F(ServerNameCheckRouteTest, VerdictsAreRecordedOnceAndRefusalsChangeNothing) {
  detected_->reported_address->store(ipv4_number("198.18.0.1"));
  std::vector<std::string> lines;
  {
    const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
    (void)check("gate.example", std::vector<std::string>{"192.168.1.10"});
    (void)check("gate.example", std::vector<std::string>{"192.168.1.10"});
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("KESTRUM_SERVER_NAME_MISMATCH host=gate.example verdict=private"))
      << lines[0];

  testing::SettingsCall anonymous{"GET", "/api/v1/admin/server-name-check"};
  anonymous.admin = std::nullopt;
  const AdminRouter router = server_name_check_router(ServerNameCheckRouteState{&pool_, {}});
  const AdminResponse refused = call(router, std::move(anonymous));
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body, "");
  break_settings();
  const AdminResponse unavailable = get(router, "/api/v1/admin/server-name-check");
  EXPECT_EQ(unavailable.status, 503u);
  EXPECT_EQ(unavailable.body, R"({"error":"server_name_check_unavailable"})");
  services_.local_ipv6 = nullptr;
  EXPECT_EQ(get(router, "/api/v1/admin/server-name-check").status, 500u);
}

} // namespace
} // namespace kestrum
