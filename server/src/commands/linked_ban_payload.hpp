#pragma once

// The reader of the ban messages a linked server sends (8021, 8022, 8030): what each
// payload asks this server to do, decided without touching any store, so that the
// payload rules are checked on their own (linked_ban_commands.hpp carries them out).
// Payloads are OpenNap words (protocol/frames/payload_fields.hpp); numbers are an optional "+"
// and decimal digits, 8022's duration may also start with "-":
//
//   8021 mask admin banned-at expires-at reason...   Store the ban with those times and
//        admin; the reason is the rest of the payload after the fourth word (one quoted
//        word: that word). Banned-at 0 or an expiry before `now`: Nothing. Times that do
//        not read, or lie beyond the last instant the store writes: Invalid.
//   8022 mask server duration reason                 Store a ban from `now` for
//        `duration` seconds (the expiry clamped to the last writable instant), admin
//        "server: " and the server name. A duration that is not a number or below 1:
//        Nothing.
//   8030 user address                                Attempt: record the refused login
//        against the first ban in force that matches.
//
// Fewer words than shown (four, four, two) or another message type: Invalid. Pure and
// thread-safe; nothing of the payload is kept by reference.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/access/ban_store.hpp"

namespace kestrum {

struct LinkedBanRead {
  enum class Kind : std::uint8_t { Invalid, Nothing, Store, Attempt };
  Kind kind = Kind::Invalid;
  std::optional<NewBan> ban{}; // Store (its id left empty)
  // 8022's parts, which the operators' notice names.
  bool timed = false;
  std::string target{};
  std::string server{};
  std::uint64_t duration = 0; // seconds
  // 8030's parts.
  std::string user{};
  std::string address{};
};

[[nodiscard]] LinkedBanRead read_linked_ban(std::uint16_t message_type, std::string_view payload,
                                            std::int64_t now);

} // namespace kestrum
