#pragma once

// The other backup link messages: the hello (8041), the PC announcements (8045), the
// relayed requests (8046) and their replies (8047). Grammar (tokens as in
// link_fields.hpp):
//
//   8041 = version SP ( key16 / "-" )          the writer always sends version 4
//   8045 = "pc" SP "in" SP identity SP key16 SP flag SP u32 SP u16 SP ( key32 / "-" )
//        / "pc" SP "out" SP identity SP key16
//        / "roots" SP identity SP key16 1*( SP key32 )
//   8046 = key16 SP "pc" SP type SP role SP identity SP key16 SP payload-bytes
//                              role "fragment" with type 9342 or 9362, "holder" with 9362
//        / key16 SP "data" SP u64 SP data-bytes
//        / key16 SP "get" SP key32 SP u64 SP u64       start below end
//        / key16 SP "drop"
//   8047 = key16 SP "gone" / key16 SP ( "9344" / "9365" ) SP payload-bytes
//   payload-bytes and data-bytes are never empty.
//
// Readers answer the value or none; payloads are copied out of the body. Pure and
// thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vwb/link/link_record.hpp"

namespace kestrum {

inline constexpr std::uint64_t kVwbLinkHelloVersion = 4;

[[nodiscard]] std::string encode_vwb_link_hello(const std::optional<BackupKey16>& server_key);
[[nodiscard]] std::optional<vwb_link::Hello> decode_vwb_link_hello(std::string_view body);

// One line for PcIn and PcOut; for Roots as many lines of at most `max_body` bytes as the
// roots need, none when the header leaves 64 bytes or less.
[[nodiscard]] std::vector<std::string> encode_vwb_link_8045(const vwb_link::PcAnnouncement& announcement,
                                                            std::uint64_t max_body);
[[nodiscard]] std::optional<vwb_link::PcAnnouncement> decode_vwb_link_8045(std::string_view body);

[[nodiscard]] std::string encode_vwb_link_8046(const vwb_link::RelayRequest& request);
[[nodiscard]] std::optional<vwb_link::RelayRequest> decode_vwb_link_8046(std::string_view body);

[[nodiscard]] std::string encode_vwb_link_8047(const vwb_link::RelayAnswer& answer);
[[nodiscard]] std::optional<vwb_link::RelayAnswer> decode_vwb_link_8047(std::string_view body);

[[nodiscard]] constexpr std::uint64_t vwb_data_header_len() noexcept { return 59; }

} // namespace kestrum
