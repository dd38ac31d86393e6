// Fuzzes the readers of client backup requests with any payload: the field splitters,
// counts and tags, the 9330 and 9374 readers and the owner proof reader of 9337/9376
// (with its Base64url credential). Checks:
//   - split fields are non-empty, hold no space and join back to the payload;
//   - head fields and the rest join back to the payload;
//   - a count reads back to its own text but for leading zeros;
//   - what the 9330, 9374 and proof readers accept writes back to the same text (counts
//     but for leading zeros).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "encoding/base64.hpp"
#include "vwb/requests/owner_proof.hpp"
#include "vwb/requests/request_fields.hpp"

namespace {

using namespace kestrum;

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

template <std::size_t N> std::string hex_of(const std::array<std::uint8_t, N>& key) {
  return hex_of(std::string_view(reinterpret_cast<const char*>(key.data()), N));
}

std::string_view without_leading_zeros(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') {
    digits.remove_prefix(1);
  }
  return digits;
}

void check_splits(std::string_view payload) {
  if (const auto fields = split_request_fields(payload)) {
    std::string joined;
    for (const std::string_view field : *fields) {
      check(!field.empty() && field.find(' ') == std::string_view::npos);
      joined.append(joined.empty() ? "" : " ").append(field);
    }
    check(joined == payload);
    for (const std::string_view field : *fields) {
      if (const auto count = parse_request_count(field)) {
        check(std::to_string(*count) == without_leading_zeros(field));
      }
    }
  }
  for (std::size_t n = 1; n <= 4; ++n) {
    if (const auto head = split_head_fields(payload, n)) {
      std::string joined;
      for (std::size_t i = 0; i < n; ++i) {
        check(!head->head[i].empty() && head->head[i].find(' ') == std::string_view::npos);
        joined.append(head->head[i]).append(" ");
      }
      check(joined + std::string(head->rest) == payload);
    }
  }
}

void check_readers(std::string_view payload) {
  if (const auto inventory = parse_inventory_fields(payload)) {
    check(payload.size() > 33 && payload.substr(0, 33) == hex_of(inventory->pc_id) + " ");
    const std::string_view offered = payload.substr(33);
    check(inventory->offered ? std::to_string(*inventory->offered) == without_leading_zeros(offered)
                             : offered == "-");
  }
  if (const auto share = parse_key_share_fields(payload)) {
    check(share->revision > 0 && share->revision <= static_cast<std::uint64_t>(INT64_MAX));
    check(!share->share.empty());
    const std::size_t space = payload.find(' ');
    check(std::to_string(share->revision) == without_leading_zeros(payload.substr(0, space)));
    check(share->share == payload.substr(space + 1));
  }
  if (const auto proof = parse_owner_proof(payload)) {
    std::string written = hex_of(proof->owner_key) + " " + hex_of(proof->signature);
    if (proof->credential) {
      const auto decoded = encoding::decode_base64url(*proof->credential);
      check(decoded && !decoded->empty() && decoded->size() <= 1023);
      written += " " + *proof->credential;
    }
    check(written == payload);
  }
  for (const std::uint16_t type : {9330, 9337, 9348, 9370, 9374}) {
    if (const auto tag = request_tag(type, payload)) {
      check(!tag->empty());
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  check_splits(payload);
  check_readers(payload);
  return 0;
}
