#include "protocol/users/friends.hpp"
#include "encoding/ascii_case.hpp"
#include "protocol/frames/ascii_words.hpp"

#include <algorithm>
#include <string_view>

namespace kestrum::protocol {

namespace {

[[nodiscard]] bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) noexcept {
  return encoding::ascii_iequals(a, b);
}

[[nodiscard]] std::string_view trim_leading_whitespace(std::string_view text) noexcept {
  const auto first = std::find_if_not(text.begin(), text.end(), is_ascii_whitespace);
  return text.substr(static_cast<std::size_t>(first - text.begin()));
}

[[nodiscard]] std::string_view trim_trailing_whitespace(std::string_view text) noexcept {
  while (!text.empty() && is_ascii_whitespace(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

} // namespace

DecodeOutcome<FriendsRequest> decode_friends_request(const Frame& frame) {
  using Kind = FriendsRequest::Kind;
  if (!frame.is(MessageType::Friends)) {
    return NotThisType{};
  }
  const std::string_view text = trim_leading_whitespace(frame.payload.view());
  if (text.empty()) {
    return Malformed{};
  }
  const auto word_end = std::find_if(text.begin(), text.end(), is_ascii_whitespace);
  const std::string_view word = text.substr(0, static_cast<std::size_t>(word_end - text.begin()));
  const std::string_view argument =
      trim_trailing_whitespace(trim_leading_whitespace(text.substr(word.size())));

  const bool add = equals_ascii_ignoring_case(word, "add");
  if (add || equals_ascii_ignoring_case(word, "remove")) {
    if (argument.empty()) {
      return Malformed{};
    }
    return FriendsRequest{add ? Kind::Add : Kind::Remove, std::string(argument)};
  }
  if (equals_ascii_ignoring_case(word, "list")) {
    return FriendsRequest{Kind::List, {}};
  }
  return FriendsRequest{Kind::UnknownCommand, {}};
}

} // namespace kestrum::protocol
