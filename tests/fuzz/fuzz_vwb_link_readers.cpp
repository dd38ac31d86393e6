// Fuzzes the readers of the backup link messages 8041 to 8047 with any body. Checks:
//   - what a reader accepts writes back to a body that reads to the same value (numbers
//     and rates may be spelled differently: leading zeros, "0.50");
//   - a catalog chunk views the tail of the body it was read from;
//   - a deletion's key is the body after its revision, byte for byte;
//   - the 8044 reader takes digits only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "vwb/link/link_message_codec.hpp"
#include "vwb/link/link_record_codec.hpp"

namespace {

using namespace kestrum;

using kestrum::fuzz::check;

void check_records(std::string_view body) {
  if (const auto decoded = decode_vwb_link_8042(body)) {
    if (const auto* chunk = std::get_if<vwb_link::CatalogChunk>(&*decoded)) {
      check(chunk->index < chunk->total && chunk->revision != 0);
      check(chunk->chunk.data() + chunk->chunk.size() == body.data() + body.size());
      const auto lines = chunk_vwb_link_records(chunk->revision, chunk->identity, chunk->pc_id,
                                                chunk->chunk, 70000);
      check(chunk->chunk.empty() == lines.empty());
    } else {
      const auto& record = std::get<VwbLinkRecord>(*decoded);
      const auto line = encode_vwb_link_record_line(record);
      check(line.has_value());
      const auto again = decode_vwb_link_8042(*line);
      check(again && std::get<VwbLinkRecord>(*again) == record);
    }
  }
  if (const auto tombstone = decode_vwb_link_8043(body)) {
    check(body.ends_with(tombstone->record_key));
    const auto frames = vwb_record_link_frames(*tombstone, 0);
    check(frames.size() == 1 && decode_vwb_link_8043(frames[0].payload.view()) == tombstone);
  }
  if (decode_vwb_link_8044(body)) {
    check(!body.empty() && body.find_first_not_of("0123456789") == std::string_view::npos);
  }
}

void check_messages(std::string_view body) {
  if (const auto hello = decode_vwb_link_hello(body)) {
    const auto again = decode_vwb_link_hello(encode_vwb_link_hello(hello->server_key));
    check(again && again->server_key == hello->server_key);
  }
  if (const auto announcement = decode_vwb_link_8045(body)) {
    const auto lines = encode_vwb_link_8045(*announcement, 70000);
    check(lines.size() == 1 && decode_vwb_link_8045(lines[0]) == announcement);
  }
  if (const auto request = decode_vwb_link_8046(body)) {
    check(decode_vwb_link_8046(encode_vwb_link_8046(*request)) == request);
  }
  if (const auto answer = decode_vwb_link_8047(body)) {
    check(decode_vwb_link_8047(encode_vwb_link_8047(*answer)) == answer);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check_records(body);
  check_messages(body);
  return 0;
}
