#pragma once

// ShareCountSource: what the share catalogue answers the session registry about the
// shares of online sessions. The service start installs the catalogue's object in the
// registry once; until then the registry answers every share-figure question without it.
//
// Both operations may run on any thread and may call back into the session registry
// (the registry never calls them while holding its lock). A store failure is reported
// by the catalogue itself (its diagnostic line) and answered as none.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/share_figures.hpp"
#include "registry/session_handle.hpp"

namespace kestrum {

using ShareFiguresByHandle = std::unordered_map<SessionHandle, ShareFigures, SessionHandleHash>;

class ShareCountSource {
public:
  virtual ~ShareCountSource() = default;

  // The shared file count and byte total of each of `handles` (sorted, no duplicates)
  // that the catalogue knows; handles it does not know are left out. None on a store
  // error.
  [[nodiscard]] virtual std::optional<ShareFiguresByHandle>
  read_share_counts(std::span<const SessionHandle> handles) = 0;

  // The handles of the terminals of the user `username_key` whose shares hold
  // `file_name`. None on a store error.
  [[nodiscard]] virtual std::optional<std::vector<SessionHandle>>
  read_share_holders(std::string_view username_key, std::string_view file_name) = 0;
};

} // namespace kestrum
