// Fuzzes the small request decoders (password check, own port and speed changes,
// privileged port and speed requests, alter password, whole-payload requests, 10123)
// with any type and payload, and the text readers (user modes, 32-bit and port numbers,
// capability offers, punch results, share declarations) with the payload. Checks:
//   - each decoder answers "not mine" exactly for types other than its own;
//   - decoded views lie inside the payload, and a linked form's sender is non-empty,
//     holds no space and stands at the payload's start;
//   - decoded numbers are in range and agree with the number readers;
//   - user modes change only category bits;
//   - what the text readers accept writes back to the same text.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "protocol/session/data_port.hpp"
#include "protocol/extension/extension_text.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/users/moderation_request.hpp"
#include "protocol/session/password_check.hpp"
#include "protocol/frames/payload_fields.hpp"
#include "protocol/frames/payload_request.hpp"
#include "protocol/extension/xkp_hash.hpp"
#include "protocol/users/user_mode.hpp"

namespace {

using namespace kestrum::protocol;

using kestrum::fuzz::check;
using kestrum::fuzz::inside;

constexpr std::array<std::uint16_t, 20> kTypes = {
    11, 12, 603, 610, 613, 625, 700, 703, 753, 810, 8105, 8106, 8107, 8109, 8122, 10121,
    10123, 10124, 611, 0,
};

template <typename Outcome>
void check_kind(const Outcome& outcome, bool own_type) {
  check(outcome.is_not_this_type() == !own_type);
}

void check_sender(std::string_view sender, std::string_view payload) {
  check(!sender.empty() && sender.find(' ') == std::string_view::npos);
  check(sender.data() == payload.data());
}

void fuzz_frame_decoders(const Frame& frame) {
  const std::uint16_t type = frame.message_type;
  const std::string_view payload = frame.payload.view();

  const auto password = decode_password_check(frame);
  check_kind(password, type == 11);

  const auto speed = decode_link_speed_change(frame);
  check_kind(speed, type == 700);
  if (const auto* value = speed.parsed()) {
    check(*value <= 10);
    check(static_cast<std::uint32_t>(*parse_int32(payload)) == *value);
  }

  const auto port = decode_data_port_change(frame);
  check_kind(port, type == 703);
  if (const auto* value = port.parsed()) {
    check(parse_port_number(payload) == *value);
  }
  if (const auto linked = decode_linked_data_port_change(frame)) {
    check(type == 703);
    check_sender(linked->sender, payload);
    // Written back with the port in decimal, it reads the same.
    const auto again = encode_linked_message_703(linked->sender, std::to_string(linked->port));
    check(again && decode_linked_data_port_change(*again) == linked);
  }

  const auto request = decode_data_port_request(frame);
  check(request.has_value() == (type == 613 || type == 625));
  if (request) {
    check(request->payload == payload);
    check(inside(request->nick, payload) && inside(request->value, payload));
    check(message_type_of(*request) == type);
    if (const auto value = read_port_or_speed(*request)) {
      check(type == 613 || value->value <= 10);
    }
  }
  if (const auto linked = decode_linked_data_port_request(frame)) {
    check_sender(linked->sender, payload);
    check(inside(linked->request.payload, payload));
    check(linked->request.payload.data() == linked->sender.data() + linked->sender.size() + 1);
  }

  const auto alter = decode_alter_password(frame);
  check_kind(alter, type == 753);
  if (const auto* message = alter.parsed()) {
    check(inside(message->target, payload) && inside(message->password, payload));
  }
  if (const auto linked = decode_linked_alter_password(frame)) {
    check_sender(linked->origin, payload);
    check(inside(linked->message.password, payload));
  }

  check_kind(decode_whois_request(frame), type == 603);
  check_kind(decode_who_was_request(frame), type == 10121);
  check(decode_config_variable_request(frame).has_value() == (type == 810));
  check(decode_server_console_list_request(frame).has_value() == (type == 8109));
  check(decode_allowed_list_request(frame).has_value() == (type == 8122));
  if (const auto block = decode_filename_block_request(frame)) {
    check(block->message_type == type && type >= 8105 && type <= 8107);
  }
  if (const auto answer = answer_fixed_answer_query(frame, kWireMaxPayload)) {
    check(type == 10123 && answer->has_value());
  }
}

void fuzz_text_readers(std::string_view text, std::uint64_t mask, std::uint64_t bit,
                       bool privileged) {
  const std::uint64_t applied = apply_user_mode(mask, text, privileged);
  check((applied & ~ALL_USER_MODE_BITS) == (mask & ~ALL_USER_MODE_BITS));
  const std::string names = user_mode_names(applied, privileged);
  check(names.size() < 300);
  if (const auto entry = user_mode_entry_for_bit(bit)) {
    check(entry->bit == bit && (bit & ALL_USER_MODE_BITS) != 0);
  }

  if (const auto port = parse_port_number(text)) {
    check(parse_int32(text).has_value());
  }

  if (const auto offer = parse_capability_offer(text)) {
    // Leading zeros are allowed on reading, so compare the values, not the bytes.
    const auto again = parse_capability_offer(format_capability_list(offer->version, offer->codes));
    check(again == offer);
  }
  const auto punch = parse_punch_result(text);
  if (const auto* result = punch.parsed()) {
    check(text == "punched " + result->name + (result->success ? " ok" : " fail"));
  }
  if (const auto declaration = parse_share_declaration(text)) {
    if (declaration->kind == ShareDeclaration::Kind::Withdraw) {
      check(text == "withdraw");
    } else {
      check("declare " + xkp_hash_to_hex(declaration->digest) == text);
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) {
    return 0;
  }
  // Byte 0 picks a type of the table, or (past it) takes bytes 1 and 2 as a raw type;
  // the mask for the user-mode reader comes from the same header bytes.
  std::uint16_t type = 0;
  if (data[0] < kTypes.size() * 12) {
    type = kTypes[data[0] % kTypes.size()];
  } else {
    type = static_cast<std::uint16_t>(data[1] | data[2] << 8);
  }
  const std::uint64_t bit = std::uint64_t{1} << (data[1] % 64);
  const std::uint64_t mask = bit | std::uint64_t{data[2]} << (data[1] % 40);
  const bool privileged = (data[0] & 1) != 0;
  const std::string_view payload(reinterpret_cast<const char*>(data) + 3, size - 3);

  fuzz_frame_decoders(Frame{type, SharedBytes::copy_of(payload)});
  fuzz_text_readers(payload, mask, bit, privileged);
  return 0;
}
