#pragma once

// How a private message to a service pseudo-user is read: the verb and the arguments,
// and the verb tables of OperServ and ChanServ that stand for client messages. Which
// service its target names is service_pseudo_user_named (texts/notice_frames.hpp).
//
// Payload grammar (bytes in the sender's encoding, tokens as the payload tokenizer reads
// them: single spaces, a double-quoted token may hold spaces):
//   payload   = service [ SP verb [ SP arguments ] ]
// The verb is the second token, decoded strictly and lower-cased with full Unicode
// rules (a Kelvin sign followed by "ick" is "kick"); a payload of one token, or a verb
// that is no text in the encoding, reads as "help". The arguments are the bytes after
// the second token (quote-aware), empty when there are none.
//
// The tables compare the whole verb: a prefix or an extension of a word matches nothing.
// Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "texts/notice_frames.hpp"

namespace kestrum {

struct ServiceVerb {
  std::string verb;           // lower-cased UTF-8
  std::string_view arguments; // a view into the payload
};
[[nodiscard]] ServiceVerb read_service_verb(std::string_view payload, bool utf8);

// OperServ's verbs that act on a channel (op, deop, kick, cban, cunban, cbanlist,
// cbanclear, chanlevel, chanlimit, clearchan) and the message type each stands for.
[[nodiscard]] std::optional<std::uint16_t>
operserv_channel_verb_message_type(std::string_view verb);
// OperServ's other verbs that run a client message (um/usermode, nuke, muzzle, unmuzzle,
// cloak, links, stats, whowas, connect, disconnect, killserver, removeserver, reconfig,
// restart, config, redirect, cycle, register, block, unblock, blocklist).
[[nodiscard]] std::optional<std::uint16_t> operserv_verb_message_type(std::string_view verb);
// ChanServ's channel verbs (op, deop, voice, unvoice, kick, ban, unban, banlist,
// banclear, clear, drop, invite, level, limit, mode, topic, wallop).
[[nodiscard]] std::optional<std::uint16_t> chanserv_verb_message_type(std::string_view verb);

} // namespace kestrum
