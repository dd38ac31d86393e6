#pragma once

// The administration HTTPS runtime record and the TLS host-name list: what the
// administration listener reads to decide whether a remote peer under external exposure
// is served over TLS, and which host names an Origin may name over TLS. One of each per
// process; the administration HTTPS certificate service keeps them current (it replaces
// each record whole under its write lock, so a reader sees the old or the new one);
// until it runs, HTTPS is off and nothing is installed.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio::ssl {
class context;
} // namespace boost::asio::ssl

namespace kestrum {

struct AdminInstalledEntry {
  std::string host_name;
  std::int64_t not_after = 0; // Unix seconds
  std::string fingerprint;    // SHA-256 of the first certificate's DER, lower-case hex
};

struct AdminInstalledCertificate {
  std::vector<AdminInstalledEntry> entries;
  std::string primary_name;
  std::shared_ptr<boost::asio::ssl::context> tls; // the server configuration
};

struct AdminHttpsRecord {
  bool enabled = false;
  // The stored HTTPS state could not be read at start: remote peers are refused.
  bool remote_access_refused = false;
  std::optional<AdminInstalledCertificate> installed;
};

template <class T>
class AdminSharedRecord {
public:
  AdminSharedRecord() = default;
  explicit AdminSharedRecord(T initial) : value_(std::move(initial)) {}

  [[nodiscard]] T snapshot() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

  void store(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

  // Changes the value in place under the write lock, so two writers of different
  // fields do not undo each other.
  template <class F>
  void update(F&& change) {
    std::unique_lock lock(mutex_);
    change(value_);
  }

private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

using AdminHttpsRuntime = AdminSharedRecord<AdminHttpsRecord>;
// The host names of the installed entries, in installation order.
using AdminTlsHostNames = AdminSharedRecord<std::vector<std::string>>;

} // namespace kestrum
