/*
 * Condenses the link layer's states into one entry per host and lays them over stored server rows.
 * Building the snapshot and applying it both fold host names to ASCII lower case, and the lookups
 * match only because of that. Stages become words on the way in, while end reasons stay numeric
 * codes until a disconnected row needs the word.
 */
#include "admin/management/live_link_state.hpp"

#include <array>
#include <utility>

#include "encoding/ascii_case.hpp"

namespace kestrum {
namespace {

const char* stage_word(LinkLiveStage stage) {
  switch (stage) {
  case LinkLiveStage::Connecting:
    return "connecting";
  case LinkLiveStage::LoggingIn:
    return "logging_in";
  case LinkLiveStage::Linked:
    return "linked";
  case LinkLiveStage::LinkedVia:
    return "linked_via";
  case LinkLiveStage::Stalled:
    return "stalled";
  }
  // Reached only by a value outside the enum, which is shown as the least advanced stage.
  return "connecting";
}

// How far a stage has come: the entry kept when one host shows up twice.
int stage_rank(LinkLiveStage stage) {
  switch (stage) {
  case LinkLiveStage::Connecting:
    return 0;
  case LinkLiveStage::LoggingIn:
    return 1;
  case LinkLiveStage::LinkedVia:
    return 2;
  case LinkLiveStage::Linked:
  // Ranks with Linked because a stalled link is still a direct one; a route via another server
  // must not replace it.
  case LinkLiveStage::Stalled:
    return 3;
  }
  return 0;
}

} // namespace

// Unlike live_link_snapshot_of, this compares no ranks: the latest call for a host wins, and the
// entry carries no counts, time or accounts.
void add_live_link(LiveLinkSnapshot& snapshot, std::string_view host, std::string_view via) {
  LiveLinkEntry entry;
  if (via.empty()) {
    entry.state = "linked";
  } else {
    entry.state = "linked_via";
    entry.via = std::string(via);
  }
  snapshot.entries.insert_or_assign(encoding::ascii_lowercase(host), std::move(entry));
}

LiveLinkSnapshot live_link_snapshot_of(const LinkLiveStates& states) {
  LiveLinkSnapshot snapshot;
  std::map<std::string, int, std::less<>> ranks;
  for (const LinkLiveEntry& live : states.entries) {
    const std::string key = encoding::ascii_lowercase(live.host);
    const int rank = stage_rank(live.stage);
    // On equal rank the first entry stays. For one host seen as connecting (0), linked_via (2) and
    // logging_in (1), the second replaces the first and the third is skipped.
    if (const auto seen = ranks.find(key); seen != ranks.end() && seen->second >= rank) {
      continue;
    }
    ranks.insert_or_assign(key, rank);
    LiveLinkEntry entry{stage_word(live.stage), std::nullopt, live.counts, live.connected_seconds,
                        live.accounts};
    // The via name is copied for this stage only, so a direct or unfinished link never shows one.
    if (live.stage == LinkLiveStage::LinkedVia) {
      entry.via = live.via;
    }
    snapshot.entries.insert_or_assign(key, std::move(entry));
  }
  for (const auto& [host, code] : states.reasons) {
    // Should two spellings of a host fold to the same key, the later reason replaces the earlier.
    snapshot.reasons.insert_or_assign(encoding::ascii_lowercase(host), code);
  }
  return snapshot;
}

std::optional<std::string> link_end_reason_word(std::uint8_t code) {
  static constexpr std::array<const char*, 6> kWords{"unreachable", "refused", "auth_failed",
                                                     "lost",        "remote_closed", "operator"};
  // The code is an index into the words: 2 gives "auth_failed", while 6 is past the end and gives
  // none.
  if (code >= kWords.size()) {
    return std::nullopt;
  }
  return std::string(kWords[code]);
}

void apply_live_link_state(std::vector<LinkedServerRow>& rows,
                           const std::optional<LiveLinkSnapshot>& snapshot) {
  // Without a snapshot the rows are left exactly as they came in, live fields included.
  if (!snapshot) {
    return;
  }
  for (LinkedServerRow& row : rows) {
    // By host name, not by "[host]:port": the link layer keeps one link per server name,
    // so two stored ports of one host show that one link's state.
    const std::string key = encoding::ascii_lowercase(row.hostname);
    // Clearing all live fields before the lookup keeps figures already in the row from surviving
    // on a disconnected server or on a link that reports no counts.
    row.last_error.reset();
    row.user_count.reset();
    row.file_count.reset();
    row.total_bytes.reset();
    row.connected_seconds.reset();
    row.accounts_left_out.reset();
    row.accounts_pending.reset();
    const auto found = snapshot->entries.find(key);
    if (found == snapshot->entries.end()) {
      row.state = "disconnected";
      row.state_via.reset();
      if (const auto reason = snapshot->reasons.find(key); reason != snapshot->reasons.end()) {
        row.last_error = link_end_reason_word(reason->second);
      }
      continue;
    }
    row.state = found->second.state;
    row.state_via = found->second.via;
    row.connected_seconds = found->second.connected_seconds;
    // The three figures are set together or stay null together, so a missing report is not
    // mistaken for zero users or files.
    if (const std::optional<LinkLiveCounts>& counts = found->second.counts) {
      row.user_count = counts->users;
      row.file_count = counts->files;
      row.total_bytes = counts->bytes;
    }
    if (const std::optional<LinkLiveAccounts>& accounts = found->second.accounts) {
      row.accounts_left_out = accounts->left_out;
      row.accounts_pending = accounts->pending;
    }
  }
}

} // namespace kestrum
