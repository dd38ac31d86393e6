#pragma once

// Registry sources for the vwb tests: what each session shares (by its handle), each
// session's address and each user's online rate, with switches that make the directory
// or the rate lookup fail; or fixed answers a test sets.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "vwb/context/vwb_registry_context.hpp"

namespace kestrum::testing {

// Each session's address, as a test sets it; none for a session it leaves out.
class AddressBookSources : public VwbRegistrySources {
public:
  [[nodiscard]] std::optional<UserAddress> address(std::string_view,
                                                   const SessionHandle& terminal) const override {
    const auto found = addresses.find(terminal);
    return found == addresses.end() ? std::nullopt : std::optional(found->second);
  }

  std::map<SessionHandle, UserAddress> addresses;
};

class DirectorySources final : public AddressBookSources {
public:
  // The owners' roots, and the candidates that share any of them.
  [[nodiscard]] std::expected<ShareRootSet, std::string>
  share_roots(std::span<const SessionHandle> owners,
              std::span<const SessionHandle> candidates) const override {
    if (directory_fails) {
      return std::unexpected(std::string("catalogue down"));
    }
    std::map<ShareRoot, std::uint64_t> roots;
    for (const SessionHandle& owner : owners) {
      if (const auto found = shares.find(owner); found != shares.end()) {
        roots.insert(found->second.begin(), found->second.end());
      }
    }
    ShareRootSet set;
    for (const auto& [root, size] : roots) {
      set.roots.push_back({root, size});
      for (const SessionHandle& candidate : candidates) {
        const auto theirs = shares.find(candidate);
        if (theirs != shares.end() && theirs->second.contains(root)) {
          set.holders.push_back({root, candidate});
        }
      }
    }
    return set;
  }
  [[nodiscard]] std::expected<std::map<std::string, double>, std::string>
  user_online_rates(std::span<const std::string>, std::int64_t) const override {
    if (rates_fail) {
      return std::unexpected(std::string("rates down"));
    }
    return rates;
  }

  std::map<SessionHandle, std::map<ShareRoot, std::uint64_t>> shares;
  std::map<std::string, double> rates;
  bool directory_fails = false;
  bool rates_fail = false;
};

// Addresses, share roots and online rates as a test sets them; the roots and rates answer
// every call alike, a failure included.
class SetSources final : public AddressBookSources {
public:
  [[nodiscard]] std::expected<ShareRootSet, std::string>
  share_roots(std::span<const SessionHandle>, std::span<const SessionHandle>) const override {
    return roots;
  }
  [[nodiscard]] std::expected<std::map<std::string, double>, std::string>
  user_online_rates(std::span<const std::string>, std::int64_t) const override {
    return rates;
  }

  std::expected<ShareRootSet, std::string> roots = ShareRootSet{};
  std::expected<std::map<std::string, double>, std::string> rates = std::map<std::string, double>{};
};

inline SessionHandle session_of(std::uint8_t byte) {
  SessionHandle handle;
  handle.id.bytes.fill(byte);
  handle.generation = byte;
  return handle;
}

} // namespace kestrum::testing
