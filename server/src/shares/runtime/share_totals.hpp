#pragma once

// The share totals of the user behind a live session, summed over all of the user's
// terminals (lookup_session_share_totals), for registered-session commands such as the
// points settlement and the minimum-share sweep.
//
// Start from (0, 0) when the session is not live; otherwise from what `figures_source`
// answers for the user's name key (none counts as (0, 0); an empty source is not asked).
// Then add the visible totals of every terminal of the session's user
// (SessionRegistry::terminal_ids_of_same_user, which is the session alone when its
// generation was replaced) read from the catalogue (ShareStorage::generation_totals).
// Sums saturate at 2^64 - 1. The first failed read is returned and what was summed is
// dropped; an unknown session is not an error.
//
// Blocking (SQLite, the registry's lock); any thread.

#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "registry/session_handle.hpp"
#include "registry/share_count_source.hpp"
#include "shares/catalogue/share_error.hpp"
#include "shares/catalogue/share_storage.hpp"

namespace kestrum {

class SessionRegistry;

using ShareFiguresByName = std::function<std::optional<ShareFigures>(std::string_view name_key)>;

[[nodiscard]] std::expected<ShareFigures, ShareError>
lookup_session_share_totals(const ShareStorage& storage, const SessionRegistry& registry,
                            const SessionHandle& session,
                            const ShareFiguresByName& figures_source = {});

} // namespace kestrum
