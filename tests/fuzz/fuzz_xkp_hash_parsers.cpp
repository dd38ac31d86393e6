// Fuzzes the readers of the extension's hash messages with any payload. The first input
// byte picks the reader (even: hash request, odd: proof reply); the rest is the payload.
// Checks:
//   - a find request reads back from "find " and its root's digits;
//   - attach entries have a size of at least 1 and names free of control bytes;
//   - a proof's data is exactly the payload's tail and it holds no more siblings than the
//     payload has room for; checking it as a piece never fails loudly.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "protocol/extension/xkp_hash.hpp"

namespace {

using namespace kestrum::protocol;

using kestrum::fuzz::check;

void check_request(std::string_view payload) {
  const auto request = parse_hash_request(payload);
  if (!request)
    return;
  if (const auto* find = std::get_if<XkpFindRequest>(&*request)) {
    check(payload == "find " + xkp_hash_to_hex(find->root));
    return;
  }
  const auto& attach = std::get<XkpAttachRequest>(*request);
  check(!attach.entries.empty());
  for (const AttachEntry& entry : attach.entries) {
    check(entry.size >= 1);
    check(!entry.name.empty());
    for (const char c : entry.name)
      check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  }
}

void check_reply(std::string_view payload) {
  const auto reply = parse_proof_reply(payload);
  if (!reply)
    return;
  if (const auto* absent = std::get_if<XkpAbsentReply>(&*reply)) {
    check(payload.starts_with("absent " + xkp_hash_to_hex(absent->root) + ' '));
    return;
  }
  const auto& proof = std::get<XkpPieceProof>(*reply);
  check(!proof.data.empty());
  check(payload.ends_with(proof.data));
  check(proof.siblings.size() * 65 < payload.size());
  (void)verify_xkp_piece(proof.root, proof.piece * kXkpPieceSize + proof.data.size(), proof.piece,
                         proof.siblings, proof.data);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0)
    check_request(payload);
  else
    check_reply(payload);
  return 0;
}
