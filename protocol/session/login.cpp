#include "protocol/session/login.hpp"

#include <cstring>

#include <fmt/format.h>

namespace kestrum::protocol {

namespace {

struct ScannedField {
  std::string_view value;
  std::size_t next = 0; // reading position after the field
};

// Reads one login field starting at `pos` with the login's strict quote rules.
std::expected<ScannedField, LoginDecodeError>
scan_login_field(std::string_view payload, std::size_t pos, std::uint8_t field) {
  using Kind = LoginDecodeError::Kind;
  const std::size_t n = payload.size();
  while (pos < n && payload[pos] == ' ') {
    ++pos;
  }
  if (pos == n) {
    return std::unexpected(LoginDecodeError{Kind::MissingField, field});
  }
  if (payload[pos] == '"') {
    const std::size_t close = payload.find('"', pos + 1);
    if (close == std::string_view::npos || (close + 1 < n && payload[close + 1] != ' ')) {
      return std::unexpected(LoginDecodeError{Kind::BadQuoting, field});
    }
    return ScannedField{payload.substr(pos + 1, close - pos - 1), close + 1};
  }
  std::size_t end = payload.find(' ', pos);
  if (end == std::string_view::npos) {
    end = n;
  }
  const std::string_view value = payload.substr(pos, end - pos);
  if (value.find('"') != std::string_view::npos) {
    return std::unexpected(LoginDecodeError{Kind::BadQuoting, field});
  }
  return ScannedField{value, end};
}

// The first token of a 701 payload, or none when it has no token.
std::optional<std::string_view> first_token_of(std::string_view payload) {
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.empty()) {
    return std::nullopt;
  }
  return tokens[0].in(payload);
}

} // namespace

std::string error_debug(const LoginDecodeError& error) {
  using Kind = LoginDecodeError::Kind;
  switch (error.kind) {
  case Kind::ContainsNul:
    return "ContainsNul";
  case Kind::MissingField:
    return fmt::format("MissingField({})", error.field);
  case Kind::BadQuoting:
    return fmt::format("BadQuoting({})", error.field);
  case Kind::InvalidPort:
    return "InvalidPort";
  case Kind::InvalidLinkSpeed:
    return "InvalidLinkSpeed";
  }
  return "Unknown";
}

DecodeOutcome<LoginRequest, LoginDecodeError> decode_login(const Frame& frame) {
  using Kind = LoginDecodeError::Kind;
  if (!frame.is(MessageType::Login)) {
    return NotThisType{};
  }
  const std::string_view payload = frame.payload.view();
  if (!payload.empty() && std::memchr(payload.data(), '\0', payload.size()) != nullptr) {
    return LoginDecodeError{Kind::ContainsNul, 0};
  }

  std::array<std::string_view, 5> fields;
  std::size_t pos = 0;
  for (std::uint8_t i = 0; i < fields.size(); ++i) {
    auto scanned = scan_login_field(payload, pos, static_cast<std::uint8_t>(i + 1));
    if (!scanned) {
      return scanned.error();
    }
    fields[i] = scanned->value;
    pos = scanned->next;
  }

  // Numbers are checked only once every field is present, the port first.
  const auto port = parse_u16_digits(fields[2]);
  if (!port) {
    return LoginDecodeError{Kind::InvalidPort, 0};
  }
  const auto speed = parse_u16_digits(fields[4]);
  if (!speed || *speed > 10) {
    return LoginDecodeError{Kind::InvalidLinkSpeed, 0};
  }
  return LoginRequest{
      .nick = fields[0],
      .password = fields[1],
      .port = *port,
      .client_info = fields[3],
      .link_speed = static_cast<std::uint8_t>(*speed),
      .extra = payload.substr(pos),
  };
}

std::expected<SharedBytes, FrameCodecError> encode_login_error(std::string_view text,
                                                               std::size_t max_payload) {
  return encode_frame(wire(MessageType::LoginError), text, max_payload);
}

std::expected<std::vector<SharedBytes>, FrameCodecError>
encode_dashed_error_block(std::span<const std::string_view> lines, std::size_t max_payload) {
  constexpr std::string_view kDashes = "--";
  const std::uint16_t type = wire(MessageType::ErrorMessage);
  std::vector<SharedBytes> frames;
  const std::size_t count = lines.size() + 2;
  frames.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view payload = i == 0 || i + 1 == count ? kDashes : lines[i - 1];
    auto encoded = encode_frame(type, payload, max_payload);
    if (!encoded) {
      return std::unexpected(encoded.error());
    }
    frames.push_back(std::move(*encoded));
  }
  return frames;
}

Frame build_error_message_frame(SharedBytes payload) {
  return Frame{wire(MessageType::ErrorMessage), std::move(payload)};
}

DecodeOutcome<std::string_view> decode_change_password(const Frame& frame) {
  if (!frame.is(MessageType::ChangePassword)) {
    return NotThisType{};
  }
  const auto token = first_token_of(frame.payload.view());
  if (!token) {
    return Malformed{};
  }
  return *token;
}

std::optional<LinkedChangePassword> decode_linked_change_password(const Frame& frame) {
  if (!frame.is(MessageType::ChangePassword)) {
    return std::nullopt;
  }
  const auto split = split_link_sender(frame.payload.view());
  if (!split || split->rest.empty()) {
    return std::nullopt;
  }
  return LinkedChangePassword{split->sender, split->rest};
}

DecodeOutcome<GhostRequestPayload> decode_ghost_request(const Frame& frame) {
  if (!frame.is(MessageType::Ghost)) {
    return NotThisType{};
  }
  const std::string_view payload = frame.payload.view();
  if (payload.empty()) {
    return GhostRequestPayload{};
  }
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.size() < 2) {
    return Malformed{};
  }
  return GhostRequestPayload{GhostRequestPayload::Form::Pair, tokens[0].in(payload),
                             tokens[1].in(payload)};
}

SharedBytes encode_empty_ghost() {
  return encode_empty_frame(wire(MessageType::Ghost));
}

std::optional<std::string_view> decode_client_blocklist_request(const Frame& frame) {
  return frame.payload_if(MessageType::ClientBlockList);
}

std::optional<std::string_view> decode_remote_config_variable_request(const Frame& frame) {
  return frame.payload_if(MessageType::RemoteConfigVariable);
}

std::optional<std::string_view> decode_remote_config_variable_all_request(const Frame& frame) {
  return frame.payload_if(MessageType::RemoteConfigVariableAll);
}

std::optional<std::string_view> decode_link_server_quit(const Frame& frame) {
  return frame.payload_if(MessageType::LinkServerQuit);
}

std::optional<SharedBytes> answer_resume_request(const Frame& frame) {
  if (!frame.is(MessageType::ResumeRequest)) {
    return std::nullopt;
  }
  return encode_empty_frame(wire(MessageType::ResumeEnd));
}

std::expected<SharedBytes, FrameCodecError> encode_frame_of_type(std::uint16_t message_type,
                                                                 std::string_view payload,
                                                                 std::size_t max_payload) {
  return encode_frame(message_type, payload, max_payload);
}

} // namespace kestrum::protocol
