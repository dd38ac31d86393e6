#include "protocol/users/global_user_list.hpp"

#include <array>

#include "encoding/unicode_case.hpp"
#include "protocol/frames/session_text.hpp"

namespace kestrum::protocol {

namespace {

enum class Option : std::uint8_t {
  Admin,
  Console,
  Elite,
  Moderator,
  AllStaff,
  User,
  Leech,
  Cloak,
  NotSharing,
  ShowShared,
  ShowClient,
  ShowServer,
  IpFilter,
  ClientFilter,
};

struct OptionWord {
  std::string_view word;
  Option option;
};

constexpr std::array kOptionWords{
    OptionWord{"a", Option::Admin},
    OptionWord{"-a", Option::Admin},
    OptionWord{"-admin", Option::Admin},
    OptionWord{"-administrator", Option::Admin},
    OptionWord{"c", Option::Console},
    OptionWord{"-c", Option::Console},
    OptionWord{"-console", Option::Console},
    OptionWord{"e", Option::Elite},
    OptionWord{"-e", Option::Elite},
    OptionWord{"-elite", Option::Elite},
    OptionWord{"m", Option::Moderator},
    OptionWord{"-m", Option::Moderator},
    OptionWord{"-mod", Option::Moderator},
    OptionWord{"-moderator", Option::Moderator},
    OptionWord{"-mods", Option::AllStaff},
    OptionWord{"u", Option::User},
    OptionWord{"-u", Option::User},
    OptionWord{"-user", Option::User},
    OptionWord{"l", Option::Leech},
    OptionWord{"-l", Option::Leech},
    OptionWord{"-leech", Option::Leech},
    OptionWord{"-cl", Option::Cloak},
    OptionWord{"-cloak", Option::Cloak},
    OptionWord{"-notshare", Option::NotSharing},
    OptionWord{"-showshared", Option::ShowShared},
    OptionWord{"-showclient", Option::ShowClient},
    OptionWord{"-showsoftware", Option::ShowClient},
    OptionWord{"-showserver", Option::ShowServer},
    OptionWord{"i", Option::IpFilter},
    OptionWord{"-ip", Option::IpFilter},
    OptionWord{"-client", Option::ClientFilter},
    OptionWord{"-software", Option::ClientFilter},
};

std::optional<Option> find_option(std::string_view token) {
  for (const auto& entry : kOptionWords) {
    if (entry.word == token) {
      return entry.option;
    }
  }
  return std::nullopt;
}

void apply_flag(GlobalUserListRequest& request, Option option) {
  switch (option) {
  case Option::Admin:
    request.admin = true;
    break;
  case Option::Console:
    request.console = true;
    break;
  case Option::Elite:
    request.elite = true;
    break;
  case Option::Moderator:
    request.moderator = true;
    break;
  case Option::AllStaff:
    request.console = request.elite = request.admin = request.moderator = true;
    break;
  case Option::User:
    request.user = true;
    break;
  case Option::Leech:
    request.leech = true;
    break;
  case Option::Cloak:
    request.cloak = true;
    break;
  case Option::NotSharing:
    request.not_sharing = true;
    break;
  case Option::ShowShared:
    request.show_shared = true;
    break;
  case Option::ShowClient:
    request.show_client = true;
    break;
  case Option::ShowServer:
    request.show_server = true;
    break;
  case Option::IpFilter:
  case Option::ClientFilter:
    break;
  }
}

} // namespace

DecodeOutcome<GlobalUserListRequest> decode_global_user_list(const Frame& frame, bool utf8) {
  if (!frame.is(MessageType::GlobalUserList)) {
    return NotThisType{};
  }
  const auto text = decode_session_text(utf8, frame.payload.view());
  if (!text) {
    return Malformed{};
  }
  // Lower-cased first, so option words and filters are read whatever their case.
  const auto canonical = encode_session_text_strict(utf8, encoding::unicode_lowercase(*text));
  if (!canonical) {
    return Malformed{};
  }
  const std::string_view payload = *canonical;
  const TokenList tokens = tokenize_payload(payload);

  GlobalUserListRequest request;
  if (tokens.empty()) {
    return request;
  }
  request.pattern = std::string(tokens[0].in(payload));
  if (tokens.size() < 2) {
    return request;
  }
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto option = find_option(tokens[i].in(payload));
    if (!option) {
      continue;
    }
    if (*option == Option::IpFilter || *option == Option::ClientFilter) {
      if (i + 1 == tokens.size()) {
        continue;
      }
      std::string value(tokens[++i].in(payload));
      if (*option == Option::IpFilter) {
        request.ip_filter = std::move(value);
      } else {
        request.client_filter = std::move(value);
      }
      continue;
    }
    apply_flag(request, *option);
  }
  return request;
}

std::string build_global_user_list_line(std::string_view nick, std::string_view ip,
                                        std::optional<std::uint64_t> count,
                                        std::optional<std::string_view> first_text,
                                        std::optional<std::string_view> second_text) {
  std::string line;
  line += nick;
  line += ' ';
  line += ip;
  if (count) {
    push_decimal_field(line, *count);
  }
  for (const auto& text : {first_text, second_text}) {
    if (text) {
      line += ' ';
      quote_field_into(line, *text);
    }
  }
  return line;
}

SharedBytes encode_global_user_list_end() {
  return encode_empty_frame(wire(MessageType::GlobalUserList));
}

} // namespace kestrum::protocol
