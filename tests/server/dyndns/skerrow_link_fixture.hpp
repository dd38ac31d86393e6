#pragma once

// A SkerrowLink over a migrated test database, the offline transport unless a test
// hands a provider origin, and an io_context for its signals.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "dyndns/provider_transport.hpp"
#include "dyndns/skerrow_link.hpp"
#include "server/support/side_section_fixture.hpp"

namespace kestrum::testing {

class SkerrowLinkFixture {
public:
  explicit SkerrowLinkFixture(std::optional<std::string> provider_origin = std::nullopt)
      : link_(db_.database(),
              provider_origin ? std::shared_ptr<const SkerrowTransport>(
                                    std::make_shared<OnlineSkerrowTransport>())
                              : std::make_shared<OfflineSkerrowTransport>(),
              SkerrowOrigins{provider_origin.value_or(std::string(kSkerrowProviderOrigin)),
                             std::string(kSkerrowIpv6CheckOrigin)},
              io_.get_executor()) {}

  AccountDatabase& db() { return db_; }
  SkerrowLink& link() { return link_; }

  [[nodiscard]] std::optional<std::string> stored(std::string_view section) {
    auto row = stored_row(db_, section);
    return row ? std::optional<std::string>(row->json_value) : std::nullopt;
  }

private:
  AccountDatabase db_;
  boost::asio::io_context io_;
  SkerrowLink link_;
};

} // namespace kestrum::testing
