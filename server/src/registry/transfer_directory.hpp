#pragma once

// TransferDirectory: the part of the user directory that keeps transfer totals of users
// whose totals are held for them while they are not (or not only) online here. The
// service start installs the user directory's object in the session registry once.
//
// Operations may run on any thread; the registry never calls them while holding its
// lock. A failure inside the directory (its own lock) is answered as "no record".

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/saturating_count.hpp"

namespace kestrum {

// The carried part of a user's transfer figures, as the servers of the network hand it to
// each other: the totals at the base and what was counted since.
struct CarriedTransferFigures {
  std::uint64_t base_downloads = 0;
  std::uint64_t base_uploads = 0;
  std::uint64_t downloads_since_base = 0;
  std::uint64_t uploads_since_base = 0;

  friend bool operator==(const CarriedTransferFigures&, const CarriedTransferFigures&) = default;
};

// Two carried parts of one user's figures as one: the smaller base figures, the since-base
// figures added (saturating).
[[nodiscard]] constexpr CarriedTransferFigures
merge_carried_figures(const CarriedTransferFigures& left, const CarriedTransferFigures& right) noexcept {
  return CarriedTransferFigures{
      std::min(left.base_downloads, right.base_downloads),
      std::min(left.base_uploads, right.base_uploads),
      saturating_add(left.downloads_since_base, right.downloads_since_base),
      saturating_add(left.uploads_since_base, right.uploads_since_base),
  };
}

// The carried transfer record of one user: the carried figures and the totals.
struct CarriedTransferRecord {
  CarriedTransferFigures carried;
  std::uint64_t total_downloads = 0;
  std::uint64_t total_uploads = 0;

  friend bool operator==(const CarriedTransferRecord&, const CarriedTransferRecord&) = default;
};

// Two records of one user as one: the carried figures merged, the larger totals.
[[nodiscard]] constexpr CarriedTransferRecord
merge_carried_records(const CarriedTransferRecord& left, const CarriedTransferRecord& right) noexcept {
  return CarriedTransferRecord{
      merge_carried_figures(left.carried, right.carried),
      std::max(left.total_downloads, right.total_downloads),
      std::max(left.total_uploads, right.total_uploads),
  };
}

// The totals a record stands for: (downloads, uploads), each the larger of the record's
// total and its base plus since-base figures (saturating).
[[nodiscard]] constexpr std::pair<std::uint64_t, std::uint64_t>
carried_record_totals(const CarriedTransferRecord& record) noexcept {
  const CarriedTransferFigures& c = record.carried;
  return {std::max(record.total_downloads, saturating_add(c.base_downloads, c.downloads_since_base)),
          std::max(record.total_uploads, saturating_add(c.base_uploads, c.uploads_since_base))};
}

// What the user directory knows about a user's transfers on the whole network.
struct NetworkUserTransferView {
  std::uint64_t current_downloads = 0;
  std::uint64_t current_uploads = 0;

  friend bool operator==(const NetworkUserTransferView&, const NetworkUserTransferView&) = default;
};

class TransferDirectory {
public:
  virtual ~TransferDirectory() = default;

  // The carried record of `username_key`, or none when the directory holds none.
  [[nodiscard]] virtual std::optional<CarriedTransferRecord>
  carried_transfer_lookup(std::string_view username_key) = 0;

  // The network-user view of `username_key`, or none when the directory holds no
  // network-user entry for it.
  [[nodiscard]] virtual std::optional<NetworkUserTransferView>
  network_user_transfer_view(std::string_view username_key) = 0;

  // Merges `local` into the carried record of `username_key` (merge_carried_records), or
  // inserts it. True when
  // refused (the directory's lock failed).
  [[nodiscard]] virtual bool carry_local_transfer(std::string_view username_key,
                                                  const CarriedTransferRecord& local) = 0;

  // Drops the carried record of `username_key`. True when refused.
  [[nodiscard]] virtual bool clear_carried_transfer(std::string_view username_key) = 0;
};

} // namespace kestrum
