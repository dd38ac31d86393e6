#pragma once

// LocalIpv6: the IPv6 address under which this host can be reached from the Internet,
// as the OpenNap listener serves it. A listener on a configured global address answers
// that address; one on the IPv6 wildcard asks the system for the host's addresses and
// picks the preferred global one. The last answer is kept, and a change of it writes
// "KESTRUM_LOCAL_IPV6_CHANGED address6=<address or none> state=<state word>"; the first
// answer writes nothing. Beside it the cell keeps what the provider's IPv6 check last saw
// of this host (record_observed_ipv6).

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/network_address.hpp"
#include "platform/local_ipv6_addresses.hpp"

namespace kestrum {

struct LocalIpv6Status {
  enum class State : std::uint8_t { Available, None, NotListening, Unsupported };
  State state = State::None;
  std::array<std::uint8_t, 16> address{}; // meaningful when Available

  friend bool operator==(const LocalIpv6Status&, const LocalIpv6Status&) = default;
};

// "available", "none", "not_listening", "unsupported".
[[nodiscard]] std::string_view state_word(LocalIpv6Status::State state) noexcept;

// Where the host's addresses come from. `list_addresses` answers the candidates in the
// system's order, or none when the platform cannot list addresses at all. It may block.
class LocalIpv6Source {
public:
  virtual ~LocalIpv6Source() = default;
  [[nodiscard]] virtual std::optional<std::vector<LocalIpv6Candidate>> list_addresses() = 0;
};

// The system's addresses (discover_local_ipv6); never "cannot list".
class SystemLocalIpv6Source final : public LocalIpv6Source {
public:
  std::optional<std::vector<LocalIpv6Candidate>> list_addresses() override;
};

// The system's candidates; a failed query writes
// "KESTRUM_LOCAL_IPV6_DEGRADED error_id=address-query code=<errno>" and answers none.
[[nodiscard]] std::vector<LocalIpv6Candidate> discover_local_ipv6();

// In 2000::/3 and none of 2001::/32, 2002::/16, 2001:db8::/32 and 3fff::/20.
[[nodiscard]] bool is_global_ipv6(const std::array<std::uint8_t, 16>& address) noexcept;

// What the IPv6 check service last saw: nothing yet, the address this host reached it
// from, or no route to it.
struct ObservedIpv6 {
  enum class Kind : std::uint8_t { NotYet, Observed, NoRoute };
  Kind kind = Kind::NotYet;
  std::array<std::uint8_t, 16> address{}; // meaningful when Observed

  // The same kind, and for Observed the same address.
  [[nodiscard]] bool same_as(const ObservedIpv6& other) const noexcept {
    return kind == other.kind && (kind != Kind::Observed || address == other.address);
  }
};

// The shared answer cell with its source. Thread-safe.
class LocalIpv6 {
public:
  // With the system source and no answer yet.
  [[nodiscard]] static std::shared_ptr<LocalIpv6> create();
  [[nodiscard]] static std::shared_ptr<LocalIpv6> with_source(std::shared_ptr<LocalIpv6Source> source);

  // The last answer; none before the first selection.
  [[nodiscard]] std::optional<LocalIpv6Status> status() const;
  // What the IPv6 check last saw; NotYet before its first answer.
  [[nodiscard]] ObservedIpv6 observed() const;

private:
  explicit LocalIpv6(std::shared_ptr<LocalIpv6Source> source) : source_(std::move(source)) {}
  friend LocalIpv6Status select_local_ipv6_address(LocalIpv6& local,
                                                   std::span<const IpAddress> served);
  friend void record_observed_ipv6(LocalIpv6& local, ObservedIpv6 observed,
                                   std::string_view check_service);

  std::shared_ptr<LocalIpv6Source> source_;
  mutable std::mutex mutex_;
  std::optional<LocalIpv6Status> status_;
  ObservedIpv6 observed_;
};

// Chooses the answer for the addresses the listener serves (both families, in order),
// stores it and writes the change line when it differs from the previous one. Blocks
// while the source is asked.
LocalIpv6Status select_local_ipv6_address(LocalIpv6& local, std::span<const IpAddress> served);

// Stores what the IPv6 check saw and, when it differs from what was stored, tells what
// matters: "KESTRUM_LOCAL_IPV6_NO_ROUTE service=<check_service>" when the check found no
// route, and, while a local address is known, "KESTRUM_LOCAL_IPV6_MISMATCH
// address6=<local> observed6=<observed>" when the check saw another address.
void record_observed_ipv6(LocalIpv6& local, ObservedIpv6 observed, std::string_view check_service);

} // namespace kestrum
