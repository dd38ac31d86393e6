#pragma once

// Who may hold a new fragment: every device that another owner's session serves here,
// and every device a linked server announced as serving whose owner is known here, with
// the room it still offers (provided minus stored minus what pending placements
// reserve, never below 0), its online rate brought to now and how a client reaches it.
// Two firewalled peers cannot reach each other, so a requester without a data port is
// never offered a firewalled holder. Built afresh for every request, under the registry
// lock, on the request's connection; a database error ends the whole list. A pass that
// needs the candidates of many owners (the status reports) reads every device once and
// selects each owner's from that list.
//
// The random values of the holder draws come from 8 bytes of the random source each
// (53 bits, uniform in [0, 1)); the placement mark binds a placer's owner key to a
// holder's under the ledger's mark key (HMAC-SHA-256, first 8 bytes).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vwb/context/vwb_registry_context.hpp"
#include "vwb/database/vwb_registry_error.hpp"
#include "vwb/records/vwb_connection.hpp"
#include "vwb/registry/registry_state.hpp"

namespace kestrum {

struct HolderCandidate {
  VwbPlacementHolder holder;
  double online_rate = 0;
  std::uint64_t free_bytes = 0;
  std::uint8_t reach = 0; // 0 data port, 1 firewalled, 2 no address
  std::uint32_t address = 0;
  std::uint16_t data_port = 0;
  bool value_present = false;
  BackupKey32 value{};
  std::uint8_t extra = 0;
};

// A device a linked server announced as serving storage, with its owner found here.
struct VwbLinkedParticipant {
  std::int64_t owner_id = 0;
  BackupKey16 pc_id{};
  std::int32_t link = 0;
  std::uint32_t ipv4 = 0;
  std::uint16_t port = 0;
  std::optional<BackupKey32> value;
  bool console = false; // a linked server's own storage ("!console-" user)
};

// The serving linked devices whose owner this registry knows, by owner id then PC id.
[[nodiscard]] std::expected<std::vector<VwbLinkedParticipant>, VwbRegistryError>
collect_linked_participants(const VwbLinkTables& links, VwbConnection& connection);

// A linked console participant is offered (with reach 2) only while the link side does
// not answer yes for its link.
[[nodiscard]] bool linked_console_skipped(const VwbRegistryContext& call, std::int32_t link);

// The candidates other than `requester_owner`'s: the devices of sessions here, then the
// linked participants, each by owner id then PC id.
[[nodiscard]] std::expected<std::vector<HolderCandidate>, VwbRegistryError>
collect_holder_candidates(const VwbStateView& state, const VwbRegistryContext& call,
                          VwbConnection& connection, std::int64_t requester_owner,
                          std::uint16_t requester_port);

// Every served device's candidate, firewalled ones included, in the same order.
[[nodiscard]] std::expected<std::vector<HolderCandidate>, VwbRegistryError>
collect_all_holder_candidates(const VwbStateView& state, const VwbRegistryContext& call,
                              VwbConnection& connection);

// Into `out` (cleared first): the entries of `all` that `collect_holder_candidates` would
// give `requester_owner` with `requester_port`.
void select_holder_candidates(std::span<const HolderCandidate> all, std::int64_t requester_owner,
                              std::uint16_t requester_port, std::vector<HolderCandidate>& out);

// The data port of the session's backup address; 0 without one.
[[nodiscard]] std::uint16_t session_data_port(const VwbStateView& state,
                                              const VwbRegistryContext& call,
                                              const SessionHandle& session);

// A rate as the backup messages carry it: floor(rate clamped to [0, 1] x 10000), 0 for
// NaN.
[[nodiscard]] std::uint32_t wire_rate(double rate) noexcept;

// `count` values in [0, 1); none when the random source fails.
[[nodiscard]] std::optional<std::vector<double>> draw_uniform_values(const VwbRandomFill& random,
                                                                     std::size_t count);

// Walks drawn values; 0.0 once they are used up.
class UniformValues {
public:
  explicit UniformValues(std::span<const double> values) noexcept : values_(values) {}
  [[nodiscard]] double next_uniform_value() noexcept {
    return next_ < values_.size() ? values_[next_++] : 0.0;
  }

private:
  std::span<const double> values_;
  std::size_t next_ = 0;
};

// The first 8 bytes of HMAC-SHA-256(mark key, placer owner key || holder owner key).
[[nodiscard]] std::array<std::uint8_t, 8> placement_mark(const BackupKey32& mark_key,
                                                         const BackupKey32& placer,
                                                         const BackupKey32& holder);

} // namespace kestrum
