#include "links/frames/link_login.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "encoding/ascii_case.hpp"
#include "encoding/unsigned_decimal.hpp"
#include "links/frames/link_frame_writer.hpp"
#include "links/frames/link_payload_tokens.hpp"
#include "protocol/frames/ascii_words.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum {

namespace {

using protocol::MessageType;

constexpr std::size_t kLoginFields = 9;
constexpr std::size_t kLoginFieldsWithTls = 10;
constexpr std::size_t kReplyFields = 4;

// Whether two of the names are equal ignoring ASCII case; sorted copies keep a long list
// from costing a comparison per pair.
bool has_repeated_name(std::span<const std::string> names) {
  std::vector<std::string> folded;
  folded.reserve(names.size());
  for (const std::string& name : names) {
    folded.push_back(encoding::ascii_lowercase(name));
  }
  std::sort(folded.begin(), folded.end());
  return std::adjacent_find(folded.begin(), folded.end()) != folded.end();
}

bool contains_name(std::span<const std::string> names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [name](const std::string& candidate) {
    return encoding::ascii_iequals(candidate, name);
  });
}

bool is_valid_target_host(std::string_view host) noexcept {
  return !host.empty() && !encoding::has_ascii_control(host);
}

std::string join_names(std::span<const std::string> given, std::string_view console_name) {
  std::vector<std::string> taken;
  const auto take = [&taken](std::string_view name) {
    if (!name.empty() && !contains_name(taken, name)) {
      taken.emplace_back(name);
    }
  };
  for (const std::string& name : given) {
    take(name);
  }
  take(console_name);
  std::string joined;
  for (const std::string& name : taken) {
    if (!joined.empty()) {
      joined += ' ';
    }
    joined += name;
  }
  return joined;
}

std::string join_ids(std::span<const std::int32_t> given, std::int32_t own) {
  std::vector<std::int32_t> ids(given.begin(), given.end());
  ids.push_back(own);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string joined;
  for (const std::int32_t id : ids) {
    if (!joined.empty()) {
      joined += ' ';
    }
    joined += fmt::format_int(id).c_str();
  }
  return joined;
}

} // namespace

LinkIdentity current_link_identity(const LinkIdentity& identity, const LinkConsoleName& console_name) {
  LinkIdentity current = identity;
  if (console_name) {
    current.console_name = console_name();
  }
  return current;
}

std::optional<std::vector<std::string>> parse_link_name_list(std::string_view text) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (const std::optional<std::string_view> piece = protocol::next_ascii_word(text, at)) {
    names.emplace_back(*piece);
  }
  if (has_repeated_name(names)) {
    return std::nullopt;
  }
  return names;
}

std::optional<std::vector<std::int32_t>> parse_link_id_list(std::string_view text) {
  std::vector<std::int32_t> ids;
  std::size_t at = 0;
  while (const std::optional<std::string_view> piece = protocol::next_ascii_word(text, at)) {
    const auto id = protocol::parse_strict_decimal(*piece);
    if (!id) {
      return std::nullopt;
    }
    ids.push_back(*id);
  }
  std::vector<std::int32_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    return std::nullopt;
  }
  return ids;
}

std::optional<LinkFrame> build_link_login(std::string_view target_host, std::uint16_t target_port,
                                          const LinkIdentity& identity,
                                          std::span<const std::int32_t> ids,
                                          std::span<const std::string> names, bool utf8,
                                          bool network_build_19, bool tls) {
  LinkPayloadWriter writer(utf8);
  writer.push_text(target_host);
  writer.push_u64(target_port);
  writer.push_text(identity.server_name);
  writer.push_text(network_build_19 ? "19" : "18");
  writer.push_i32(identity.server_id);
  writer.push_text(identity.console_name);
  writer.push_text(identity.software);
  writer.push_text(join_names(names, identity.console_name));
  writer.push_text(join_ids(ids, identity.server_id));
  if (network_build_19 && tls) {
    writer.push_text("5");
  }
  return std::move(writer).into_frame(protocol::wire(MessageType::ServerLinkLogin));
}

std::optional<LinkLogin> parse_link_login(const LinkFrame& frame, bool utf8) {
  if (!frame.is(MessageType::ServerLinkLogin)) {
    return std::nullopt;
  }
  auto fields = decode_payload_tokens(utf8, frame.payload.view());
  if (!fields || (fields->size() != kLoginFields && fields->size() != kLoginFieldsWithTls)) {
    return std::nullopt;
  }
  std::vector<std::string>& f = *fields;
  const auto port = encoding::parse_unsigned_decimal(f[1], 65535);
  const auto server_id = protocol::parse_strict_decimal(f[4]);
  if (!port || !is_valid_target_host(f[0]) || !server_id) {
    return std::nullopt;
  }
  auto names = parse_link_name_list(f[7]);
  if (!names || !contains_name(*names, f[5])) {
    return std::nullopt;
  }
  auto ids = parse_link_id_list(f[8]);
  if (!ids || std::find(ids->begin(), ids->end(), *server_id) == ids->end()) {
    return std::nullopt;
  }
  LinkLogin login;
  login.target_host = encoding::ascii_lowercase(f[0]);
  login.target_port = static_cast<std::uint16_t>(*port);
  login.server_name = std::move(f[2]);
  login.network_build = std::move(f[3]);
  login.server_id = *server_id;
  login.console_name = std::move(f[5]);
  login.software = std::move(f[6]);
  login.names = std::move(*names);
  login.ids = std::move(*ids);
  if (f.size() == kLoginFieldsWithTls) {
    login.tls_request = std::move(f[9]);
  }
  return login;
}

std::optional<LinkFrame> build_link_login_reply(const LinkIdentity& identity, bool utf8,
                                                bool reply_flag) {
  LinkPayloadWriter writer(utf8);
  writer.push_text(identity.server_name);
  writer.push_i32(identity.server_id);
  writer.push_text(identity.console_name);
  writer.push_text(identity.software);
  if (!reply_flag) {
    writer.push_i32(0);
  }
  return std::move(writer).into_frame(protocol::wire(MessageType::ServerLinkLoginReply));
}

std::optional<LinkIdentity> parse_link_login_reply(const LinkFrame& frame, bool utf8) {
  if (!frame.is(MessageType::ServerLinkLoginReply)) {
    return std::nullopt;
  }
  auto fields = decode_payload_tokens(utf8, frame.payload.view());
  if (!fields || fields->size() < kReplyFields) {
    return std::nullopt;
  }
  const auto server_id = protocol::parse_strict_decimal((*fields)[1]);
  if (!server_id) {
    return std::nullopt;
  }
  return LinkIdentity{.server_name = std::move((*fields)[0]),
                      .software = std::move((*fields)[3]),
                      .console_name = std::move((*fields)[2]),
                      .server_id = *server_id};
}

} // namespace kestrum
