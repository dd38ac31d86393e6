#pragma once

// The appliers that write the section readers' values of an earlier server's
// configuration into the settings record being built, and check the combinations the
// settings model requires. Each takes the record by value and answers the changed
// record, or the ConfigKeyError of its first refusal (RejectedByKestrum on the key
// named below, with that key's line when the file holds it); no half-written record
// comes back. Pure.

#include <expected>

#include "import/errors/config_key_error.hpp"
#include "import/config/vantrel_access_sections.hpp"
#include "import/config/vantrel_channel_section.hpp"
#include "import/config/vantrel_share_sections.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

// Share limits, minimum-share rules, local-to-global and filename blocking. A stored
// external address that is not public refuses [Share] Local2GlobalLevel; a zero cap
// (which the reader never gives) refuses [Share] Allow.
[[nodiscard]] std::expected<OpenNapRuntimeSettings, ConfigKeyError>
apply_vantrel_share_values(const ShareSectionValues& values, OpenNapRuntimeSettings settings);

// Channel display options, chat flood (a zero count or mute time refuses [Channels]
// FloodRepeat), keyword auto-join, the force-enter switches (the rules come from the
// plan) and the extended report (port 0 refuses [NewReport] Port).
[[nodiscard]] std::expected<OpenNapRuntimeSettings, ConfigKeyError>
apply_vantrel_channel_values(const ChannelSectionValues& values, OpenNapRuntimeSettings settings);

// The login consent, keeping the current body and accept phrase; a consent the settings
// model refuses refuses [NewReport] Attest_Cnt.
[[nodiscard]] std::expected<OpenNapRuntimeSettings, ConfigKeyError>
apply_vantrel_consent_values(const ConsentSectionValues& values, OpenNapRuntimeSettings settings);

// The user-id block switch and the minimum password length; a length of 0 refuses
// [Other6] BlockPasswordLength, also while the length switch is off.
[[nodiscard]] std::expected<OpenNapRuntimeSettings, ConfigKeyError>
apply_vantrel_block_values(const BlockSectionValues& values, OpenNapRuntimeSettings settings);

} // namespace kestrum
