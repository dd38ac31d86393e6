#pragma once

// A SkerrowLink over a migrated test database, the offline transport unless a test
// hands a provider origin (or a transport of its own), and an io_context for its
// signals.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "dyndns/provider_transport.hpp"
#include "dyndns/skerrow_link.hpp"
#include "dyndns/skerrow_sealed_data.hpp"
#include "server/support/side_section_fixture.hpp"

namespace kestrum::testing {

// The online transport, except that the requests numbered in `unanswered` (from 0, in
// sending order) get no answer, as if the provider could not be reached, and that
// `before_send` (when given) runs with each request's number before it is sent, so a
// test can change the stored documents while an operation waits for the provider.
class GapTransport final : public SkerrowTransport {
public:
  explicit GapTransport(std::set<int> unanswered, std::function<void(int)> before_send = {})
      : unanswered_(std::move(unanswered)), before_send_(std::move(before_send)) {}
  std::optional<ProviderReply> send(const ProviderRequest& request) const override {
    const int number = sent_++;
    if (before_send_) {
      before_send_(number);
    }
    if (unanswered_.contains(number)) {
      return std::nullopt;
    }
    return online_.send(request);
  }

private:
  std::set<int> unanswered_;
  std::function<void(int)> before_send_;
  mutable std::atomic<int> sent_{0};
  OnlineSkerrowTransport online_;
};

class SkerrowLinkFixture {
  // A test names its own machine id file; none reads the host's.
  static SkerrowLinkServices without_host_machine_id(SkerrowLinkServices services) {
    if (services.machine_id_file == kMachineIdFile) {
      services.machine_id_file.clear();
    }
    return services;
  }

public:
  explicit SkerrowLinkFixture(std::optional<std::string> provider_origin = std::nullopt,
                              SkerrowLinkServices services = {},
                              std::shared_ptr<const SkerrowTransport> transport = nullptr,
                              std::optional<std::string> ipv6_check_origin = std::nullopt)
      : link_(db_.database(),
              transport        ? std::move(transport)
              : provider_origin ? std::shared_ptr<const SkerrowTransport>(
                                      std::make_shared<OnlineSkerrowTransport>())
                                : std::make_shared<OfflineSkerrowTransport>(),
              SkerrowOrigins{provider_origin.value_or(std::string(kSkerrowProviderOrigin)),
                             ipv6_check_origin.value_or(
                                 provider_origin.value_or(std::string(kSkerrowIpv6CheckOrigin)))},
              io_.get_executor(), without_host_machine_id(std::move(services))) {}

  AccountDatabase& db() { return db_; }
  SkerrowLink& link() { return link_; }
  boost::asio::io_context& io() { return io_; }

  [[nodiscard]] std::optional<std::string> stored(std::string_view section) {
    auto row = stored_row(db_, section);
    return row ? std::optional<std::string>(row->json_value) : std::nullopt;
  }

  // Stores the link document with an account of `email` whose password ("pw") is
  // properly sealed, followed by the members `extra` (",..." or empty).
  void store_linked(std::string_view extra = "", std::string_view email = "me@example.org") {
    const std::string sealed = seal_provider_text(db_.database(), "pw").value();
    store_section(db_, kSkerrowLinkSection,
                  fmt::format(R"({{"account":{{"email":"{}","password":"{}"}}{}}})", email,
                              sealed, extra));
  }

  [[nodiscard]] SkerrowLinkState state() { return SkerrowLink::load_state(db_.database()).value(); }
  [[nodiscard]] SkerrowIpv6State ipv6() { return link_.load_ipv6_state().value(); }

private:
  AccountDatabase db_;
  boost::asio::io_context io_;
  SkerrowLink link_;
};

} // namespace kestrum::testing
