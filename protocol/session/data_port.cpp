#include "protocol/session/data_port.hpp"

#include <string>

namespace kestrum::protocol {

namespace {

constexpr std::uint32_t kMaxLinkSpeed = 10;

std::optional<PortOrSpeed::Kind> data_port_request_kind(const Frame& frame) noexcept {
  if (frame.is(MessageType::DataPortRequest)) {
    return PortOrSpeed::Kind::Port;
  }
  if (frame.is(MessageType::LinkSpeedRequest)) {
    return PortOrSpeed::Kind::LinkSpeed;
  }
  return std::nullopt;
}

DataPortRequest parse_data_port_request(std::string_view payload, PortOrSpeed::Kind kind) {
  const TokenList tokens = tokenize_payload(payload);
  return DataPortRequest{
      .nick = tokens.size() > 0 ? tokens[0].in(payload) : std::string_view{},
      .value = tokens.size() > 1 ? tokens[1].in(payload) : std::string_view{},
      .payload = payload,
      .kind = kind,
  };
}

} // namespace

DecodeOutcome<std::uint8_t> decode_link_speed_change(const Frame& frame) {
  if (!frame.is(MessageType::LinkSpeedChange)) {
    return NotThisType{};
  }
  const auto value = parse_int32(frame.payload.view());
  if (!value || static_cast<std::uint32_t>(*value) > kMaxLinkSpeed) {
    return Malformed{};
  }
  return static_cast<std::uint8_t>(*value);
}

DecodeOutcome<std::uint16_t> decode_data_port_change(const Frame& frame) {
  if (!frame.is(MessageType::DataPortChange)) {
    return NotThisType{};
  }
  const auto port = parse_port_number(frame.payload.view());
  if (!port) {
    return Malformed{};
  }
  return *port;
}

std::optional<LinkedDataPortChange> decode_linked_data_port_change(const Frame& frame) {
  if (!frame.is(MessageType::DataPortChange)) {
    return std::nullopt;
  }
  const auto split = split_link_sender(frame.payload.view());
  if (!split) {
    return std::nullopt;
  }
  const auto port = parse_port_number(split->rest);
  if (!port) {
    return std::nullopt;
  }
  return LinkedDataPortChange{split->sender, *port};
}

std::optional<Frame> encode_linked_message_703(std::string_view nick, std::string_view port_text) {
  if (nick.empty() || nick.find(' ') != std::string_view::npos ||
      !parse_port_number(port_text)) {
    return std::nullopt;
  }
  return Frame{wire(MessageType::DataPortChange),
               SharedBytes::freeze(space_joined(nick, port_text))};
}

std::optional<DataPortRequest> decode_data_port_request(const Frame& frame) {
  const auto kind = data_port_request_kind(frame);
  if (!kind) {
    return std::nullopt;
  }
  return parse_data_port_request(frame.payload.view(), *kind);
}

std::optional<LinkedDataPortRequest> decode_linked_data_port_request(const Frame& frame) {
  const auto kind = data_port_request_kind(frame);
  if (!kind) {
    return std::nullopt;
  }
  const auto split = split_link_sender(frame.payload.view());
  if (!split) {
    return std::nullopt;
  }
  return LinkedDataPortRequest{split->sender, parse_data_port_request(split->rest, *kind)};
}

std::uint16_t message_type_of(const DataPortRequest& request) noexcept {
  return request.kind == PortOrSpeed::Kind::Port ? wire(MessageType::DataPortRequest)
                                                 : wire(MessageType::LinkSpeedRequest);
}

std::optional<PortOrSpeed> read_port_or_speed(const DataPortRequest& request) noexcept {
  return parse_port_or_speed(message_type_of(request), request.value);
}

} // namespace kestrum::protocol
