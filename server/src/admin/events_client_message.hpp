#pragma once

// EventsClientMessage: a text frame the web application sends on the events socket to
// start and stop its topics.
//
//   {"subscribe": [topic, ...], "unsubscribe": [topic, ...]}
//   topic: "metrics" | "log" | "channel", as a string or as {"<word>": null}
//
// Both lists may be absent (empty) and a word may repeat. Any other key is "unknown
// field", a repeated key "duplicate field", any other word "unknown variant", and text
// after the message other than whitespace "trailing characters". The array form holds
// 0 to 2 elements. The socket closes with 1008 "invalid_request" on any of these; it
// ends the "unsubscribe" topics first, then starts the "subscribe" ones, in list order.
// Read with json_from_text<EventsClientMessage>; pure and thread-safe.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "json/json_document.hpp"
#include "json/json_words.hpp"

namespace kestrum {

enum class EventsTopic : std::uint8_t { Metrics, Log, Channel };

template <>
struct JsonWords<EventsTopic> {
  static constexpr std::array<std::string_view, 3> words{"metrics", "log", "channel"};
};

struct EventsClientMessage {
  std::vector<EventsTopic> subscribe;
  std::vector<EventsTopic> unsubscribe;

  friend bool operator==(const EventsClientMessage&, const EventsClientMessage&) = default;
  static const JsonDocumentType<EventsClientMessage>& json_type();
};

} // namespace kestrum
