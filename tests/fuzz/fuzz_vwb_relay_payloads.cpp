// Fuzzes the readers of the client payloads carried inside device relay messages (the
// relayed 9342 and 9362 notices of 8046 "pc", the 9344 and 9365 answers of 8047). The
// whole input is the body. Checks:
//   - an accepted notice begins with its key in hex and carries its hash in hex;
//   - an accepted confirmation is exactly "<key hex> <root hex>";
//   - the answers read out of an 8047 body agree with the readers of their payloads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "protocol/frames/message_type.hpp"
#include "vwb/link/link_message_codec.hpp"
#include "vwb/link/relay_payloads.hpp"

namespace {

using namespace kestrum;

using kestrum::fuzz::check;

void check_notices(std::string_view body) {
  const auto key = parse_key_hex<16>(body.substr(0, 32));
  const BackupKey16 probe = key.value_or(BackupKey16{});
  for (const std::uint16_t type :
       {protocol::wire(protocol::MessageType::BackupPlacementNotice),
        protocol::wire(protocol::MessageType::BackupProvideNotice), std::uint16_t{9344}}) {
    const auto notice = read_vwb_relayed_notice(probe, type, body);
    if (!notice) {
      continue;
    }
    check(type != 9344 && key.has_value());
    check(body.starts_with(hex_encode(key_bytes(probe)) + " "));
    check(body.find(hex_encode(key_bytes(notice->hash))) != std::string_view::npos);
    check(!notice->size || type == protocol::wire(protocol::MessageType::BackupPlacementNotice));
  }
}

void check_answers(std::string_view body) {
  if (const auto placed = read_vwb_relayed_placed(body)) {
    check(body == hex_encode(key_bytes(placed->key)) + " " +
                      hex_encode(key_bytes(placed->root)));
  }
  const auto answer = decode_vwb_link_8047(body);
  if (!answer) {
    return;
  }
  if (const auto* reply = std::get_if<vwb_link::RelayReply>(&*answer)) {
    const bool names = vwb_storage_data_names(reply->relay_key, reply->payload);
    check(names == reply->payload.starts_with(hex_encode(key_bytes(reply->relay_key)) + " "));
    if (const auto placed = read_vwb_relayed_placed(reply->payload)) {
      check(reply->payload.size() == 32 + 1 + 64);
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check_notices(body);
  check_answers(body);
  return 0;
}
