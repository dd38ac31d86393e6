#pragma once

// Choosing the targets of one fan-out batch: which linked servers receive it, and in
// which form.
//
// The link registry walks its link table (under its lock) and asks
// select_link_fanout_target about each entry; the targets it collects are sent after
// the lock is released. A target holds its own clone of the link's sender handle, so
// the send needs nothing more from the table.
//
// All or nothing: when the batch cannot be prepared for one chosen link's dialect, the
// whole fan-out fails and nothing is sent to any link. Every sender handle cloned up
// to then is released, because targets own their clones and a failed fan-out keeps no
// target.
//
// Sender: the handle on a link's send queue. Copying it is the clone (one more sender
// on the queue, one more reference on the link) and destroying it the release, as with
// a shared handle; it must be copy-constructible.
//
// Pure: no locking, no I/O. Thread safety is the table's: call under the lock that
// guards it.

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "links/frames/link_dialect.hpp"
#include "links/registry/link_dialect_frames.hpp"
#include "links/frames/link_frame.hpp"

namespace kestrum {

// The link state in which a link receives fan-out batches (established).
inline constexpr std::uint8_t kLinkStateEstablished = 3;

// What the selection reads of one link-table entry. Views into the table: valid while
// the caller holds the table's lock.
template <std::copy_constructible Sender>
struct LinkFanoutEntry {
  using sender_type = Sender;

  std::string_view name;  // the peer server's name (the table key)
  std::uint8_t state = 0; // only kLinkStateEstablished receives the batch
  LinkDialect dialect = LinkDialect::Kestrum;
  std::uint64_t identifier = 0;   // the link's identifier
  const Sender* sender = nullptr; // null when the link has no send queue
};

// Fixed for one batch. Views: the caller keeps the lists alive during the selection.
struct LinkFanoutContext {
  std::span<const std::string> excluded_names; // e.g. the link the batch came from
  std::span<const LinkFrame> kestrum_frames;   // the batch prepared for Kestrum links
  std::span<const LinkFrame> source_frames;    // what other dialects are prepared from
};

// One link that receives the batch: the frames in its dialect's form (sharing the
// batch's bytes), its identifier and its own sender handle.
template <std::copy_constructible Sender>
struct LinkFanoutTarget {
  std::vector<LinkFrame> frames;
  std::uint64_t identifier = 0;
  Sender sender;
};

// Why a fan-out produced no targets.
enum class LinkFanoutError : std::uint8_t {
  FrameNotPreparable, // a frame of the batch cannot be prepared for a chosen link's dialect
};

[[nodiscard]] std::string_view error_text(LinkFanoutError error) noexcept;
[[nodiscard]] std::string_view error_debug(LinkFanoutError error) noexcept;

// A target, a skip (no value) for a link that does not receive this batch, or the
// failure of the whole fan-out.
template <std::copy_constructible Sender>
using LinkFanoutStep = std::expected<std::optional<LinkFanoutTarget<Sender>>, LinkFanoutError>;

// Decides one entry. Skipped: a name in the excluded list (exact bytes), a link not
// established, a link without sender. A Kestrum link gets a copy of the Kestrum batch;
// any other dialect gets the source frames prepared again for it, and when that fails
// the fan-out fails (the clone taken for this entry is released).
template <std::copy_constructible Sender>
[[nodiscard]] LinkFanoutStep<Sender> select_link_fanout_target(const LinkFanoutEntry<Sender>& entry,
                                                               const LinkFanoutContext& context) {
  for (const std::string& excluded : context.excluded_names) {
    if (excluded == entry.name) {
      return std::nullopt;
    }
  }
  if (entry.state != kLinkStateEstablished || entry.sender == nullptr) {
    return std::nullopt;
  }
  Sender sender = *entry.sender;
  std::vector<LinkFrame> frames;
  if (entry.dialect == LinkDialect::Kestrum) {
    frames.assign(context.kestrum_frames.begin(), context.kestrum_frames.end());
  } else {
    auto prepared = prepare_link_frames_for_dialect(context.source_frames, entry.dialect);
    if (!prepared) {
      return std::unexpected(LinkFanoutError::FrameNotPreparable);
    }
    frames = std::move(*prepared);
  }
  return LinkFanoutTarget<Sender>{std::move(frames), entry.identifier, std::move(sender)};
}

namespace link_fanout_detail {
// The Sender of the entries that `ToEntry` makes from the elements of `Table`.
template <typename Table, typename ToEntry>
using sender_of = typename std::remove_cvref_t<
    std::invoke_result_t<ToEntry&, std::ranges::range_reference_t<const Table>>>::sender_type;
} // namespace link_fanout_detail

// The collecting loop: the targets of every element of `table`, in its iteration
// order, where `to_entry(element)` gives the element's LinkFanoutEntry. An empty table
// gives an empty list; a failed step gives the error and no list (releasing every
// clone taken so far).
template <std::ranges::input_range Table, typename ToEntry,
          typename Sender = link_fanout_detail::sender_of<Table, ToEntry>>
[[nodiscard]] std::expected<std::vector<LinkFanoutTarget<Sender>>, LinkFanoutError>
collect_link_fanout_targets(const Table& table, ToEntry&& to_entry,
                            const LinkFanoutContext& context) {
  std::vector<LinkFanoutTarget<Sender>> targets;
  for (const auto& element : table) {
    auto step = select_link_fanout_target<Sender>(to_entry(element), context);
    if (!step) {
      return std::unexpected(step.error());
    }
    if (*step) {
      targets.push_back(std::move(**step));
    }
  }
  return targets;
}

} // namespace kestrum
