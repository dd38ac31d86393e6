// The UPnP gateway client over scripted transports: URL rules, description reading,
// the SOAP requests and replies, and mapping runs.

#include "dyndns/upnp_gateway.hpp"

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dyndns/upnp_mapping_runs.hpp"
#include "dyndns/upnp_xml.hpp"

namespace kestrum {
namespace {

using namespace upnp;
using MappingKind = UpnpMappingOutcome::Kind;

IpAddress upnp_ip(std::string_view text) { return parse_ip_address(text).value(); }

TEST(UpnpUrls, OnlyLocalIpLiteralsOverPlainHttp) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"http://192.168.1.1:5000/rootDesc.xml", true},
      {"http://10.0.0.1/", true},
      {"http://172.31.255.255", true},
      {"http://169.254.3.4:80/x", true},
      {"http://127.0.0.1:1900/d", true},
      {"http://[fe80::1]:80/x", true},
      {"http://[fd00::5]/x", true},
      {"http://[::1]:8080/", true},
      {"http://172.32.0.1/", false},     // outside 172.16/12
      {"http://93.184.216.34/desc", false}, // public
      {"http://100.64.0.1/", false},
      {"http://[2001:db8::1]/", false},
      {"http://router.local/desc", false}, // a host name
      {"https://192.168.1.1/desc", false},
      {"HTTP://192.168.1.1/desc", false},
      {"http://", false},
  };
  for (const auto& [url, local] : cases) {
    EXPECT_EQ(is_local_http_url(url), local) << url;
  }
  const std::vector<std::pair<std::string, std::string>> hosts{
      {"192.168.1.1:5000/rootDesc.xml", "192.168.1.1"},
      {"[fe80::1]:80/x", "fe80::1"},
      {"fe80::1", "fe80::1"},
      {"fe80::1:80", "fe80::1:80"}, // a bare IPv6 literal keeps its last group
      {"10.0.0.1:/x", "10.0.0.1:"},
      {"10.0.0.1?q=1:5", "10.0.0.1"},
      {"[[::1]]", "::1"},
  };
  for (const auto& [rest, host] : hosts) {
    EXPECT_EQ(url_host(rest), host) << rest;
  }
}

TEST(UpnpUrls, SsdpLocationTakesOnlyTheFirstLocationLine) {
  EXPECT_EQ(ssdp_location("HTTP/1.1 200 OK\r\nlocation:  http://192.168.1.1:5000/d.xml \r\n"),
            "http://192.168.1.1:5000/d.xml");
  EXPECT_EQ(ssdp_location("HTTP/1.1 200 OK\r\nLOCATION: http://gw.example/d.xml\r\n"
                          "Location: http://192.168.1.1/d.xml\r\n"),
            std::nullopt);
  EXPECT_EQ(ssdp_location("HTTP/1.1 200 OK\r\nST: x\r\n"), std::nullopt);
}

std::string service_xml(std::string_view type, std::string_view control) {
  return fmt::format("<service><serviceType>{}</serviceType><controlURL>{}</controlURL></service>",
                     type, control);
}

constexpr std::string_view kIpType = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr std::string_view kPppType = "urn:schemas-upnp-org:service:WANPPPConnection:1";
constexpr std::string_view kLocation = "http://192.168.1.1:5000/rootDesc.xml";

TEST(UpnpDescriptions, TheWanConnectionServiceAndItsControlUrl) {
  struct Case {
    const char* name;
    std::string description;
    std::optional<UpnpGateway> gateway;
  };
  const std::vector<Case> cases{
      {"PPP before IP", service_xml(kPppType, "/ppp") + service_xml(kIpType, "/ip"),
       UpnpGateway{std::string(kIpType), "http://192.168.1.1:5000/ip"}},
      {"PPP only", service_xml(kPppType, "/ppp") + service_xml(kPppType, "/second"),
       UpnpGateway{std::string(kPppType), "http://192.168.1.1:5000/ppp"}},
      {"relative", service_xml(kIpType, "ctl/IPConn"),
       UpnpGateway{std::string(kIpType), "http://192.168.1.1:5000/ctl/IPConn"}},
      {"absolute path", service_xml(kIpType, " /ctl/IPConn "),
       UpnpGateway{std::string(kIpType), "http://192.168.1.1:5000/ctl/IPConn"}},
      {"empty", service_xml(kIpType, ""),
       UpnpGateway{std::string(kIpType), "http://192.168.1.1:5000/"}},
      {"escaped query", service_xml(kIpType, "http://192.168.1.1:5000/ctl?x=1&amp;y=2"),
       UpnpGateway{std::string(kIpType), "http://192.168.1.1:5000/ctl?x=1&y=2"}},
      {"prefixed tags",
       "<d:service xmlns:d=\"x\"><d:serviceType>" + std::string(kIpType) +
           "</d:serviceType><d:controlURL>http://192.168.1.1:5000/C</d:controlURL></d:service>",
       UpnpGateway{std::string(kIpType), "http://192.168.1.1:5000/C"}},
      {"other port", service_xml(kIpType, "http://192.168.1.1:5001/ctl"), std::nullopt},
      {"other host", service_xml(kIpType, "http://192.168.1.2:5000/ctl"), std::nullopt},
      {"https", service_xml(kIpType, "https://192.168.1.1:5000/ctl"), std::nullopt},
      {"no control URL",
       "<service><serviceType>" + std::string(kIpType) + "</serviceType></service>", std::nullopt},
      {"another service", service_xml("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/l3"),
       std::nullopt},
      {"https skipped for a later one",
       service_xml(kIpType, "https://192.168.1.1:5000/a") + service_xml(kPppType, "/b"),
       UpnpGateway{std::string(kPppType), "http://192.168.1.1:5000/b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(select_wan_connection_service("<root><serviceList>" + c.description +
                                                "</serviceList></root>",
                                            kLocation),
              c.gateway)
        << c.name;
  }
  // An absolute control URL whose authority differs only in letter case.
  EXPECT_EQ(select_wan_connection_service(service_xml(kIpType, "http://[FE80::A]:5000/C"),
                                          "http://[fe80::a]:5000/d.xml"),
            (UpnpGateway{std::string(kIpType), "http://[FE80::A]:5000/C"}));
}

TEST(UpnpSoap, RequestsAreTheGoldenEnvelopes) {
  const SoapRequest add = add_port_mapping_request(kIpType, 8888, upnp_ip("192.168.1.20"),
                                                   kUpnpMappingDescription, 3600);
  EXPECT_EQ(add.action, "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");
  EXPECT_EQ(add.body,
            "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
            "<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
            "<NewRemoteHost></NewRemoteHost><NewExternalPort>8888</NewExternalPort>"
            "<NewProtocol>TCP</NewProtocol><NewInternalPort>8888</NewInternalPort>"
            "<NewInternalClient>192.168.1.20</NewInternalClient><NewEnabled>1</NewEnabled>"
            "<NewPortMappingDescription>KESTRUM Server</NewPortMappingDescription>"
            "<NewLeaseDuration>3600</NewLeaseDuration></u:AddPortMapping></s:Body></s:Envelope>");
  const SoapRequest remove = delete_port_mapping_request(kPppType, 6699);
  EXPECT_EQ(remove.action, "\"urn:schemas-upnp-org:service:WANPPPConnection:1#DeletePortMapping\"");
  EXPECT_NE(remove.body.find("<u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:"
                             "WANPPPConnection:1\"><NewRemoteHost></NewRemoteHost>"
                             "<NewExternalPort>6699</NewExternalPort><NewProtocol>TCP</NewProtocol>"
                             "</u:DeletePortMapping>"),
            std::string::npos);
  const SoapRequest query = get_external_ip_request(kIpType);
  EXPECT_NE(query.body.find("<u:GetExternalIPAddress xmlns:u=\"urn:schemas-upnp-org:service:"
                            "WANIPConnection:1\"></u:GetExternalIPAddress>"),
            std::string::npos);
  EXPECT_NE(add_port_mapping_request(kIpType, 1, upnp_ip("10.0.0.2"), "a&b<'\">", 0)
                .body.find("<NewPortMappingDescription>a&amp;b&lt;&apos;&quot;&gt;<"),
            std::string::npos);
}

TEST(UpnpSoap, FaultCodes) {
  const auto fault = [](std::string_view code) {
    return upnp_fault(fmt::format("<s:Fault><detail><UPnPError><errorCode>{}</errorCode>"
                                  "</UPnPError></detail></s:Fault>",
                                  code));
  };
  EXPECT_EQ(fault("718"), (UpnpFault{UpnpRefusal::Conflict, 718}));
  EXPECT_EQ(fault("  +718 "), (UpnpFault{UpnpRefusal::Conflict, 718}));
  EXPECT_EQ(fault("725"), (UpnpFault{UpnpRefusal::Lease, 725}));
  EXPECT_EQ(fault("402"), (UpnpFault{UpnpRefusal::Other, 402}));
  EXPECT_EQ(fault("65535"), (UpnpFault{UpnpRefusal::Other, 65535}));
  for (const char* unreadable : {"7a8", "-718", "", "+", "65536", "99999999999"}) {
    EXPECT_EQ(fault(unreadable), std::nullopt) << unreadable;
  }
  EXPECT_EQ(upnp_fault("<ok/>"), std::nullopt);
}

// A gateway at 192.168.1.1: SSDP replies per search, a description, and SOAP replies
// per action in order (the last one again once used up).
class ScriptedGateway final : public SsdpSearch, public UpnpHttp {
public:
  std::vector<std::string> search(const std::string& request) override {
    searches.push_back(request);
    return replies;
  }
  std::optional<std::string> get_text(const std::string& url) override {
    fetched.push_back(url);
    const auto found = descriptions.find(url);
    return found == descriptions.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
  std::optional<SoapReply> post_soap(const std::string& url, const SoapRequest& request) override {
    posted.emplace_back(url, request);
    const std::string action = request.action.substr(request.action.find('#') + 1);
    std::deque<std::optional<SoapReply>>& script = soap[action.substr(0, action.size() - 1)];
    if (script.empty()) {
      return std::nullopt;
    }
    std::optional<SoapReply> reply = script.front();
    if (script.size() > 1) {
      script.pop_front();
    }
    return reply;
  }

  std::vector<std::string> replies{"HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.1:5000/d.xml\r\n\r\n"};
  std::map<std::string, std::string> descriptions{
      {"http://192.168.1.1:5000/d.xml", "<root>" + service_xml(kIpType, "/ctl") + "</root>"}};
  std::map<std::string, std::deque<std::optional<SoapReply>>> soap{
      {"AddPortMapping", {SoapReply{200, "<ok/>"}}},
      {"GetExternalIPAddress", {address_reply("93.184.216.34")}},
      {"DeletePortMapping", {SoapReply{200, "<ok/>"}}}};
  std::vector<std::string> searches;
  std::vector<std::string> fetched;
  std::vector<std::pair<std::string, SoapRequest>> posted;

  static SoapReply address_reply(std::string_view address) {
    return SoapReply{200, fmt::format("<u:GetExternalIPAddressResponse><NewExternalIPAddress>{}"
                                      "</NewExternalIPAddress></u:GetExternalIPAddressResponse>",
                                      address)};
  }
  static SoapReply fault_reply(std::uint16_t status, std::string_view code) {
    return SoapReply{status, fmt::format("<errorCode>{}</errorCode>", code)};
  }
  [[nodiscard]] std::vector<std::string> actions() const {
    std::vector<std::string> names;
    for (const auto& [url, request] : posted) {
      names.push_back(request.action.substr(request.action.find('#') + 1));
    }
    return names;
  }
};

std::optional<IpAddress> lan_address(const IpAddress&) { return upnp_ip("192.168.1.20"); }

TEST(UpnpMapping, OnePortAgainstTheRoutersAnswers) {
  struct Case {
    const char* name;
    std::deque<std::optional<SoapReply>> add;
    std::optional<SoapReply> address;
    UpnpMappingOutcome outcome;
  };
  const auto mapped = [](std::optional<std::string_view> address) {
    return UpnpMappingOutcome{MappingKind::Mapped, address ? std::optional(upnp_ip(*address)) : std::nullopt, {}};
  };
  const auto refused = [](UpnpRefusal kind, std::uint16_t code) {
    return UpnpMappingOutcome{MappingKind::Refused, std::nullopt, UpnpFault{kind, code}};
  };
  const std::vector<Case> cases{
      {"lease refused, then permanent",
       {ScriptedGateway::fault_reply(500, "725"), SoapReply{200, "<ok/>"}},
       ScriptedGateway::address_reply("198.18.0.1"), mapped("198.18.0.1")},
      {"conflict", {ScriptedGateway::fault_reply(500, "718")}, std::nullopt,
       refused(UpnpRefusal::Conflict, 718)},
      {"unreadable code", {ScriptedGateway::fault_reply(500, "7a8")}, std::nullopt,
       refused(UpnpRefusal::Other, 0)},
      {"500 without a fault", {SoapReply{500, ""}}, std::nullopt, refused(UpnpRefusal::Other, 0)},
      {"no answer", {std::nullopt}, std::nullopt, refused(UpnpRefusal::Other, 0)},
      {"fault in a 200", {ScriptedGateway::fault_reply(200, "402")}, std::nullopt,
       refused(UpnpRefusal::Other, 402)},
      {"private address", {SoapReply{200, ""}}, ScriptedGateway::address_reply(" 192.168.0.10 "),
       UpnpMappingOutcome{MappingKind::MappedBehindNat, upnp_ip("192.168.0.10"), {}}},
      {"shared address space", {SoapReply{200, ""}}, ScriptedGateway::address_reply("100.100.1.1"),
       UpnpMappingOutcome{MappingKind::MappedBehindNat, upnp_ip("100.100.1.1"), {}}},
      {"unspecified", {SoapReply{200, ""}}, ScriptedGateway::address_reply("0.0.0.0"), mapped({})},
      {"empty", {SoapReply{200, ""}}, ScriptedGateway::address_reply(""), mapped({})},
      {"host name", {SoapReply{200, ""}}, ScriptedGateway::address_reply("gw.example"), mapped({})},
      {"address fault", {SoapReply{200, ""}}, ScriptedGateway::fault_reply(200, "501"), mapped({})},
      {"0.x is public", {SoapReply{200, ""}}, ScriptedGateway::address_reply("0.1.2.3"),
       mapped("0.1.2.3")},
      {"broadcast", {SoapReply{200, ""}}, ScriptedGateway::address_reply("255.255.255.255"),
       UpnpMappingOutcome{MappingKind::MappedBehindNat, upnp_ip("255.255.255.255"), {}}},
  };
  for (const Case& c : cases) {
    ScriptedGateway gateway;
    gateway.soap["AddPortMapping"] = c.add;
    gateway.soap["GetExternalIPAddress"] = {c.address};
    const std::vector<std::uint16_t> ports{8888};
    const UpnpPortOutcomes outcomes = map_ports(gateway, gateway, ports, lan_address);
    ASSERT_EQ(outcomes.size(), 1u) << c.name;
    EXPECT_EQ(outcomes[0].second, c.outcome) << c.name << ": " << outcomes[0].second.word();
  }
}

TEST(UpnpMapping, PortListsGatewaysAndOrder) {
  {
    ScriptedGateway gateway;
    const std::vector<std::uint16_t> zeros{0, 0};
    EXPECT_TRUE(map_ports(gateway, gateway, zeros, lan_address).empty());
    EXPECT_TRUE(gateway.searches.empty());
  }
  {
    ScriptedGateway gateway;
    const std::vector<std::uint16_t> repeats{8888, 8888, 6699};
    const UpnpPortOutcomes outcomes = map_ports(gateway, gateway, repeats, lan_address);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].first, 8888);
    EXPECT_EQ(outcomes[1].first, 6699);
    EXPECT_EQ(gateway.searches.size(), 1u); // the first target answered
    ASSERT_FALSE(gateway.posted.empty());
    EXPECT_EQ(gateway.posted[0].first, "http://192.168.1.1:5000/ctl");
    EXPECT_NE(gateway.posted[0].second.body.find("<NewInternalClient>192.168.1.20<"),
              std::string::npos);
  }
  {
    ScriptedGateway gateway;
    const std::vector<std::uint16_t> nine{1, 2, 3, 4, 5, 6, 7, 8, 9};
    const UpnpPortOutcomes outcomes = map_ports(gateway, gateway, nine, lan_address);
    ASSERT_EQ(outcomes.size(), 8u);
    EXPECT_EQ(outcomes.back().first, 8);
  }
  {
    ScriptedGateway gateway;
    gateway.replies = {"HTTP/1.1 200 OK\r\nLOCATION: http://gw.example/d.xml\r\n",
                       "HTTP/1.1 200 OK\r\nLOCATION: http://93.184.216.34/d.xml\r\n"};
    const std::vector<std::uint16_t> ports{8888, 6699};
    const UpnpPortOutcomes outcomes = map_ports(gateway, gateway, ports, lan_address);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].second.word(), "no_gateway");
    EXPECT_EQ(outcomes[1].second.word(), "no_gateway");
    EXPECT_EQ(gateway.searches.size(), 3u); // every search target tried
    EXPECT_TRUE(gateway.fetched.empty());   // neither location contacted
  }
  {
    ScriptedGateway gateway;
    gateway.replies = {"LOCATION: http://[fe80::1]:5000/d.xml\r\n"};
    gateway.descriptions = {{"http://[fe80::1]:5000/d.xml", service_xml(kIpType, "/ctl")}};
    const std::vector<std::uint16_t> ports{8888};
    const UpnpPortOutcomes outcomes = map_ports(gateway, gateway, ports, lan_address);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].second.word(), "failed");
    EXPECT_TRUE(gateway.posted.empty());
  }
  {
    ScriptedGateway gateway;
    gateway.soap["AddPortMapping"] = {ScriptedGateway::fault_reply(500, "718"), SoapReply{200, ""}};
    const std::vector<std::uint16_t> ports{8888, 6699};
    const UpnpPortOutcomes outcomes = map_ports(gateway, gateway, ports, lan_address);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].second.word(), "refused_conflict");
    EXPECT_EQ(outcomes[1].second.word(), "mapped");
    EXPECT_EQ(gateway.actions(),
              (std::vector<std::string>{"AddPortMapping\"", "AddPortMapping\"", "GetExternalIPAddress\""}));
  }
}

TEST(UpnpMapping, VerifiedRunsAndRemovals) {
  ScriptedGateway gateway;
  gateway.replies.clear();
  const std::vector<std::uint16_t> ports{1, 2, 3, 4, 5, 6};
  std::vector<std::uint16_t> checked;
  const PortChecker checker = [&checked](std::span<const std::uint16_t> asked) {
    checked.assign(asked.begin(), asked.end());
    PortReachabilities answer;
    for (std::size_t i = 0; i < asked.size() && i < 5; ++i) {
      answer.emplace_back(asked[i], PortReachability::Closed);
    }
    return answer;
  };
  const std::vector<UpnpMappingReport> reports =
      map_and_verify_ports(gateway, gateway, ports, checker, lan_address);
  ASSERT_EQ(reports.size(), 6u);
  EXPECT_EQ(checked, ports); // no gateway, still checked from outside
  EXPECT_EQ(reports[0].outcome.word(), "no_gateway");
  EXPECT_EQ(reports[0].reachability, PortReachability::Closed);
  EXPECT_EQ(reports[5].reachability, PortReachability::NotChecked);

  ScriptedGateway router;
  unmap_port(router, router, 8888);
  unmap_port(router, router, 8888);
  EXPECT_EQ(router.searches.size(), 2u);
  EXPECT_EQ(router.actions(),
            (std::vector<std::string>{"DeletePortMapping\"", "DeletePortMapping\""}));
}

} // namespace
} // namespace kestrum
