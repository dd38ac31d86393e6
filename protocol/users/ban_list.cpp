#include "protocol/users/ban_list.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

namespace kestrum::protocol {

namespace {

__extension__ typedef unsigned __int128 BanSecondsMagnitude;

// Appends a signed 128-bit number in decimal, with "-" when negative. The magnitude is
// taken in unsigned arithmetic so the most negative value does not overflow.
void append_signed_128(std::string& out, BanSeconds value) {
  BanSecondsMagnitude magnitude = static_cast<BanSecondsMagnitude>(value);
  if (value < 0) {
    out += '-';
    magnitude = ~magnitude + 1;
  }
  // 2^127 has 39 decimal digits.
  std::array<char, 40> digits{};
  std::size_t at = digits.size();
  do {
    digits[--at] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  out.append(digits.data() + at, digits.size() - at);
}

} // namespace

std::expected<SharedBytes, FrameCodecError>
encode_ban_list_entry(std::string_view user_mask, std::string_view address_mask,
                      std::string_view reason, std::uint64_t banned_at, BanSeconds seconds,
                      std::size_t max_payload) {
  std::string payload;
  payload.reserve(user_mask.size() + address_mask.size() + reason.size() + 66);
  payload += user_mask;
  payload += ' ';
  payload += address_mask;
  payload += " \"";
  payload += reason;
  payload += "\" ";
  payload += fmt::format_int(banned_at).str();
  payload += ' ';
  append_signed_128(payload, seconds);
  return encode_frame(wire(MessageType::BanListEntry), payload, max_payload);
}

SharedBytes encode_ban_list_end() {
  return encode_empty_frame(wire(MessageType::BanListEnd));
}

} // namespace kestrum::protocol
