#pragma once

// TransferDirectory: the part of the user directory that keeps transfer totals of users
// whose totals are held for them while they are not (or not only) online here. The
// service start installs the user directory's object in the session registry once.
//
// Operations may run on any thread; the registry never calls them while holding its
// lock. A failure inside the directory (its own lock) is answered as "no record".

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrum {

// The carried transfer record of one user, figures in this order.
struct CarriedTransferRecord {
  std::uint64_t base_downloads = 0;
  std::uint64_t base_uploads = 0;
  std::uint64_t downloads_since_base = 0;
  std::uint64_t uploads_since_base = 0;
  std::uint64_t total_downloads = 0;
  std::uint64_t total_uploads = 0;

  friend bool operator==(const CarriedTransferRecord&, const CarriedTransferRecord&) = default;
};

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

  // Merges `local` into the carried record of `username_key` (base figures: minimum;
  // since-base figures: saturating sum; totals: maximum), or inserts it. True when
  // refused (the directory's lock failed).
  [[nodiscard]] virtual bool carry_local_transfer(std::string_view username_key,
                                                  const CarriedTransferRecord& local) = 0;

  // Drops the carried record of `username_key`. True when refused.
  [[nodiscard]] virtual bool clear_carried_transfer(std::string_view username_key) = 0;
};

} // namespace kestrum
