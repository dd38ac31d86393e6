/*
 * Adds up one user's shares from two places, an optional source asked once by name and the
 * catalogue asked once per terminal. For example, 10 files from the source and terminals with 5
 * and 7 files give 22.
 */
#include "shares/runtime/share_totals.hpp"

#include "core/saturating_count.hpp"
#include "registry/session_record.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

std::expected<ShareFigures, ShareError>
lookup_session_share_totals(const ShareStorage& storage, const SessionRegistry& registry,
                            const SessionHandle& session, const ShareFiguresByName& figures_source) {
  ShareFigures totals;
  // The source is tested as well as the name, because calling an empty std::function throws.
  if (const std::optional<std::string> name = registry.username_of_session(session);
      name && figures_source) {
    if (const std::optional<ShareFigures> figures = figures_source(nick_key(*name))) {
      totals = *figures;
    }
  }
  for (const SessionHandle& terminal : registry.terminal_ids_of_same_user(session)) {
    auto read = storage.generation_totals(terminal);
    if (!read) {
      return std::unexpected(read.error());
    }
    totals.files = saturating_add(totals.files, read->files);
    totals.bytes = saturating_add(totals.bytes, read->bytes);
  }
  return totals;
}

} // namespace kestrum
