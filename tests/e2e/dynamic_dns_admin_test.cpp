// The dynamic DNS administration and the UPnP port mapping of a running `serve`, against
// a scripted provider and a scripted router on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"
#include "server/dyndns/fake_skerrow_provider.hpp"
#include "server/dyndns/loopback_udp_socket.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;
using testing::FakeSkerrowProvider;
using testing::ReceivedRequest;
using testing::ScriptedAnswer;

// Shared by the provider's answers and the router's default external address. While the two agree,
// a UPnP run reports a plain "mapped" with a null routerAddress. The host list in
// provider_answer() spells the same address out as text, so a change here must be made there too.
constexpr std::string_view kDdnsPublicAddress = "93.184.216.34";

// Answers every M-SEARCH on 127.0.0.1 with one reply naming `location`.
class LoopbackSsdpResponder {
public:
  // The socket is bound before the thread starts, so port() is usable as soon as the constructor
  // returns. The thread captures `this`, so the object must stay where it was built.
  explicit LoopbackSsdpResponder(std::string location) : location_(std::move(location)) {
    const testing::LoopbackUdpSocket bound = testing::bind_loopback_udp();
    fd_ = bound.fd;
    port_ = bound.port;
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag ends the loop, join() waits for the thread to leave it, and the
  // descriptor is closed last. Closed earlier, its number could be reused while the thread still
  // polls it.
  ~LoopbackSsdpResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  [[nodiscard]] unsigned short port() const { return port_; }
  [[nodiscard]] int searches() const { return searches_.load(); }

private:
  void serve() {
    const std::string reply = "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:"
                              "InternetGatewayDevice:1\r\nLOCATION: " + location_ + "\r\n\r\n";
    while (!stop_) {
      pollfd entry{fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long the destructor waits in join(). A timeout and a poll
      // error both lead back to the check of stop_.
      if (::poll(&entry, 1, 50) <= 0) {
        continue;
      }
      char buffer[2048];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      // The datagram's content is not looked at: whatever arrives with at least one byte is
      // counted and answered to its sender. An empty datagram returns 0 and gets neither.
      if (::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length) > 0) {
        searches_.fetch_add(1);
        (void)::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
    }
  }

  std::string location_;
  int fd_ = -1;
  unsigned short port_ = 0;
  // Written by the destroying thread and read by the responder thread, hence atomic; searches_
  // crosses threads the other way.
  std::atomic<bool> stop_{false};
  std::atomic<int> searches_{0};
  std::thread thread_;
};

// Reads the text after a bare opening tag up to the next '<': with the name NewExternalPort,
// "<NewExternalPort>4000</NewExternalPort>" gives "4000". A tag with a prefix or attributes does
// not match.
std::string soap_element(const std::string& body, const std::string& name) {
  return between(body, "<" + name + ">", '<');
}

// The router: its description and control URL; conflicts on the ports in `conflicted`.
class ScriptedRouter {
public:
  // Members are initialised in declaration order, so http_ has to stay declared before ssdp_,
  // whose reply carries its origin. The mutex and the data answer() reads are declared before
  // http_ and are therefore ready for its first request.
  ScriptedRouter()
      : http_([this](const ReceivedRequest& request) { return answer(request); }),
        ssdp_(http_.origin() + "/rootDesc.xml") {}

  [[nodiscard]] unsigned short ssdp_port() const { return ssdp_.port(); }
  // Affects AddPortMapping requests answered from now on; a forward granted earlier stays granted.
  // The port is kept as text because answer() compares it with the text in the request body.
  void conflict_on(unsigned short port) {
    const std::lock_guard lock(mutex_);
    conflicted_.push_back(std::to_string(port));
  }
  // The address the router says it has towards the internet.
  void external_address(std::string address) {
    const std::lock_guard lock(mutex_);
    external_address_ = std::move(address);
  }
  // "Add <port> <client>" and "Delete <port>", in the order asked.
  [[nodiscard]] std::vector<std::string> actions() const {
    // Rebuilt from the recorded requests on every call. It shows what was asked, not what was
    // granted: a refused Add is listed like an accepted one, while description and external
    // address requests are left out.
    std::vector<std::string> seen;
    for (const ReceivedRequest& request : http_.requests()) {
      const std::string action = request.header("SOAPAction");
      if (action.find("#AddPortMapping") != std::string::npos) {
        seen.push_back("Add " + soap_element(request.body, "NewExternalPort") + " " +
                       soap_element(request.body, "NewInternalClient"));
      } else if (action.find("#DeletePortMapping") != std::string::npos) {
        seen.push_back("Delete " + soap_element(request.body, "NewExternalPort"));
      }
    }
    return seen;
  }
  // Polls every 50 ms and counts once more after the loop, so an action that arrives right at the
  // limit still counts. More actions than `count` also give true, so a test that needs an exact
  // sequence compares actions() afterwards.
  bool wait_for_actions(std::size_t count, std::chrono::seconds limit = 60s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (actions().size() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    return actions().size() >= count;
  }

private:
  // A GET on whatever path yields the description. Other requests are told apart by their
  // SOAPAction header alone, so the control URL they were sent to plays no part.
  ScriptedAnswer answer(const ReceivedRequest& request) {
    if (request.method == "GET") {
      return {200, "<root><device><serviceList><service><serviceType>urn:schemas-upnp-org:"
                   "service:WANIPConnection:1</serviceType><controlURL>/ctl/IPConn</controlURL>"
                   "</service></serviceList></device></root>"};
    }
    const std::string action = request.header("SOAPAction");
    if (action.find("#AddPortMapping") != std::string::npos) {
      const std::lock_guard lock(mutex_);
      for (const std::string& port : conflicted_) {
        if (soap_element(request.body, "NewExternalPort") == port) {
          // Error 718 inside an HTTP 500 is how a UPnP router reports a conflicting mapping; the
          // tests expect the server to call it refused_conflict.
          return {500, "<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>718"
                       "</errorCode></UPnPError></detail></s:Fault></s:Body></s:Envelope>"};
        }
      }
    }
    if (action.find("#GetExternalIPAddress") != std::string::npos) {
      const std::lock_guard lock(mutex_);
      return {200, "<u:GetExternalIPAddressResponse><NewExternalIPAddress>" + external_address_ +
                       "</NewExternalIPAddress></u:GetExternalIPAddressResponse>"};
    }
    // The remaining actions succeed, including an Add without a conflict and a Delete of a port
    // that was never forwarded.
    return {200, "<s:Envelope/>"};
  }

  // Guards conflicted_ and external_address_, which tests change through the setters and answer()
  // reads while serving a request.
  mutable std::mutex mutex_;
  std::vector<std::string> conflicted_;
  std::string external_address_{kDdnsPublicAddress};
  FakeSkerrowProvider http_;
  LoopbackSsdpResponder ssdp_;
};

// The ports whose check the provider answers otherwise than "open": a reply it cannot
// read, a timeout, a closed port and its own limit.
constexpr std::string_view kUnreadablePort = "1001";
constexpr std::string_view kTimeoutPort = "1002";
constexpr std::string_view kClosedPort = "1003";
constexpr std::string_view kProviderLimitPort = "1004";

// Takes the port as the digits found in the request body. The two early returns cover replies that
// carry no result; the rest share one JSON shape.
ScriptedAnswer port_check_answer(const std::string& port) {
  if (port == kUnreadablePort) {
    // The status is 200 on purpose: the failure shows only when the body is parsed, which the
    // server logs as "status=200 body=unreadable".
    return {200, "<html>not a port check</html>"};
  }
  if (port == kProviderLimitPort) {
    return {429, R"({"error":"rate_limited"})"};
  }
  // A port not named above is "open", which covers the listener's own port and the 2001 to 2007
  // range used below.
  const std::string_view result = port == kTimeoutPort  ? "timeout"
                                  : port == kClosedPort ? "closed"
                                                        : "open";
  return {200, R"({"port":)" + port + R"(,"result":")" + std::string(result) + R"(","ip":")" +
                   std::string(kDdnsPublicAddress) + "\"}"};
}

// The provider, answering by path.
ScriptedAnswer provider_answer(const ReceivedRequest& request) {
  const std::string& target = request.target;
  if (target == "/api/ip") {
    return {200, std::string(kDdnsPublicAddress)};
  }
  if (target == "/api/port-check") {
    // Takes the text between "port": and the next '}', so the port has to be the last member of
    // the request: {"port":1001} gives "1001".
    return port_check_answer(between(request.body, "\"port\":", '}'));
  }
  // Matched by prefix because the host name and address follow in the query string; the other
  // paths are compared whole.
  if (target.starts_with("/nic/update")) {
    return {200, "good " + std::string(kDdnsPublicAddress)};
  }
  // Must come before the plain path test below, which would otherwise answer a POST with the host
  // list. The name returned is fixed, whatever host was asked for.
  if (target == "/api/v1/hosts" && request.method == "POST") {
    return {201, R"({"fqdn":"home.example.net"})"};
  }
  if (target == "/api/v1/hosts") {
    return {200, R"({"hosts":[{"fqdn":"home.example.net","hostname":"home","ipv4":"93.184.216.34",)"
                 R"("status":"active"}],"limit":5})"};
  }
  return {404, R"({"error":"not_found"})"};
}

// The provider and the router are fixture members, so they exist before start_with() needs their
// ports and outlive TearDown, when the server may still send requests to them.
class DynamicDnsAdminEndToEnd : public OpenNapServerTest {
protected:
  // Points the server at the two fakes through environment variables, which must be set before
  // start_server() and are cleared right after it, so that they do not linger in the test process.
  void start_with(bool upnp) {
    const std::string origin = provider_.origin();
    ::setenv("KESTRUM_SKERROW_ORIGIN", origin.c_str(), 1);
    ::setenv("KESTRUM_SKERROW_IPV6_ORIGIN", origin.c_str(), 1);
    // A unicast loopback address takes the place of the SSDP multicast group, so no real router on
    // the network is searched for.
    const std::string ssdp = "127.0.0.1:" + std::to_string(router_.ssdp_port());
    ::setenv("KESTRUM_UPNP_SSDP_TARGET", ssdp.c_str(), 1);
    start_server(upnp ? "ddns-admin-upnp" : "ddns-admin", [upnp](unsigned short port) {
      std::string sql = open_nap_settings_sql(port, "Welcome");
      if (upnp) {
        // json('true') makes SQLite store a JSON boolean; a plain 'true' would be a text value.
        sql += runtime_settings_sql({{"upnpEnabled", "json('true')"}});
      }
      return sql;
    });
    ::unsetenv("KESTRUM_SKERROW_ORIGIN");
    ::unsetenv("KESTRUM_SKERROW_IPV6_ORIGIN");
    ::unsetenv("KESTRUM_UPNP_SSDP_TARGET");
    // The admin port is read from what the server has written to its error output; 0 means it was
    // not found there.
    admin_port_ = listening_port(server_->err_so_far());
    ASSERT_NE(admin_port_, 0) << server_->err_so_far();
  }

  // `ports` goes into the JSON array as written: "1001,1002" sends {"ports":[1001,1002]}. The
  // whole response comes back, status line included, so callers use http_body() to compare the
  // body.
  std::string verify(const std::string& ports) {
    return admin_call(admin_port_, "POST", "/api/v1/admin/port-verification", "",
                      R"({"ports":[)" + ports + "]}");
  }
  // Counts the checks that reached the provider. This separates a port it answered for from one
  // the server settled by itself.
  [[nodiscard]] std::size_t port_checks() const {
    std::size_t count = 0;
    for (const ReceivedRequest& request : provider_.requests()) {
      count += request.target == "/api/port-check" ? 1 : 0;
    }
    return count;
  }

  // `tail` is the path below /api/v1/admin/skerrow, with its leading slash. The result is the full
  // response, so tests can look at the status line first.
  std::string skerrow(const std::string& method, const std::string& tail,
                      const std::string& body = {}) {
    return admin_call(admin_port_, method, "/api/v1/admin/skerrow" + tail, "", body);
  }

  FakeSkerrowProvider provider_{provider_answer};
  ScriptedRouter router_;
  unsigned short admin_port_ = 0;
};

TEST_F(DynamicDnsAdminEndToEnd, AnAccountItsHostAnUpdateAndTheUnlink) {
  start_with(false);
  const std::string linked = skerrow("PUT", "/account", R"({"email":"me@example.org","password":"secret pw"})");
  ASSERT_TRUE(linked.starts_with("HTTP/1.1 200 ")) << linked;
  // The limit of 5 appears only in the provider's host list, so finding it here shows that linking
  // also fetched that list.
  EXPECT_NE(http_body(linked).find(R"("limit":5)"), std::string::npos) << linked;

  const std::string created = skerrow("POST", "/hosts", R"({"hostname":" Home ","domain":"example.net"})");
  ASSERT_TRUE(created.starts_with("HTTP/1.1 200 ")) << created;
  // The fake names the host home.example.net whatever it is sent, so this checks that the name in
  // the provider's reply becomes the primary host.
  EXPECT_NE(created.find(R"("primary":"home.example.net")"), std::string::npos) << created;
  EXPECT_NE(created.find(R"("serverNameSaved":true)"), std::string::npos) << created;

  const std::string updated = skerrow("POST", "/update", "{}");
  ASSERT_TRUE(updated.starts_with("HTTP/1.1 200 ")) << updated;
  EXPECT_NE(updated.find(R"("lastSuccess":{"ip":"93.184.216.34")"), std::string::npos) << updated;
  bool sent_update = false;
  // The fake answers "good" to every update path, so the reply alone would not show which host and
  // address were sent. The recorded request target does.
  for (const ReceivedRequest& request : provider_.requests()) {
    sent_update = sent_update ||
                  request.target == "/nic/update?hostname=home.example.net&myip=93.184.216.34";
  }
  EXPECT_TRUE(sent_update);

  // The provider's entry has neither an ipv6 nor an updatedAt member; the server's answer states
  // both as null.
  const std::string hosts = skerrow("GET", "/hosts");
  EXPECT_NE(http_body(hosts).find(R"({"hosts":[{"fqdn":"home.example.net","hostname":"home",)"
                                  R"("ipv4":"93.184.216.34","ipv6":null,"status":"active",)"
                                  R"("updatedAt":null}],"limit":5})"),
            std::string::npos)
      << hosts;

  const std::string unlinked = skerrow("DELETE", "/account");
  ASSERT_TRUE(unlinked.starts_with("HTTP/1.1 200 ")) << unlinked;
  EXPECT_TRUE(http_body(unlinked).starts_with(R"({"aaaaMayRemain":false,"account":null,)")) << unlinked;
  EXPECT_EQ(server_->err_so_far().find("secret pw"), std::string::npos);

  // The server took the primary host's name.
  server_->signal(SIGINT);
  // The database is read only after the process has ended, so the query sees what the server left
  // behind rather than a state it may still change.
  const auto result = server_->wait();
  server_.reset();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(sqlite_query(root_ / "main.sqlite",
                         "SELECT json_extract(json_value, '$.serverFqdn') FROM app_settings "
                         "WHERE section = 'open_nap_runtime'"),
            "home.example.net");
}

TEST_F(DynamicDnsAdminEndToEnd, TheRouterForwardsTheListenerPortsUntilTheServerStops) {
  start_with(true);
  const std::string first = std::to_string(port_);
  // The first forward is requested in the background after the start, so the test waits for it
  // before reading the list.
  ASSERT_TRUE(router_.wait_for_actions(1)) << server_->err_so_far();
  EXPECT_EQ(router_.actions()[0], "Add " + first + " 127.0.0.1");

  // New listener ports: the old forward goes before the new ones are asked for; the
  // router refuses one of them.
  const unsigned short second = free_loopback_port();
  const unsigned short third = free_loopback_port();
  // Must precede the settings change: once the new ports are saved the server may ask for them at
  // once, and the router would grant this one.
  router_.conflict_on(third);
  const std::string page = admin_call(admin_port_, "GET", "/api/v1/admin/settings/listener", "");
  // Moves past the key to the first digit; the number ends at the first character that is not a
  // digit. From "revision":7, the result is "7", which the PUT sends back in If-Match.
  const std::size_t at = page.find(R"("revision":)") + std::string_view(R"("revision":)").size();
  const std::string revision = page.substr(at, page.find_first_not_of("0123456789", at) - at);
  const std::string moved = admin_call(
      admin_port_, "PUT", "/api/v1/admin/settings/listener", "If-Match: \"" + revision + "\"\r\n",
      R"({"endpoints":[{"address":"127.0.0.1","port":)" + std::to_string(second) +
          R"(},{"address":"127.0.0.1","port":)" + std::to_string(third) +
          R"(}],"maxSessions":8,"loginTimeoutSeconds":60,"maxConnectionsPerIp":0,)"
          R"("maxNewLoginsPerMinute":0,"reconnectCooldownEnabled":false})");
  ASSERT_TRUE(moved.starts_with("HTTP/1.1 200 ")) << moved << server_->err_so_far();
  // Four actions in total: the Add from the start, its Delete, and one Add for each new port, the
  // refused one included.
  ASSERT_TRUE(router_.wait_for_actions(4)) << server_->err_so_far();
  const std::vector<std::string> after_move{"Add " + first + " 127.0.0.1", "Delete " + first,
                                            "Add " + std::to_string(second) + " 127.0.0.1",
                                            "Add " + std::to_string(third) + " 127.0.0.1"};
  EXPECT_EQ(router_.actions(), after_move);
  ASSERT_TRUE(wait_for_err(*server_, "KESTRUM_UPNP_DEGRADED port=" + std::to_string(third) +
                                         " result=refused_conflict\n",
                           30s))
      << server_->err_so_far();
  // The provider's address lookup answers here, so the router's address stays a
  // candidate and is not reported.
  EXPECT_EQ(server_->err_so_far().find("source=upnp"), std::string::npos);

  // SIGTERM: every forward removed, then a clean end.
  server_->signal(SIGTERM);
  const auto result = server_->wait();
  server_.reset();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> ended = after_move;
  ended.push_back("Delete " + std::to_string(second));
  // The refused port gets a Delete as well, so the full list has six entries.
  ended.push_back("Delete " + std::to_string(third));
  EXPECT_EQ(router_.actions(), ended);
}

TEST_F(DynamicDnsAdminEndToEnd, PortChecksAndTheServerNameFollowTheLink) {
  start_with(false);
  const std::string port = std::to_string(port_);
  // The port verification: repeats and 0 skipped, the provider asked once per port.
  const std::string verified = admin_call(admin_port_, "POST", "/api/v1/admin/port-verification", "",
                                          R"({"ports":[)" + port + "," + port + ",0]}");
  ASSERT_TRUE(verified.starts_with("HTTP/1.1 200 ")) << verified;
  // "reachable" is the server's word for the provider's "open". The service is given under its
  // public name although the requests went to the loopback fake.
  EXPECT_EQ(http_body(verified), R"({"service":"https://api.skerrow.net","results":[{"port":)" + port +
                                     R"(,"result":"reachable"}]})");
  // Without ports: the listener's port.
  const std::string listed = admin_call(admin_port_, "POST", "/api/v1/admin/port-verification", "", "{}");
  EXPECT_NE(http_body(listed).find(R"("results":[{"port":)" + port + R"(,"result":"reachable"}])"),
            std::string::npos)
      << listed;
  // The UPnP run while the switch is off: refused, the router never asked.
  const std::string refused = admin_call(admin_port_, "POST", "/api/v1/admin/settings/upnp/run");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 409 ")) << refused;
  EXPECT_EQ(http_body(refused), R"({"error":"upnp_disabled"})");
  EXPECT_TRUE(router_.actions().empty());
  // Another origin is refused before any check.
  const std::size_t checks = provider_.requests().size();
  // Written out by hand because the request needs its own Origin header. The Content-Length of 2
  // is the length of the body "{}" and must change with it.
  const std::string foreign = http_exchange(
      admin_port_, "POST /api/v1/admin/port-verification HTTP/1.1\r\nHost: 127.0.0.1:" +
                       std::to_string(admin_port_) +
                       "\r\nOrigin: http://evil.example\r\nConnection: close\r\nContent-Type: "
                       "application/json\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_FALSE(foreign.starts_with("HTTP/1.1 200 ")) << foreign;
  EXPECT_EQ(provider_.requests().size(), checks);

  // The server name follows the registration's hosts.
  ASSERT_TRUE(skerrow("PUT", "/account", R"({"email":"me@example.org","password":"secret pw"})")
                  .starts_with("HTTP/1.1 200 "));
  ASSERT_TRUE(skerrow("POST", "/hosts", R"({"hostname":"home","domain":"example.net"})")
                  .starts_with("HTTP/1.1 200 "));
  // Fetches the revision anew for each PUT, since a successful save can change it and an old one
  // would no longer match.
  const auto put_name = [this](const std::string& name) {
    const std::string page = admin_call(admin_port_, "GET", "/api/v1/admin/settings/server-name");
    const std::string revision = between(page, R"("revision":)", ',');
    return admin_call(admin_port_, "PUT", "/api/v1/admin/settings/server-name",
                      "If-Match: \"" + revision + "\"\r\n",
                      R"({"serverName":")" + name + R"(","displayName":" my  hub "})");
  };
  const std::string conflict = put_name("other.example.net");
  EXPECT_TRUE(conflict.starts_with("HTTP/1.1 409 ")) << conflict;
  EXPECT_EQ(http_body(conflict), R"({"error":"server_name_linked_to_skerrow","fqdn":"home.example.net",)"
                                 R"("hosts":["home.example.net"]})");
  // The name is trimmed and compared with the linked host without regard to case, yet saved in the
  // case it was typed.
  const std::string renamed = put_name(" HOME.example.net ");
  ASSERT_TRUE(renamed.starts_with("HTTP/1.1 200 ")) << renamed;
  EXPECT_NE(http_body(renamed).find(R"("serverName":"HOME.example.net")"), std::string::npos) << renamed;
  // " my  hub " loses its outer spaces, and each of the two inner ones becomes an underscore.
  EXPECT_NE(http_body(renamed).find(R"("displayName":"my__hub")"), std::string::npos) << renamed;
  EXPECT_EQ(server_->err_so_far().find("secret pw"), std::string::npos);
}

TEST_F(DynamicDnsAdminEndToEnd, TheUpnpRunForwardsAndChecksTheListenerPort) {
  start_with(true);
  const std::string port = std::to_string(port_);
  // Waiting here keeps the supervisor's Add ahead of the run's own, so the last action checked
  // below belongs to the run.
  ASSERT_TRUE(router_.wait_for_actions(1)) << server_->err_so_far(); // the supervisor's pass
  const std::string run = admin_call(admin_port_, "POST", "/api/v1/admin/settings/upnp/run");
  ASSERT_TRUE(run.starts_with("HTTP/1.1 200 ")) << run << server_->err_so_far();
  EXPECT_EQ(http_body(run), R"({"results":[{"port":)" + port +
                                R"(,"mapping":"mapped","routerAddress":null,"reachability":"reachable"}]})");
  const std::vector<std::string> actions = router_.actions();
  // One Add from the supervisor and one from the run, which asks the router again although the
  // forward already exists.
  ASSERT_GE(actions.size(), 2u);
  EXPECT_EQ(actions.back(), "Add " + port + " 127.0.0.1");
}

TEST_F(DynamicDnsAdminEndToEnd, TheProviderAnswersAreToldPortByPortAndItsLimitHoldsForTheProcess) {
  start_with(false);
  const std::string checked = verify("1001,1002,1003,1004,1005");
  ASSERT_TRUE(checked.starts_with("HTTP/1.1 200 ")) << checked;
  EXPECT_EQ(http_body(checked),
            R"({"service":"https://api.skerrow.net","results":[{"port":1001,"result":"probe_failed"},)"
            R"({"port":1002,"result":"timeout"},{"port":1003,"result":"closed"},)"
            R"({"port":1004,"result":"rate_limited"},{"port":1005,"result":"not_checked"}]})");
  // The line is written before the answer, but read from the server's pipe by another
  // thread: on a busy machine the answer can be here first.
  EXPECT_TRUE(wait_for_err(*server_,
                           "KESTRUM_PORT_VERIFICATION_DEGRADED port=1001 status=200 body=unreadable\n",
                           std::chrono::seconds(20)))
      << server_->err_so_far();
  // Five ports but four requests: the 429 for 1004 ends the checking, so 1005 is never sent and is
  // told as not_checked.
  EXPECT_EQ(port_checks(), 4U);
  // The provider's limit holds for every later request: nothing more is asked.
  EXPECT_EQ(http_body(verify("1003,1005")),
            R"({"service":"https://api.skerrow.net","results":[{"port":1003,"result":"rate_limited"},)"
            R"({"port":1005,"result":"not_checked"}]})");
  // Port 1003 would be "closed" if asked again; "rate_limited" together with an unchanged count
  // shows the answer came from the server's memory of the limit.
  EXPECT_EQ(port_checks(), 4U);
}

TEST_F(DynamicDnsAdminEndToEnd, TheTenChecksOfTenMinutesAreSharedByTheRequestsAndBothRoutes) {
  start_with(true);
  const std::string port = std::to_string(port_);
  const std::string five = verify("2001,2002,2003,2004,2005");
  // Five is the most one request may check, so this one is checked in full and uses half of the
  // ten.
  EXPECT_EQ(five.find("not_checked"), std::string::npos) << five;
  // Seven ports: five checked, the sixth and seventh not.
  EXPECT_EQ(http_body(verify("2001,2002,2003,2004,2005,2006,2007")),
            R"({"service":"https://api.skerrow.net","results":[{"port":2001,"result":"reachable"},)"
            R"({"port":2002,"result":"reachable"},{"port":2003,"result":"reachable"},)"
            R"({"port":2004,"result":"reachable"},{"port":2005,"result":"reachable"},)"
            R"({"port":2006,"result":"not_checked"},{"port":2007,"result":"not_checked"}]})");
  // Five from each request make ten. The supervisor's forwarding pass adds none, although UPnP is
  // on in this test.
  EXPECT_EQ(port_checks(), 10U);
  // The eleventh check, from either route, is not made.
  EXPECT_EQ(http_body(verify("2001,2002")),
            R"({"service":"https://api.skerrow.net","results":[{"port":2001,"result":"rate_limited"},)"
            R"({"port":2002,"result":"not_checked"}]})");
  // The shared limit covers the reachability check alone: the run still maps the port and reports
  // rate_limited beside it.
  const std::string run = admin_call(admin_port_, "POST", "/api/v1/admin/settings/upnp/run");
  EXPECT_EQ(http_body(run), R"({"results":[{"port":)" + port +
                                R"(,"mapping":"mapped","routerAddress":null,"reachability":"rate_limited"}]})")
      << run;
  EXPECT_EQ(port_checks(), 10U);
}

TEST_F(DynamicDnsAdminEndToEnd, TheUpnpRunTellsASecondRouterAndARefusal) {
  // Set before the start so that the first lookup already sees it. It differs from the address the
  // provider reports, which is what turns "mapped" into "mapped_behind_nat".
  router_.external_address("10.0.0.1");
  start_with(true);
  const std::string port = std::to_string(port_);
  ASSERT_TRUE(router_.wait_for_actions(1)) << server_->err_so_far(); // the supervisor's pass
  const auto run = [this] {
    return http_body(admin_call(admin_port_, "POST", "/api/v1/admin/settings/upnp/run"));
  };
  EXPECT_EQ(run(), R"({"results":[{"port":)" + port +
                       R"(,"mapping":"mapped_behind_nat","routerAddress":"10.0.0.1",)"
                       R"("reachability":"reachable"}]})");
  // The port is already forwarded, but the next run asks for it again and now meets the conflict.
  // Reachability is still checked after the refusal, and the fake provider says "open" regardless
  // of the router.
  router_.conflict_on(port_);
  EXPECT_EQ(run(), R"({"results":[{"port":)" + port +
                       R"(,"mapping":"refused_conflict","routerAddress":null,"reachability":"reachable"}]})");
}

} // namespace
} // namespace kestrum::e2e
