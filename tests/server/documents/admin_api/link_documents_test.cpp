#include "documents/admin_api/link_documents.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "server/documents/admin_api/request_outcome.hpp"

namespace kestrum::admin_api {
namespace {

class LinkDocumentBodies : public ::testing::TestWithParam<DocumentBodyCase> {};

TEST_P(LinkDocumentBodies, ReadOrRefused) {
  EXPECT_EQ(GetParam().read(GetParam().body), GetParam().expected);
}

constexpr std::string_view kUnprocessable =
    "422 Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view kMalformed = "400 Failed to parse the request body as JSON: ";

std::string link_refused(std::string_view prefix, std::string_view text) {
  return std::string(prefix) + std::string(text);
}

using Create = CreateLinkedServerRequest;
using Update = UpdateLinkedServerRequest;

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkDocumentBodies,
    ::testing::Values(
        document_row<Create>("CreateWithTheFourRequiredKeys",
                         R"({"hostname":"hub.example","port":8888,"enabled":true,"password":"pw"})",
                         R"(ok {"hostname":"hub.example","port":8888,"enabled":true,)"
                         R"("authentication":"resolve","lanOverrideIp":null,)"
                         R"("compressionMode":"auto","autoReconnect":true,"reconnectSeconds":60,)"
                         R"("redirectTarget":true,"comment":"","tlsFingerprint":null})"),
        document_row<Create>("CreateWithoutPassword", R"({"hostname":"h","port":1,"enabled":true})",
                         link_refused(kUnprocessable,
                                      "missing field `password` at line 1 column 40")),
        document_row<Create>("CreateReconnectNegative",
                         R"({"hostname":"h","port":1,"enabled":true,"password":"p",)"
                         R"("reconnectSeconds":-1})",
                         link_refused(kUnprocessable,
                                      "reconnectSeconds: invalid value: integer `-1`, expected u64 "
                                      "at line 1 column 76")),
        document_row<Create>("CreateAuthenticationInOtherCase",
                         R"({"hostname":"h","port":1,"enabled":true,"password":"p",)"
                         R"("authentication":"Password"})",
                         link_refused(kUnprocessable,
                                      "authentication: unknown variant `Password`, expected "
                                      "`resolve` or `password` at line 1 column 82")),
        document_row<Update>("UpdateWithTheThreeRequiredKeys",
                         R"({"hostname":"h","port":1,"enabled":false})",
                         R"(ok {"hostname":"h","port":1,"enabled":false,"authentication":null,)"
                         R"("lanOverrideIp":null,"compressionMode":"auto","autoReconnect":true,)"
                         R"("reconnectSeconds":60,"redirectTarget":null,"comment":"",)"
                         R"("tlsFingerprint":null})"),
        document_row<Update>("UpdateAuthenticationNullIsNone",
                         R"({"hostname":"h","port":1,"enabled":true,"authentication":null,)"
                         R"("redirectTarget":false,"password":null})",
                         R"(ok {"hostname":"h","port":1,"enabled":true,"authentication":null,)"
                         R"("lanOverrideIp":null,"compressionMode":"auto","autoReconnect":true,)"
                         R"("reconnectSeconds":60,"redirectTarget":false,"comment":"",)"
                         R"("tlsFingerprint":null})"),
        document_row<Update>("UpdateCompressionNull",
                         R"({"hostname":"h","port":1,"enabled":true,"compressionMode":null})",
                         link_refused(kMalformed,
                                      "compressionMode: expected value at line 1 column 59")),
        document_row<Update>("UpdateCompressionInOtherCase",
                         R"({"hostname":"h","port":1,"enabled":true,"compressionMode":"Auto"})",
                         link_refused(kUnprocessable,
                                      "compressionMode: unknown variant `Auto`, expected one of "
                                      "`none`, `max`, `auto` at line 1 column 64")),
        document_row<Update>("UpdateWithoutHostnameAndEnabled", R"({"port":1})",
                         link_refused(kUnprocessable,
                                      "missing field `hostname` at line 1 column 10")),
        document_row<Update>("UpdateWithAGuildPeerKey",
                         R"({"hostname":"h","port":1,"enabled":true,"connectHost":"x"})",
                         link_refused(kUnprocessable,
                                      "connectHost: unknown field `connectHost`, expected one of "
                                      "`hostname`, `port`, `enabled`, `password`, "
                                      "`remotePassword`, `authentication`, `lanOverrideIp`, "
                                      "`compressionMode`, `autoReconnect`, `reconnectSeconds`, "
                                      "`redirectTarget`, `comment`, `tlsFingerprint` at line 1 "
                                      "column 53")),
        // The sequence form: the optional keys without a default hold their places.
        document_row<Update>("UpdateArrayOfSix", R"(["h",1,true,null,null,null])",
                         link_refused(kUnprocessable,
                                      "invalid length 6, expected struct UpdateLinkedServerRequest "
                                      "with 13 elements at line 1 column 27")),
        document_row<Update>("UpdateArrayOfSeven", R"(["h",1,true,null,null,null,null])",
                         link_refused(kUnprocessable,
                                      "invalid length 10, expected struct "
                                      "UpdateLinkedServerRequest with 13 elements at line 1 "
                                      "column 32")),
        document_row<Update>("UpdateArrayOfTen", R"(["h",1,true,null,null,null,null,"max",false,5])",
                         link_refused(kUnprocessable,
                                      "invalid length 10, expected struct "
                                      "UpdateLinkedServerRequest with 13 elements at line 1 "
                                      "column 46")),
        document_row<Update>(
            "UpdateArrayOfEleven", R"(["h",1,true,null,null,"password",null,"max",false,5,true])",
            R"(ok {"hostname":"h","port":1,"enabled":true,"authentication":"password",)"
            R"("lanOverrideIp":null,"compressionMode":"max","autoReconnect":false,)"
            R"("reconnectSeconds":5,"redirectTarget":true,"comment":"",)"
            R"("tlsFingerprint":null})"),
        document_row<Update>("UpdateArrayOfTwelve",
                         R"(["h",1,true,null,null,null,"10.0.0.2","none",true,0,false,"c"])",
                         R"(ok {"hostname":"h","port":1,"enabled":true,"authentication":null,)"
                         R"("lanOverrideIp":"10.0.0.2","compressionMode":"none",)"
                         R"("autoReconnect":true,"reconnectSeconds":0,"redirectTarget":false,)"
                         R"("comment":"c","tlsFingerprint":null})"),
        document_row<DeleteLinkedServerRequest>(
            "DeleteWithACreateKey", R"({"hostname":"h","port":1,"comment":""})",
            link_refused(kUnprocessable, "comment: unknown field `comment`, expected `hostname` or "
                                         "`port` at line 1 column 34")),
        document_row<ConnectLinkedServerRequest>("Connect", R"({"port":65535,"hostname":"h"})",
                                             R"(ok {"hostname":"h","port":65535})"),
        document_row<RedirectSettingsDocument>(
            "RedirectPortsKeepOrderAndRepeats",
            R"({"redirectEnabled":true,"redirectPorts":[9,8,9]})",
            R"(ok {"redirectEnabled":true,"redirectPorts":[9,8,9]})"),
        document_row<RedirectSettingsDocument>(
            "RedirectPortOutOfRange", R"({"redirectEnabled":true,"redirectPorts":[1,65536]})",
            link_refused(kUnprocessable, "redirectPorts[1]: invalid value: integer `65536`, "
                                         "expected u16 at line 1 column 48")),
        document_row<GuildPeerRequest>(
            "GuildPeerWithoutAutoReconnect", R"({"hostname":"g","port":1,"enabled":true})",
            link_refused(kUnprocessable, "missing field `autoReconnect` at line 1 column 40")),
        document_row<GuildPeerRequest>(
            "GuildPeerWithTheRequiredKeys",
            R"({"hostname":"g","port":1,"enabled":true,"autoReconnect":false})",
            R"(ok {"hostname":"g","port":1,"connectHost":null,"enabled":true,)"
            R"("autoReconnect":false,"comment":""})"),
        document_row<HostnameRequest>(
            "HostnameWithAPort", R"({"hostname":"g","port":1})",
            link_refused(kUnprocessable,
                         "port: unknown field `port`, expected `hostname` at line 1 column 22"))),
    [](const ::testing::TestParamInfo<DocumentBodyCase>& row_info) { return row_info.param.name; });

// Passwords and keys are read like any text but are never written or printed.
TEST(LinkDocuments, SecretsAreReadButNeverShown) {
  RequestBody request;
  request.content_type = "application/json";
  request.bytes = R"({"hostname":"h","port":1,"enabled":true,"password":"pw-one",)"
                  R"("remotePassword":"pw-two"})";
  auto create = read_request_body<CreateLinkedServerRequest>(request);
  ASSERT_TRUE(create);
  EXPECT_EQ(create->password.reveal(), "pw-one");
  ASSERT_TRUE(create->remote_password);
  EXPECT_EQ(create->remote_password->reveal(), "pw-two");
  const std::string printed = ::testing::PrintToString(*create);
  EXPECT_EQ(printed.find("pw-"), std::string::npos) << printed;

  request.bytes = R"({"hostname":"g","port":1,"enabled":true,"key":"00112233",)"
                  R"("autoReconnect":true})";
  auto peer = read_request_body<GuildPeerRequest>(request);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->key);
  EXPECT_EQ(peer->key->reveal(), "00112233");
  EXPECT_EQ(::testing::PrintToString(*peer).find("0011"), std::string::npos);
  EXPECT_EQ(json_to_text(*peer).find("0011"), std::string::npos);
}

TEST(LinkDocuments, ChangeAnswers) {
  EXPECT_EQ(json_to_text(LinkedServerChangeResponse{"hub.example", 8888, true, true, false}),
            R"({"hostname":"hub.example","port":8888,"enabled":true,"hasPassword":true,)"
            R"("restartRequired":false})");
  // After a delete.
  EXPECT_EQ(
      json_to_text(LinkedServerChangeResponse{"hub.example", 8888, std::nullopt, false, true}),
      R"({"hostname":"hub.example","port":8888,"enabled":null,"hasPassword":false,)"
      R"("restartRequired":true})");
}

TEST(LinkDocuments, GuildPeerRowsInByteOrder) {
  GuildPeerEntryDocument entry;
  entry.hostname = "peer.example";
  entry.port = 7777;
  entry.enabled = true;
  entry.remote_abbreviation = "PE";
  const std::string expected =
      R"({"autoReconnect":false,"comment":"","connectHost":null,"enabled":true,)"
      R"("hasKey":false,"hostname":"peer.example","port":7777,"remoteAbbreviation":"PE",)"
      R"("status":null})";
  EXPECT_EQ(json_to_text(entry), expected);
  // The row as the list route assembles it, a generic object: the same text.
  EXPECT_EQ(json_to_value(entry).to_json_text(), expected);

  GuildPeerStatus connected;
  connected.state = GuildPeerState::Connected;
  connected.direction = LinkDirection::Inbound;
  connected.connected_since = 1'700'000'000;
  connected.connected_seconds = 42;
  connected.capabilities = {GuildCapability::Chat, GuildCapability::Xfer};
  connected.users = 3;
  connected.files = 18446744073709551615u;
  connected.last_close = GuildPeerLastClose{1'699'999'000, "remote", "closed by peer", 2};
  entry.has_key = true;
  entry.connect_host = "10.0.0.9";
  entry.status = connected;
  EXPECT_EQ(json_to_value(entry).to_json_text(),
            R"({"autoReconnect":false,"comment":"","connectHost":"10.0.0.9","enabled":true,)"
            R"("hasKey":true,"hostname":"peer.example","port":7777,"remoteAbbreviation":"PE",)"
            R"("status":{"capabilities":["chat","xfer"],"connectedSeconds":42,)"
            R"("connectedSince":1700000000,"direction":"inbound",)"
            R"("files":18446744073709551615,"lastClose":{"at":1699999000,"by":"remote",)"
            R"("description":"closed by peer","reason":2},"lastError":null,"nextRetryAt":null,)"
            R"("state":"connected","users":3}})");

  EXPECT_EQ(json_to_text(GuildPeerStatus{}),
            R"({"capabilities":[],"connectedSeconds":null,"connectedSince":null,)"
            R"("direction":null,"files":null,"lastClose":null,"lastError":null,)"
            R"("nextRetryAt":null,"state":"idle","users":0})");
}

} // namespace
} // namespace kestrum::admin_api
