// Fuzzes the decoders of the notice, single-user command, operator, ping, link control
// and transfer messages with any type and payload. Input: byte 0 picks the type (an
// index into the handled types, or 0xFF followed by a raw little-endian type), the next
// byte holds the two text-encoding flags and a payload limit, the rest is the payload.
// Every decoder sees every frame. Checks:
//   - a decoder claims exactly its own types (NotThisType or none for all others);
//   - every decoded view lies inside the payload, and a link form's origin and inner
//     record lie inside it too;
//   - a link form decodes only when the client decoder reads the bytes after the origin;
//   - numbers read from 10120 encode back to a 10120 that reads the same;
//   - transcoding keeps the type, returns the same bytes for equal flags, yields valid
//     UTF-8 when the target is UTF-8, and handles only the reply types;
//   - the type-4 echo answers only type 4, with the frame's exact wire bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "encoding/utf8.hpp"
#include "fuzz_check.hpp"
#include "protocol/session/data_port_error.hpp"
#include "protocol/shares/direct_browse.hpp"
#include "protocol/session/echo.hpp"
#include "protocol/links/link_command.hpp"
#include "protocol/links/link_ping.hpp"
#include "protocol/users/operator_command.hpp"
#include "protocol/users/queue_limit.hpp"
#include "protocol/session/reboot_request.hpp"
#include "protocol/session/server_control.hpp"
#include "protocol/session/server_ping.hpp"
#include "protocol/users/targeted_command.hpp"
#include "protocol/shares/transfer.hpp"
#include "protocol/session/user_ping.hpp"

namespace {

using namespace kestrum::protocol;

using kestrum::fuzz::check;

constexpr std::array<std::uint16_t, 36> kTypes = {
    4,    203,  204,  206,  500,   501,   606,   607,   608,   609,   611, 619,
    622,  623,  626,  640,  641,   642,   750,   751,   752,   821,   822, 8002,
    8028, 8108, 8124, 8128, 10100, 10101, 10110, 10111, 10120, 10200, 205, 0,
};

bool one_of(std::uint16_t type, std::initializer_list<std::uint16_t> types) {
  for (const std::uint16_t t : types) {
    if (t == type) {
      return true;
    }
  }
  return false;
}

struct Payload {
  std::string_view bytes;

  void inside(std::string_view part) const {
    // An empty view may sit anywhere (a default-constructed view has no address).
    if (part.empty()) {
      return;
    }
    check(part.data() >= bytes.data() && part.data() + part.size() <= bytes.data() + bytes.size());
  }
  void inside(const std::optional<std::string_view>& part) const {
    if (part) {
      inside(*part);
    }
  }
};

// The claim rule every DecodeOutcome decoder follows.
template <typename Outcome>
void check_claim(const Outcome& outcome, std::uint16_t type,
                 std::initializer_list<std::uint16_t> own) {
  check(outcome.is_not_this_type() == !one_of(type, own));
}

// The inner frame a link form decoded: the same type over the inner payload's bytes.
Frame inner_frame(const Frame& frame, std::string_view inner) {
  return Frame{frame.message_type, frame.payload.slice_of(inner)};
}

void fuzz_targeted(const Frame& frame, const Payload& p) {
  const auto registration = decode_register_user_request(frame);
  if (const TargetedCommand* command = registration.parsed()) {
    p.inside(command->target);
    p.inside(command->second);
    p.inside(command->third);
    p.inside(command->fourth);
    check(command->payload.view() == p.bytes);
  }
  check_claim(registration, frame.message_type, {10200});
}

void fuzz_single_user(const Frame& frame, const Payload& p) {
  const std::uint16_t type = frame.message_type;
  const auto queue = decode_queue_limit(frame);
  check_claim(queue, type, {619});
  if (const auto* request = queue.parsed()) {
    p.inside(request->first);
    p.inside(request->second);
    p.inside(request->third);
    check(request->payload == p.bytes);
  }
  if (const auto linked = decode_linked_queue_limit(frame)) {
    check(type == 619);
    p.inside(linked->origin);
    p.inside(linked->message.payload);
    check(decode_queue_limit(inner_frame(frame, linked->message.payload)) ==
          DecodeOutcome<QueueLimitRequest>(linked->message));
  }

  const auto browse = decode_direct_browse(frame);
  check_claim(browse, type, {640, 641, 642});
  if (const auto* request = browse.parsed()) {
    p.inside(request->nick);
    check(static_cast<std::uint16_t>(640 + static_cast<int>(request->kind)) == type);
  }
  if (const auto linked = decode_linked_direct_browse(frame)) {
    check(type == 640 || type == 641);
    p.inside(linked->origin);
    p.inside(linked->message.payload);
    check(decode_direct_browse(inner_frame(frame, linked->message.payload)) ==
          DecodeOutcome<DirectBrowseRequest>(linked->message));
  }

  const auto ping = decode_server_ping(frame);
  check_claim(ping, type, {750});
  if (const auto* server = ping.parsed()) {
    p.inside(*server);
  }

  const auto reboot = decode_reboot_request(frame);
  check(reboot.has_value() == (type == 8128));
  if (reboot) {
    check(reboot->view() == p.bytes);
  }
}

void fuzz_operator(const Frame& frame, const Payload& p) {
  const std::uint16_t type = frame.message_type;
  // Any payload: the level change is read from its bytes alone, the sender's name of a
  // relayed one already cut off.
  if (const auto change = decode_set_user_level(p.bytes)) {
    p.inside(change->target);
    p.inside(change->level);
  }
  for (const auto& outcome : {decode_redirect_client(frame), decode_cycle_client(frame)}) {
    if (const auto* split = outcome.parsed()) {
      p.inside(split->first);
      p.inside(split->rest);
    }
  }
  check_claim(decode_redirect_client(frame), type, {821});
  check_claim(decode_cycle_client(frame), type, {822});

  const auto control = decode_server_control(frame);
  check_claim(control, type, {10100, 10101, 10110, 10111});
  if (const auto* command = control.parsed()) {
    p.inside(command->argument);
    if (command->kind != ServerControlKind::Connect) {
      check(!command->argument.empty());
      const char first = command->argument.front();
      const char last = command->argument.back();
      for (const char c : {first, last}) {
        check(c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r');
      }
    }
  }

  const auto port_error = decode_data_port_error(frame);
  check_claim(port_error, type, {626});
  if (const auto* report = port_error.parsed()) {
    p.inside(report->nick);
    p.inside(report->rest);
  }

  const auto user_ping = decode_ping_message(frame);
  check_claim(user_ping, type, {751, 752});
  if (const auto* message = user_ping.parsed()) {
    p.inside(message->target);
    p.inside(message->rest);
    check(message->message_type == type);
  }
  if (is_server_pong(frame)) {
    check(type == 752 && p.bytes.size() == 6);
  }

  const auto link_ping = decode_link_ping(frame);
  check_claim(link_ping, type, {10120});
  if (const auto* message = link_ping.parsed()) {
    if (message->pingall) {
      p.inside(message->pingall->first);
      p.inside(message->pingall->second);
    }
    // The numbers survive a round trip through the encoder.
    if (const auto again = encode_link_ping(message->server_id, message->number)) {
      const auto reread = decode_link_ping(*again);
      check(reread.is_parsed() && reread.value().server_id == message->server_id &&
            reread.value().number == message->number && !reread.value().pingall);
    } else {
      check(message->server_id == 0 || message->number == 0);
    }
  }

  if (const auto message = decode_link_channel_text(frame)) {
    check(type == 8028);
    p.inside(message->first);
    p.inside(message->rest);
  }
  if (const auto message = decode_link_timed_note(frame)) {
    check(type == 8002);
    p.inside(message->first);
    p.inside(message->rest);
  }
}

void fuzz_transfer(const Frame& frame, const Payload& p, bool source_utf8, bool target_utf8,
                   std::size_t max_payload) {
  const std::uint16_t type = frame.message_type;
  const auto request = decode_transfer_request(frame);
  check_claim(request, type, {203, 500, 608, 609});
  if (const auto* decoded = request.parsed()) {
    p.inside(decoded->nick);
    p.inside(decoded->filename);
    p.inside(decoded->rest);
    check(transfer_request_type(decoded->kind) == type);
  }
  if (const auto linked = decode_linked_transfer_request(frame)) {
    check(one_of(type, {203, 500, 608, 609}));
    p.inside(linked->origin);
    p.inside(linked->message.nick);
    p.inside(linked->message.filename);
    p.inside(linked->message.rest);
    p.inside(linked->message.payload);
    check(decode_transfer_request(inner_frame(frame, linked->message.payload)) ==
          DecodeOutcome<TransferRequest>(linked->message));
  }

  const auto converted = transcode_transfer_frame(frame, source_utf8, target_utf8);
  const bool handled = one_of(type, {204, 206, 501, 607, 609, 642});
  if (!handled) {
    check(!converted);
  } else if (source_utf8 == target_utf8) {
    check(converted && converted->payload.view() == p.bytes);
  }
  if (converted) {
    check(converted->message_type == type);
    if (target_utf8 && !source_utf8) {
      check(kestrum::encoding::is_valid_utf8(converted->payload.view()));
    }
  }

  const auto echoed = echo_type4_frame(frame, max_payload);
  check(echoed.has_value() == (type == 4));
  if (echoed) {
    check(echoed->has_value() == (p.bytes.size() <= max_payload));
    if (echoed->has_value()) {
      const std::string_view bytes = echoed->value().view();
      check(bytes.size() == p.bytes.size() + kFrameHeaderSize);
      check(bytes.substr(kFrameHeaderSize) == p.bytes);
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  std::uint16_t type = 0;
  std::size_t offset = 1;
  if (data[0] == 0xFF) {
    if (size < 4) {
      return 0;
    }
    type = static_cast<std::uint16_t>(data[1] | data[2] << 8);
    offset = 3;
  } else {
    type = kTypes[data[0] % kTypes.size()];
  }
  const std::uint8_t flags = data[offset++];
  const bool source_utf8 = (flags & 1) != 0;
  const bool target_utf8 = (flags & 2) != 0;
  const std::size_t max_payload = static_cast<std::size_t>(flags >> 2) * 4;

  const std::string_view bytes(reinterpret_cast<const char*>(data) + offset, size - offset);
  const Frame frame{type, SharedBytes::copy_of(bytes)};
  const Payload p{frame.payload.view()};

  fuzz_targeted(frame, p);
  fuzz_single_user(frame, p);
  fuzz_operator(frame, p);
  fuzz_transfer(frame, p, source_utf8, target_utf8, max_payload);
  return 0;
}
