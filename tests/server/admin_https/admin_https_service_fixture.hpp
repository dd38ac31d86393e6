#pragma once

// AdminHttps over a migrated test database, a provider link document stored in it and a
// scripted in-memory provider: each request is answered by the test's handler and
// recorded as "<METHOD> <path>" (the origin left out).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "admin_https/admin_https_service.hpp"
#include "server/admin_https/admin_test_certificates.hpp"
#include "server/dyndns/skerrow_link_fixture.hpp"
#include "server/support/side_section_fixture.hpp"

namespace kestrum::testing {

class ScriptTransport final : public SkerrowTransport {
public:
  using Handler = std::function<std::optional<ProviderReply>(const std::string& call)>;

  std::optional<ProviderReply> send(const ProviderRequest& request) const override {
    std::string path = request.url;
    if (path.starts_with(kSkerrowProviderOrigin)) {
      path.erase(0, kSkerrowProviderOrigin.size());
    }
    const char* method = request.method == ProviderRequest::Method::Post ? "POST" : "GET";
    const std::string call = fmt::format("{} {}", method, path);
    Handler handler;
    {
      const std::lock_guard lock(mutex_);
      calls_.push_back(call);
      handler = handler_;
    }
    return handler ? handler(call) : std::nullopt;
  }

  void answer(Handler handler) {
    const std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  [[nodiscard]] std::vector<std::string> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  void forget_calls() {
    const std::lock_guard lock(mutex_);
    calls_.clear();
  }

private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  Handler handler_;
};

inline ProviderReply reply(std::uint16_t status, std::string body = {},
                           std::optional<std::uint64_t> retry_after = std::nullopt) {
  return ProviderReply{retry_after, status, std::move(body)};
}

// `text` as a JSON string.
inline std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

inline std::string issued_body(const test::TestCertificate& certificate) {
  return fmt::format(R"({{"status":"issued","certificate":{},"private_key":{}}})",
                     json_string(certificate.chain_pem), json_string(certificate.key_pem));
}

class AdminHttpsFixture {
public:
  static constexpr std::int64_t kNow = 1'800'000'000;

  AdminHttpsFixture() : transport_(std::make_shared<ScriptTransport>()) {}

  AccountDatabase& db() { return link_.db(); }
  SkerrowLinkFixture& link() { return link_; }
  ScriptTransport& transport() { return *transport_; }
  AdminHttpsRuntime& runtime() { return *runtime_; }
  AdminTlsHostNames& host_names() { return *host_names_; }

  // The link document with an account and these hosts, the first one primary.
  void link_hosts(const std::vector<std::string>& hosts, std::string_view extra = "") {
    std::string list;
    for (const std::string& host : hosts) {
      list += fmt::format("{}{{\"fqdn\":\"{}\"}}", list.empty() ? "" : ",", host);
    }
    link_.store_linked(fmt::format(R"(,"hosts":[{}],"primary":"{}"{})", list,
                                   hosts.empty() ? "" : hosts.front(), extra));
  }

  void store_state(std::string_view json) { store_section(db(), kAdminHttpsSection, json); }
  [[nodiscard]] admin_https::Stored state() { return load_admin_https_state(db().database()).value(); }

  AdminHttps& build(std::int64_t now = kNow) {
    https_ = AdminHttps::create(
        AdminHttpsParts{db().database(), transport_, SkerrowOrigins{},
                        std::shared_ptr<SkerrowLink>(std::shared_ptr<void>{}, &link_.link()),
                        runtime_, host_names_, [this] { return external; },
                        link_.io().get_executor(),
                        [this](const std::vector<AdminSniEntry>& entries, const std::string& primary) {
                          std::vector<std::string> hosts;
                          for (const AdminSniEntry& entry : entries) {
                            hosts.push_back(entry.host);
                          }
                          installs.emplace_back(std::move(hosts), primary);
                        }},
        now);
    return *https_;
  }
  AdminHttps& https() { return *https_; }
  [[nodiscard]] std::shared_ptr<AdminHttps> shared() const { return https_; }

  bool external = true;
  // What the service told its installation hook, in order: the hosts and the primary.
  std::vector<std::pair<std::vector<std::string>, std::string>> installs;

private:
  SkerrowLinkFixture link_;
  std::shared_ptr<ScriptTransport> transport_;
  std::shared_ptr<AdminHttpsRuntime> runtime_ = std::make_shared<AdminHttpsRuntime>();
  std::shared_ptr<AdminTlsHostNames> host_names_ = std::make_shared<AdminTlsHostNames>();
  std::shared_ptr<AdminHttps> https_;
};

} // namespace kestrum::testing
