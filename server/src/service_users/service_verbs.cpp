#include "service_users/service_verbs.hpp"

#include <array>
#include <utility>

#include "encoding/unicode_case.hpp"
#include "protocol/frames/payload_fields.hpp"
#include "protocol/frames/session_text.hpp"

namespace kestrum {
namespace {

using VerbRow = std::pair<std::string_view, std::uint16_t>;

template <std::size_t N>
std::optional<std::uint16_t> find_verb(const std::array<VerbRow, N>& rows, std::string_view verb) {
  for (const auto& [word, type] : rows) {
    if (word == verb) {
      return type;
    }
  }
  return std::nullopt;
}

constexpr std::array<VerbRow, 10> kOperServChannelVerbs{{
    {"op", 10204},
    {"deop", 10205},
    {"kick", 829},
    {"cban", 422},
    {"cunban", 423},
    {"cbanlist", 420},
    {"cbanclear", 424},
    {"chanlevel", 823},
    {"chanlimit", 826},
    {"clearchan", 820},
}};

constexpr std::array<VerbRow, 22> kOperServVerbs{{
    {"um", 10203},           {"usermode", 10203}, {"nuke", 611},         {"muzzle", 622},
    {"unmuzzle", 623},       {"cloak", 652},      {"links", 10112},      {"stats", 10115},
    {"whowas", 10121},       {"connect", 10100},  {"disconnect", 10101}, {"killserver", 10110},
    {"removeserver", 10111}, {"reconfig", 800},   {"restart", 8104},     {"config", 810},
    {"redirect", 821},       {"cycle", 822},      {"register", 10200},   {"block", 8105},
    {"unblock", 8106},       {"blocklist", 8107},
}};

constexpr std::array<VerbRow, 17> kChanServVerbs{{
    {"op", 10204},
    {"deop", 10205},
    {"voice", 10211},
    {"unvoice", 10212},
    {"kick", 829},
    {"ban", 422},
    {"unban", 423},
    {"banlist", 420},
    {"banclear", 424},
    {"clear", 820},
    {"drop", 10207},
    {"invite", 10210},
    {"level", 823},
    {"limit", 826},
    {"mode", 10209},
    {"topic", 410},
    {"wallop", 10208},
}};

} // namespace

ServiceVerb read_service_verb(std::string_view payload, bool utf8) {
  ServiceVerb read{std::string("help"), std::string_view()};
  const protocol::TokenList tokens = protocol::tokenize_payload(payload);
  if (tokens.size() < 2) {
    return read;
  }
  if (const std::optional<std::string> verb =
          protocol::decode_session_text(utf8, tokens[1].in(payload))) {
    read.verb = encoding::unicode_lowercase(*verb);
  }
  if (const std::optional<protocol::TokenRange> tail =
          protocol::payload_tail_after_tokens(payload, 2)) {
    read.arguments = tail->in(payload);
  }
  return read;
}

std::optional<std::uint16_t> operserv_channel_verb_message_type(std::string_view verb) {
  return find_verb(kOperServChannelVerbs, verb);
}

std::optional<std::uint16_t> operserv_verb_message_type(std::string_view verb) {
  return find_verb(kOperServVerbs, verb);
}

std::optional<std::uint16_t> chanserv_verb_message_type(std::string_view verb) {
  return find_verb(kChanServVerbs, verb);
}

} // namespace kestrum
