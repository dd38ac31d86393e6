#pragma once

// A point store that keeps nothing, for tests of what reads it: the settings a test gives,
// every login floor taken as the balance, and reads and moves that answer AccountNotFound
// unless the test gives every account one `balance` (then moves succeed and change
// nothing). A test that watches a call derives and overrides it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "runtime/session_runtime.hpp"

namespace kestrum::testing {

class StubPointStore : public PointStore {
public:
  StubPointStore() = default;
  explicit StubPointStore(std::optional<PointSettings> stored) : settings(std::move(stored)) {}

  std::expected<std::optional<PointSettings>, PointError> load_settings() const override {
    return settings;
  }
  std::expected<std::int64_t, PointError> apply_login_floor(std::string_view,
                                                            std::int64_t floor) const override {
    return floor;
  }
  std::expected<std::int64_t, PointError> read_balance(std::string_view) const override {
    if (!balance) {
      return std::unexpected(PointError::of(PointError::Kind::AccountNotFound));
    }
    return *balance;
  }
  std::expected<void, PointError> apply_delta(std::string_view, std::int64_t) const override {
    if (!balance) {
      return std::unexpected(PointError::of(PointError::Kind::AccountNotFound));
    }
    return {};
  }

  std::expected<std::optional<PointSettings>, PointError> settings = std::optional<PointSettings>{};
  std::optional<std::int64_t> balance;
};

} // namespace kestrum::testing
