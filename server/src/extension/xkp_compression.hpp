#pragma once

// Packed containers: runs of bulky result frames compressed into one frame of type 9230,
// and the unpacking of such a frame when a client sends one.
//
// Byte grammar:
//
//   block     = *frame [ tail ]          ; frames back to back (protocol/frames/frame.hpp)
//   container = length:u16le 9230:u16le zlib-stream
//   zlib-stream inflates to *frame       ; whole frames, none of type 9230, nothing else
//
// The zlib stream has its RFC 1950 header and Adler-32 trailer and is deflated at level 6
// in one pass. Only types 201, 202, 212, 213 and 9275 are ever packed.
//
// Pure: no I/O and no shared state; every function may run on any thread (the session
// runs them on the blocking-work pool so deflate and inflate never stall its task).
//
// Errors: ContainerRejection is a plain enum; error_text() gives the reason word that
// diagnostic lines print ("corrupt", "too-large", "partial", "nested", "worker"),
// error_debug() the variant name.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/frames/frame.hpp"

namespace kestrum {

// Whether frames of this type may be packed into a container.
[[nodiscard]] bool is_packable_type(std::uint16_t message_type) noexcept;

// Appends to `output` either one container holding `run` or `run` itself; true when it
// compressed. A run shorter than `threshold`, one whose compressed stream would be longer
// than `limit` (or than a frame can carry), one that does not shrink (stream + 4 bytes
// not strictly below the run) and a deflate failure all append the run unchanged. An
// empty run appends nothing.
bool compress_run(std::string_view run, std::size_t limit, std::size_t threshold,
                  std::string& output);

// Packs the packable runs of `block`: consecutive packable frames whose sizes (payload +
// 4) add up to at most `limit` form one run; any other frame, or a packable frame larger
// than `limit`, ends the run and is copied unchanged; a tail that is not a whole frame is
// copied unchanged at the end. A new block when at least one run was compressed, else
// none (the caller sends `block` as it is).
[[nodiscard]] std::optional<std::string> pack_containers(std::string_view block, std::size_t limit,
                                                         std::size_t threshold);

enum class ContainerRejection : std::uint8_t {
  Corrupt,  // not one complete zlib stream covering the whole payload
  TooLarge, // inflates to more than the allowed output
  Partial,  // the inflated bytes end inside a frame
  Nested,   // an inner frame is itself a container
  Worker,   // the pool task running the unpacking failed
};

[[nodiscard]] std::string error_text(ContainerRejection rejection);
[[nodiscard]] std::string error_debug(ContainerRejection rejection);

// The inner frames of a container payload, in order, each payload a slice of one shared
// copy of the inflated bytes, or the rejection. At most `max_output` bytes are inflated:
// exactly `max_output` is accepted, one more is TooLarge. Memory used is bounded by
// max_output + 1 bytes whatever the payload claims.
[[nodiscard]] std::expected<std::vector<protocol::Frame>, ContainerRejection>
unpack_container(std::string_view payload, std::size_t max_output);

} // namespace kestrum
