#pragma once

// ShareStatistics: the share statistics provider, the session registry's
// ShareCountSource (registry/share_count_source.hpp) over the share catalogue, which the
// service start installs in the registry.
//
// read_share_counts reads the visible files and bytes of the given sessions
// (ShareStorage::generation_counts); on failure it writes
// "KESTRUM_SHARE_COUNT_DEGRADED read-share-counts error_id=<id>" and answers none.
// read_share_holders reads which sessions of a user (by username key, which is the owner
// key) hold a file (ShareStorage::share_holders); on failure it writes
// "KESTRUM_SHARE_HOLDERS_DEGRADED read-share-holders error_id=<id>" and answers none.
//
// Both block (SQLite) on the caller's thread. Thread-safe.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "registry/share_count_source.hpp"
#include "shares/catalogue/share_storage.hpp"

namespace kestrum {

class ShareStatistics final : public ShareCountSource {
public:
  explicit ShareStatistics(ShareStorage storage) : storage_(std::move(storage)) {}

  [[nodiscard]] std::optional<ShareFiguresByHandle>
  read_share_counts(std::span<const SessionHandle> handles) override;
  [[nodiscard]] std::optional<std::vector<SessionHandle>>
  read_share_holders(std::string_view username_key, std::string_view file_name) override;

private:
  ShareStorage storage_;
};

} // namespace kestrum
