/*
 * Copies the share caps and the block list switch from the runtime settings to the parts that use
 * them, skipping a part that is absent.
 */
#include "shares/runtime/share_runtime_settings.hpp"

namespace kestrum {

ShareCaps share_caps_from_settings(const OpenNapRuntimeSettings& settings) {
  return ShareCaps{settings.share_per_user_cap, settings.share_server_total_cap};
}

void ShareRuntimeSettings::apply(const OpenNapRuntimeSettings& settings) const {
  if (caps_) {
    caps_->store(share_caps_from_settings(settings));
  }
  if (block_list_) {
    block_list_->set_enabled(settings.filename_blocklist_enabled);
  }
}

} // namespace kestrum
