/*
 * Checks the JSON texts behind two status routes and what the router answers when it has no
 * service to ask. The first two tests call the document builders directly, with hand-made listener
 * entries and failure stages, and compare the whole text, so member order and null values count
 * too. The last one sends requests through the router in a test coroutine.
 */
#include "admin/serve_status_routes.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "json/json_codec.hpp"
#include "server/admin/socket_address.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

// A null status stands for a listener that never came up: it gets the bind failure text and no
// status cell. A given status gets a cell of its own, so two listeners never share one.
ServedListener status_test_listener(const char* address, std::optional<ListenerStatus> status) {
  ServedListener listener;
  listener.endpoint = testing::address(address);
  if (status) {
    listener.status = std::make_shared<ListenerStatusCell>(*status);
  } else {
    listener.bind_failure = std::string(kListenerBindFailed);
  }
  return listener;
}

ListenerEndpoint configured_endpoint(const char* address, std::uint16_t port) {
  // The parse result is dereferenced unchecked, so the address must be a literal that parses, bare
  // and without a port: "::1" here, where the served entry is written "[::1]:7777".
  return ListenerEndpoint{*parse_ip_address(address), port};
}

TEST(ServeStatusRoutes, TheListenerDocumentListsTheConfiguredEndpointsInTheirOrder) {
  using enum ListenerStatus;
  struct Case {
    const char* name;
    std::vector<ListenerEndpoint> configured;
    std::vector<ServedListener> served;
    std::string document;
  };
  std::vector<Case> cases;
  cases.push_back({"nothing configured", {}, {},
                   R"({"desiredRevision":7,"dataPlaneState":"online","endpoints":[]})"});
  cases.push_back(
      {"the IPv6 twin is served, not listed",
       {configured_endpoint("0.0.0.0", 8888)},
       {status_test_listener("0.0.0.0:8888", Listening), status_test_listener("[::]:8888", Listening)},
       R"({"desiredRevision":7,"dataPlaneState":"online","endpoints":[)"
       R"({"address":"0.0.0.0","port":8888,"state":"listening","errorId":null}]})"});
  // Both configured endpoints listen and show no error, yet the state is "degraded": the failed
  // [::]:8888 entry counts towards it although it is not listed.
  cases.push_back(
      {"a twin that fails degrades the data plane",
       {configured_endpoint("0.0.0.0", 8888), configured_endpoint("::1", 7777)},
       {status_test_listener("0.0.0.0:8888", Listening), status_test_listener("[::1]:7777", Listening),
        status_test_listener("[::]:8888", std::nullopt)},
       R"({"desiredRevision":7,"dataPlaneState":"degraded","endpoints":[)"
       R"({"address":"0.0.0.0","port":8888,"state":"listening","errorId":null},)"
       R"({"address":"::1","port":7777,"state":"listening","errorId":null}]})"});
  // An entry with status Error gives OPENNAP_ACCEPT_FAILED, one that never bound gives
  // OPENNAP_BIND_FAILED, and both show the state "error". With none of the three listening, the
  // data plane is "stopped".
  cases.push_back(
      {"the configured order, whatever order the entries are in",
       {configured_endpoint("10.0.0.3", 8888), configured_endpoint("10.0.0.1", 8888),
        configured_endpoint("10.0.0.2", 8888)},
       {status_test_listener("10.0.0.1:8888", Error), status_test_listener("10.0.0.2:8888", std::nullopt),
        status_test_listener("10.0.0.3:8888", Stopped)},
       R"({"desiredRevision":7,"dataPlaneState":"stopped","endpoints":[)"
       R"({"address":"10.0.0.3","port":8888,"state":"stopped","errorId":null},)"
       R"({"address":"10.0.0.1","port":8888,"state":"error","errorId":"OPENNAP_ACCEPT_FAILED"},)"
       R"({"address":"10.0.0.2","port":8888,"state":"error","errorId":"OPENNAP_BIND_FAILED"}]})"});
  // Port 9999 has no served entry. It neither appears as an error nor pulls the state down from
  // "online".
  cases.push_back(
      {"a configured endpoint without an entry is left out and counts for nothing",
       {configured_endpoint("0.0.0.0", 8888), configured_endpoint("0.0.0.0", 9999)},
       {status_test_listener("0.0.0.0:8888", Listening)},
       R"({"desiredRevision":7,"dataPlaneState":"online","endpoints":[)"
       R"({"address":"0.0.0.0","port":8888,"state":"listening","errorId":null}]})"});
  for (const Case& c : cases) {
    EXPECT_EQ(json_to_text(listener_status_document(7, c.configured, c.served)), c.document) << c.name;
  }
}

TEST(ServeStatusRoutes, TheReadinessDocumentNamesTheFailedStage) {
  using enum UnregisteredNoticeStage;
  // No stage means ready. The key is "error_id" here, while the listener document spells it
  // "errorId".
  const std::vector<std::pair<std::optional<UnregisteredNoticeStage>, std::string>> cases = {
      {std::nullopt, R"({"ready":true,"error_id":null})"},
      {Schema, R"({"ready":false,"error_id":"schema"})"},
      {LogRoot, R"({"ready":false,"error_id":"log_root"})"},
      {SessionRegistry, R"({"ready":false,"error_id":"session_registry"})"},
  };
  for (const auto& [stage, document] : cases) {
    EXPECT_EQ(json_to_text(audit_wallop_readiness_document(stage)), document);
  }
}

TEST(ServeStatusRoutes, WithoutTheServiceEachRouteNamesIt) {
  const AdminRouter router = serve_status_routes();
  for (const char* path :
       {"/api/v1/status/open-nap-listeners", "/api/v1/status/unregistered-audit-wallop"}) {
    boost::asio::io_context io;
    AdminRequest request;
    request.method = "GET";
    request.path = path;
    const AdminResponse answer =
        testing::run_coro(io, [&] { return router.handle(std::move(request)); });
    EXPECT_EQ(answer.status, 500u) << path;
    // The body has to name what is absent, so a 500 with some other cause does not pass.
    EXPECT_NE(answer.body.find("OpenNapService"), std::string::npos) << path;
  }
}

} // namespace
} // namespace kestrum
