#include "vwb/link/link_message_codec.hpp"

#include <utility>

#include "encoding/utf8.hpp"
#include "protocol/frames/message_type.hpp"
#include "vwb/link/link_fields.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

using namespace vwb_link;

std::optional<std::uint16_t> parse_message_type(std::string_view token) noexcept {
  const auto value = parse_vwb_u64(token);
  if (!value || *value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(*value);
}

std::string pc_header(std::string_view word, const VwbOwnerIdentity& identity,
                      const BackupKey16& pc_id) {
  std::string line(word);
  line.push_back(' ');
  append_identity(line, identity);
  line.push_back(' ');
  append_key(line, pc_id);
  return line;
}

struct LineOf8045 {
  std::uint64_t max_body;
  std::vector<std::string> operator()(const PcIn& in) const {
    std::string line = pc_header("pc in", in.identity, in.pc_id);
    line.append(in.flag ? " 1 " : " 0 ");
    append_u64(line, in.first);
    line.push_back(' ');
    append_u64(line, in.second);
    line.push_back(' ');
    if (in.hash) {
      append_key(line, *in.hash);
    } else {
      line.push_back('-');
    }
    return {std::move(line)};
  }
  std::vector<std::string> operator()(const PcOut& out) const {
    return {pc_header("pc out", out.identity, out.pc_id)};
  }
  std::vector<std::string> operator()(const Roots& roots) const {
    const std::string header = pc_header("roots", roots.identity, roots.pc_id);
    if (roots.roots.empty() || max_body <= header.size() + 64) {
      return {};
    }
    const std::uint64_t per_line = (max_body - header.size()) / 65;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < roots.roots.size(); at += per_line) {
      std::string line = header;
      for (std::size_t i = at; i < roots.roots.size() && i < at + per_line; ++i) {
        line.push_back(' ');
        append_key(line, roots.roots[i]);
      }
      lines.push_back(std::move(line));
    }
    return lines;
  }
};

std::optional<PcAnnouncement> read_pc_in(const Tokens& tokens) {
  const auto identity = parse_vwb_identity(tokens[2], tokens[3]);
  const auto pc_id = parse_key_hex<16>(tokens[4]);
  const auto flag = parse_vwb_flag(tokens[5]);
  const auto first = parse_vwb_u64(tokens[6]);
  const auto second = parse_vwb_u64(tokens[7]);
  std::optional<BackupKey32> hash;
  if (tokens[8] != "-") {
    hash = parse_key_hex<32>(tokens[8]);
    if (!hash) {
      return std::nullopt;
    }
  }
  if (!identity || !pc_id || !flag || !first || *first > 4294967295U || !second ||
      *second > 65535) {
    return std::nullopt;
  }
  return PcIn{*identity, *pc_id, *flag, static_cast<std::uint32_t>(*first),
              static_cast<std::uint16_t>(*second), hash};
}

std::optional<PcAnnouncement> read_roots(std::string_view body) {
  // A roots line may carry more tokens than the fixed layouts: walk it instead.
  if (!encoding::is_valid_utf8(body)) {
    return std::nullopt;
  }
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = body.find(' ', start);
    const std::string_view token =
        body.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    if (token.empty()) {
      return std::nullopt;
    }
    tokens.push_back(token);
    if (space == std::string_view::npos) {
      break;
    }
    start = space + 1;
  }
  if (tokens.size() < 5 || tokens[0] != "roots") {
    return std::nullopt;
  }
  const auto identity = parse_vwb_identity(tokens[1], tokens[2]);
  const auto pc_id = parse_key_hex<16>(tokens[3]);
  if (!identity || !pc_id) {
    return std::nullopt;
  }
  Roots roots{*identity, *pc_id, {}};
  roots.roots.reserve(tokens.size() - 4);
  for (std::size_t i = 4; i < tokens.size(); ++i) {
    const auto root = parse_key_hex<32>(tokens[i]);
    if (!root) {
      return std::nullopt;
    }
    roots.roots.push_back(*root);
  }
  return roots;
}

std::optional<RelayRequest> read_relay_pc(std::string_view body) {
  const auto header = split_vwb_link_header(body, 7);
  if (!header || header->tokens[1] != "pc" || header->tail.empty()) {
    return std::nullopt;
  }
  const Tokens& t = header->tokens;
  const auto key = parse_key_hex<16>(t[0]);
  const auto type = parse_message_type(t[2]);
  const auto identity = parse_vwb_identity(t[4], t[5]);
  const auto pc_id = parse_key_hex<16>(t[6]);
  if (!key || !type || !identity || !pc_id) {
    return std::nullopt;
  }
  RelayRole role = RelayRole::Fragment;
  if (t[3] == "fragment") {
    if (*type != wire(MessageType::BackupPlacementNotice) &&
        *type != wire(MessageType::BackupProvideNotice)) {
      return std::nullopt;
    }
  } else if (t[3] == "holder") {
    if (*type != wire(MessageType::BackupProvideNotice)) {
      return std::nullopt;
    }
    role = RelayRole::Holder;
  } else {
    return std::nullopt;
  }
  return RelayPc{*key, *type, role, *identity, *pc_id, std::string(header->tail)};
}

std::optional<RelayRequest> read_relay_data(std::string_view body) {
  const auto header = split_vwb_link_header(body, 3);
  if (!header || header->tokens[1] != "data" || header->tail.empty()) {
    return std::nullopt;
  }
  const auto key = parse_key_hex<16>(header->tokens[0]);
  const auto offset = parse_vwb_u64(header->tokens[2]);
  if (!key || !offset) {
    return std::nullopt;
  }
  return RelayData{*key, *offset, std::string(header->tail)};
}

} // namespace

std::string encode_vwb_link_hello(const std::optional<BackupKey16>& server_key) {
  std::string body;
  append_u64(body, kVwbLinkHelloVersion);
  body.push_back(' ');
  if (server_key) {
    append_key(body, *server_key);
  } else {
    body.push_back('-');
  }
  return body;
}

std::optional<Hello> decode_vwb_link_hello(std::string_view body) {
  const Tokens tokens = split_tokens(body);
  if (!tokens.valid || tokens.count != 2) {
    return std::nullopt;
  }
  const auto version = parse_vwb_u64(tokens[0]);
  if (!version) {
    return std::nullopt;
  }
  if (tokens[1] == "-") {
    return Hello{*version, std::nullopt};
  }
  const auto key = parse_key_hex<16>(tokens[1]);
  if (!key) {
    return std::nullopt;
  }
  return Hello{*version, *key};
}

std::vector<std::string> encode_vwb_link_8045(const PcAnnouncement& announcement,
                                              std::uint64_t max_body) {
  return std::visit(LineOf8045{max_body}, announcement);
}

std::optional<PcAnnouncement> decode_vwb_link_8045(std::string_view body) {
  if (body.starts_with("roots ")) {
    return read_roots(body);
  }
  const Tokens tokens = split_tokens(body);
  if (!tokens.valid || tokens[0] != "pc") {
    return std::nullopt;
  }
  if (tokens.count == 9 && tokens[1] == "in") {
    return read_pc_in(tokens);
  }
  if (tokens.count == 5 && tokens[1] == "out") {
    const auto identity = parse_vwb_identity(tokens[2], tokens[3]);
    const auto pc_id = parse_key_hex<16>(tokens[4]);
    if (!identity || !pc_id) {
      return std::nullopt;
    }
    return PcOut{*identity, *pc_id};
  }
  return std::nullopt;
}

std::string encode_vwb_link_8046(const RelayRequest& request) {
  std::string body;
  std::visit(
      [&body](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        append_key(body, value.relay_key);
        if constexpr (std::is_same_v<T, RelayPc>) {
          body.append(" pc ");
          append_u64(body, value.message_type);
          body.append(value.role == RelayRole::Holder ? " holder " : " fragment ");
          append_identity(body, value.identity);
          body.push_back(' ');
          append_key(body, value.pc_id);
          body.push_back(' ');
          body.append(value.payload);
        } else if constexpr (std::is_same_v<T, RelayData>) {
          body.append(" data ");
          append_u64(body, value.offset);
          body.push_back(' ');
          body.append(value.data);
        } else if constexpr (std::is_same_v<T, RelayGet>) {
          body.append(" get ");
          append_key(body, value.hash);
          body.push_back(' ');
          append_u64(body, value.start);
          body.push_back(' ');
          append_u64(body, value.end);
        } else {
          body.append(" drop");
        }
      },
      request);
  return body;
}

std::optional<RelayRequest> decode_vwb_link_8046(std::string_view body) {
  if (const Tokens tokens = split_tokens(body); tokens.valid) {
    if (tokens.count == 5 && tokens[1] == "get") {
      const auto key = parse_key_hex<16>(tokens[0]);
      const auto hash = parse_key_hex<32>(tokens[2]);
      const auto start = parse_vwb_u64(tokens[3]);
      const auto end = parse_vwb_u64(tokens[4]);
      if (key && hash && start && end && *start < *end) {
        return RelayGet{*key, *hash, *start, *end};
      }
      return std::nullopt;
    }
    if (tokens.count == 2 && tokens[1] == "drop") {
      const auto key = parse_key_hex<16>(tokens[0]);
      if (key) {
        return RelayDrop{*key};
      }
      return std::nullopt;
    }
  }
  if (auto data = read_relay_data(body)) {
    return data;
  }
  return read_relay_pc(body);
}

std::string encode_vwb_link_8047(const RelayAnswer& answer) {
  std::string body;
  if (const auto* gone = std::get_if<RelayGone>(&answer)) {
    append_key(body, gone->relay_key);
    body.append(" gone");
    return body;
  }
  const auto& reply = std::get<RelayReply>(answer);
  append_key(body, reply.relay_key);
  body.push_back(' ');
  append_u64(body, reply.message_type);
  body.push_back(' ');
  body.append(reply.payload);
  return body;
}

std::optional<RelayAnswer> decode_vwb_link_8047(std::string_view body) {
  if (const Tokens tokens = split_tokens(body);
      tokens.valid && tokens.count == 2 && tokens[1] == "gone") {
    const auto key = parse_key_hex<16>(tokens[0]);
    if (key) {
      return RelayGone{*key};
    }
    return std::nullopt;
  }
  const auto header = split_vwb_link_header(body, 2);
  if (!header || header->tail.empty()) {
    return std::nullopt;
  }
  const auto key = parse_key_hex<16>(header->tokens[0]);
  const auto type = parse_message_type(header->tokens[1]);
  if (!key || !type ||
      (*type != wire(MessageType::BackupPlaced) && *type != wire(MessageType::BackupStorageData))) {
    return std::nullopt;
  }
  return RelayReply{*key, *type, std::string(header->tail)};
}

} // namespace kestrum
