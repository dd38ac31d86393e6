#include "admin/admin_accept.hpp"

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

namespace kestrum {
namespace {

constexpr std::int64_t kAcceptTestNow = 1'800'000'000;

TEST(AdminAccept, ExposurePeerAndCertificateDecide) {
  using enum AdminAcceptDecision;
  // The HTTPS records, in the columns' order.
  AdminHttpsRecord refused;
  refused.enabled = true;
  refused.remote_access_refused = true;
  AdminHttpsRecord off;
  AdminHttpsRecord none;
  none.enabled = true;
  AdminHttpsRecord expired = none;
  expired.installed = AdminInstalledCertificate{
      {{"a.example", kAcceptTestNow - 1, ""}, {"b.example", kAcceptTestNow, ""}},
      "a.example",
      std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server)};
  AdminHttpsRecord valid = expired;
  valid.installed->entries.push_back({"c.example", kAcceptTestNow + 1, ""});
  const std::vector<const AdminHttpsRecord*> records{&refused, &off, &none, &expired, &valid};

  struct Row {
    AdminExposure exposure;
    std::string peer;
    std::vector<AdminAcceptDecision> decisions; // per record
  };
  const std::vector<Row> rows{
      {AdminExposure::Loopback, "192.0.2.10", {Plain, Plain, Plain, Plain, Plain}},
      {AdminExposure::Lan, "192.0.2.10", {Plain, Plain, Plain, Plain, Plain}},
      {AdminExposure::External, "192.0.2.10", {Close, Close, Close, Close, Handshake}},
      {AdminExposure::External, "::ffff:192.0.2.10", {Close, Close, Close, Close, Handshake}},
      {AdminExposure::External, "127.0.0.5", {Plain, Plain, Plain, Plain, Plain}},
      {AdminExposure::External, "::1", {Plain, Plain, Plain, Plain, Plain}},
      {AdminExposure::External, "::ffff:127.0.0.1", {Plain, Plain, Plain, Plain, Plain}},
  };
  for (const Row& row : rows) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      SCOPED_TRACE(row.peer + " exposure " + std::to_string(static_cast<int>(row.exposure)) +
                   " record " + std::to_string(i));
      EXPECT_EQ(decide_admin_accept(row.exposure, boost::asio::ip::make_address(row.peer),
                                    *records[i], kAcceptTestNow),
                row.decisions[i]);
    }
  }
}

} // namespace
} // namespace kestrum
