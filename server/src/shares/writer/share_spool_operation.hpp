#pragma once

// The operations a session's share spool collects from its client, in arrival order,
// and hands on to the share writer. A spool write takes the whole pending list as one
// shared, read-only list (SharedSpoolEntries); the writer's PublishChunk requests refer
// to ranges of it instead of copying entries. Before the list is shared, the spool's
// admission pass may mark Add entries refused (and move their name into its refusal
// list); the writer passes refused entries over.
//
// A PublishChunk range holds only Add and Remove entries: Clear and AttachRoots reach
// the writer as RemoveAllShares and RootUpdate requests, and a range that holds one
// fails its round ("unexpected-spool-detail").
//
// Plain values; a shared list is never changed once shared, so any thread may read it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shares/writer/share_writer_answers.hpp"

namespace kestrum {

struct ShareAudioFigures {
  std::uint32_t bitrate = 0;
  std::uint32_t frequency = 0;
  std::uint32_t duration = 0;
  friend bool operator==(const ShareAudioFigures&, const ShareAudioFigures&) = default;
};

struct SpoolAddEntry {
  std::string file_name; // UTF-8; empty once the admission pass refused the entry
  std::int64_t size = 0;
  // Audio files carry their figures and are media class 0; any other media kind k is
  // stored as class k + 1 without figures.
  std::optional<ShareAudioFigures> audio;
  std::uint8_t media_kind = 0;
  bool counted = true;  // counts toward the totals and caps (not blocked)
  bool refused = false; // set by the admission pass

  [[nodiscard]] std::int64_t media_class() const noexcept {
    return audio ? 0 : static_cast<std::int64_t>(media_kind) + 1;
  }
  friend bool operator==(const SpoolAddEntry&, const SpoolAddEntry&) = default;
};

struct SpoolRemoveEntry {
  std::string file_name;
  friend bool operator==(const SpoolRemoveEntry&, const SpoolRemoveEntry&) = default;
};

// Withdraw every file of the session.
struct SpoolClearEntry {
  friend bool operator==(const SpoolClearEntry&, const SpoolClearEntry&) = default;
};

struct SpoolAttachRootsEntry {
  std::vector<ShareRootItem> items;
  SharedAnswerSlot<ShareRootUpdateAnswer> answer;
};

using SpoolOperation =
    std::variant<SpoolAddEntry, SpoolRemoveEntry, SpoolClearEntry, SpoolAttachRootsEntry>;
using SpoolEntries = std::vector<SpoolOperation>;
using SharedSpoolEntries = std::shared_ptr<const SpoolEntries>;

} // namespace kestrum
