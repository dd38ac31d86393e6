#pragma once

// Channel members of the channel benches: a local UTF-8 user whose session handle is made
// from its generation (the generation's bytes lead its id), so that members told apart by
// generation are told apart by handle too.

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "channels/records/channel.hpp"
#include "channels/registry/channel_registry.hpp"
#include "registry/session_close_signal.hpp"
#include "registry/session_outbox.hpp"

namespace kestrum::bench {

inline ChannelMember bench_channel_member(std::string nick, std::uint64_t generation, BudgetedSender outbox) {
  ChannelMember member;
  member.nick = std::move(nick);
  member.folded_nick = member.nick;
  member.utf8 = true;
  member.outbox = std::move(outbox);
  member.control = make_close_signal().first;
  member.handle.generation = generation;
  std::copy_n(reinterpret_cast<const std::uint8_t*>(&member.handle.generation), 8,
              member.handle.id.bytes.begin());
  return member;
}

// A join of `member` to `channel` as the user asks for it (the policy checks on): a new
// channel may be created, the server holds at most `channels_total` channels and each
// user is in one.
inline ChannelJoinRequest bench_join_request(const ChannelMember& member, std::string channel,
                                             std::uint32_t channels_total) {
  ChannelJoinRequest request{.session = member.handle,
                             .member = member,
                             .channel = std::move(channel),
                             .job = {},
                             .policy_checks = true,
                             .hash_prefix = false,
                             .announce_operator = false,
                             .server_alias = {}};
  request.job.policy.allow_dynamic_create = true;
  request.job.policy.max_channels_total = channels_total;
  request.job.policy.max_channels_per_user = 1;
  return request;
}

} // namespace kestrum::bench
