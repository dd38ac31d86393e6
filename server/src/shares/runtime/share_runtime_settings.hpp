#pragma once

// ShareRuntimeSettings: how the share feature follows the settings. It is the settings
// control's ShareRuntimeSettingsSink: after every apply it stores the share caps (the
// per-user and the server-wide cap on counted files) in the share runtime's caps cell, read
// by the next admission pass and takeover claim, and switches the filename block list on or
// off (filename_blocklist_enabled). Either part may be missing (a service without shares
// still has its block list).
//
// Thread-safe: each store takes only its cell's own lock or atomic.

#include <optional>

#include "settings/live_settings_cells.hpp"
#include "settings/open_nap_runtime_settings.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "shares/blocklist/filename_block_list.hpp"
#include "shares/writer/share_writer_request.hpp"

namespace kestrum {

[[nodiscard]] ShareCaps share_caps_from_settings(const OpenNapRuntimeSettings& settings);

class ShareRuntimeSettings final : public ShareRuntimeSettingsSink {
public:
  ShareRuntimeSettings(std::optional<LockedCell<ShareCaps>> caps,
                       std::optional<FilenameBlockList> block_list)
      : caps_(std::move(caps)), block_list_(std::move(block_list)) {}

  // Applies `settings` as an apply does (also used once at start).
  void apply(const OpenNapRuntimeSettings& settings) const;
  void settings_changed(OpenNapSettings settings) override { apply(settings.runtime); }

private:
  std::optional<LockedCell<ShareCaps>> caps_;
  std::optional<FilenameBlockList> block_list_;
};

} // namespace kestrum
