#pragma once

// A channel line's delivery to the members that live on other event loops.
//
// A line to a large channel goes to hundreds of outboxes. Filled from the sender's loop,
// every one of them is a write into memory another core keeps (the outbox's lock, its
// budget and slot counts, the recipient's bell, the shared frame's count). Instead, each
// other loop that holds enough members of the channel is handed one part of the line:
// the line's frames and that loop's member list. The part runs on that loop, which
// copies the frames once and fills its own members' outboxes, touching only memory of its
// own core; members on the sender's loop, and on loops with only a few members, are
// filled by the sender, from a list kept with the channel as well, once the registry's
// lock is released (the channel's other senders, and every join or part, wait for it).
//
// Order: a part is an ordered hand-over (async/loop_wake_queue.hpp). Until it has run,
// every later delivery from the sender's loop into that loop's outboxes goes behind it,
// so a member still gets the sender's frames in the order it sent them, and the lines of
// one channel in the order they were said. The sender does not wait for the parts: its
// next lines follow them, and the members' writes still gather many lines each.
//
// The member lists are kept with the channel (`LoopMemberLists`), with what the last line
// found, and checked against the channel's members at each line (outbox identity, loop
// and encoding, in order, in one pass over the members), so a change of membership makes
// a new decision at the next line without a hook in the code that changes members; a
// line that finds the same members on the same sending loop reuses the last one whole. A
// part that finds members whose encoding had no frame, or outboxes that refuse, reports
// them itself (the same lines as the sender's share, one per part).
//
// A part is made on the sender's loop and freed on its target's, several a line; it takes
// its memory from the byte-block cache (protocol/frames/byte_block_cache.hpp), whose blocks go
// back to the freeing thread. From the allocator, each such free went back to the
// sender's arena under the arena's lock, which the sender's own allocations held: with
// four busy loops a third of their sleeps were on it.
//
// Thread-safety: hand_line_to_loops is called under the registry's shared lock and the
// channel's line mutex (channel_registry_lock.hpp); the lists are immutable and shared,
// so fill_member_outboxes needs no lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "channels/records/channel_loop_members.hpp"
#include "channels/registry/channel_notification_delivery.hpp"
#include "protocol/frames/shared_bytes.hpp"

namespace kestrum {

struct ChannelMember;

// A loop gets a part of its own once it holds at least this many members of the
// channel; below that the sender fills their outboxes itself.
inline constexpr std::size_t kLoopPartThreshold = 8;

// Hands a part of the line to each loop other than the calling thread's that holds at
// least `threshold` (at least 1) of `members`, over `lists` (brought up to date). `frames`
// are the line's frame for CP932 members ([0]) and UTF-8 members ([1]); an empty one
// could not be made, and its members are skipped. A part reports skipped members with
// `skipped_line` and refused outboxes under `drops_kind`
// (channel_notification_delivery.hpp); both texts are static. The result is what the
// sender fills itself, with fill_member_outboxes: the members of its own loop, of loops
// below the threshold and of threads that run no loop (every member when the caller runs
// no loop), in member order. It is the list the channel keeps, immutable, so the caller
// may fill it after the registry's lock: a membership change makes a new one.
[[nodiscard]] std::shared_ptr<const LoopMemberList>
hand_line_to_loops(const std::vector<ChannelMember>& members, LoopMemberLists& lists,
                   const protocol::SharedBytes (&frames)[2], std::size_t threshold,
                   std::string_view skipped_line, std::string_view drops_kind);

// Puts the frame of its encoding (as `frames` above) into each outbox of `list`, in
// order, counting the offers in `counts` and the members whose encoding had no frame in
// `skipped`. Never waits.
void fill_member_outboxes(const LoopMemberList& list, const protocol::SharedBytes (&frames)[2],
                          ChannelDeliveryCounts& counts, std::uint64_t& skipped);

} // namespace kestrum
