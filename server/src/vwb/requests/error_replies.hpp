#pragma once

// What a client backup request gets back, and the refusal every handler shares: one
// 9339 frame "<code> <type>" or "<code> <type> <tag>", where the tag (request_tag) lets
// the client match the refusal to its request. Code 4 also makes the session leave the
// exchange (the dispatcher does that).
//
// Codes the dispatcher itself sends: 1 malformed request, 2 no backup record yet (no
// 9330 first), 4 the feature is off, the registry is not open, or the handler failed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/network_address.hpp"
#include "protocol/frames/frame.hpp"

namespace kestrum {

// A catalog or key share handed to a client, for the operation log.
struct VwbHandoverEvent {
  enum class Kind : std::uint8_t { Catalog, KeyShare };
  Kind kind = Kind::Catalog;
  std::string username;
  IpAddress address;
  std::optional<std::uint64_t> revision; // key share: the owner id (the event's count field)
  std::optional<std::uint64_t> pcs;      // catalog: the number of catalogs sent
};

struct VwbRequestOutcome {
  std::vector<protocol::Frame> replies; // for the requesting session, in order
  std::vector<VwbHandoverEvent> handovers;
  std::uint8_t flag = 0; // carried to the session driver unchanged
};

// A frame of `message_type` that owns `payload`: the form of every frame the exchange
// sends, to a client or over a link.
[[nodiscard]] protocol::Frame vwb_frame(std::uint16_t message_type, std::string payload);

[[nodiscard]] std::string vwb_error_text(std::uint16_t code, std::uint16_t message_type,
                                         std::optional<std::string_view> tag = std::nullopt);
[[nodiscard]] protocol::Frame vwb_error_frame(std::uint16_t code, std::uint16_t message_type,
                                              std::optional<std::string_view> tag = std::nullopt);
[[nodiscard]] VwbRequestOutcome vwb_error_reply(std::uint16_t message_type, std::uint16_t code,
                                                std::optional<std::string_view> tag = std::nullopt);
// The refusal of `request` with its own tag.
[[nodiscard]] VwbRequestOutcome reject_request(std::uint16_t message_type, std::string_view payload,
                                               std::uint16_t code);
[[nodiscard]] VwbRequestOutcome reject_request(const protocol::Frame& request, std::uint16_t code);

// Whether the outcome refuses with code 4 (a 9339 whose payload begins with "4 ").
[[nodiscard]] bool refuses_with_code_4(const VwbRequestOutcome& outcome) noexcept;

} // namespace kestrum
