/*
 * Splits the payloads of relayed user commands into the fields their executors need, decoding
 * names by the link's text encoding. Each reader works on its own and keeps no state; a payload
 * that does not fit yields an empty optional or an error value. How strict a reader is differs:
 * some refuse empty words, others let them through.
 */
#include "linked_commands/linked_command_readers.hpp"

#include <algorithm>
#include <utility>

#include "encoding/space_words.hpp"
#include "protocol/frames/payload_fields.hpp"
#include "protocol/frames/session_text.hpp"

namespace kestrum {

namespace {

// The text cut at its first space when the word before it is not empty.
std::optional<encoding::WordAndRest> split_field(std::string_view text) {
  const std::optional<encoding::WordAndRest> parts = encoding::split_first_word(text);
  if (!parts || parts->word.empty()) {
    return std::nullopt;
  }
  return parts;
}

} // namespace

std::expected<LinkedPrivateMessage, std::string_view>
read_linked_private_message(bool utf8, std::string_view payload) {
  const protocol::TokenList tokens = protocol::tokenize_payload(payload);
  // Both leading tokens must be present and non-empty; the message text after them may be missing.
  if (tokens.size() < 2 || tokens[0].start == tokens[0].end || tokens[1].start == tokens[1].end) {
    return std::unexpected(std::string_view("missing-fields"));
  }
  std::optional<std::string> target = protocol::decode_session_text(utf8, tokens[1].in(payload));
  if (!target) {
    return std::unexpected(std::string_view("target-encoding"));
  }
  // The client form is the payload without its target: "alice bob hi" gives target "bob" and a
  // form starting with "alice ". Its bytes stay undecoded, unlike the target, and the space is
  // there even without a text.
  LinkedPrivateMessage message{std::move(*target), std::string(tokens[0].in(payload))};
  message.client_form += ' ';
  if (const auto text = protocol::payload_tail_after_tokens(payload, 2)) {
    message.client_form += text->in(payload);
  }
  return message;
}

std::optional<LinkedUserMessage> read_linked_user_message(bool utf8, std::string_view payload) {
  const auto head = split_field(payload);
  const auto word_and_text = head ? split_field(head->rest) : std::nullopt;
  if (!word_and_text) {
    return std::nullopt;
  }
  std::optional<std::string> target = protocol::decode_session_text(utf8, head->word);
  std::optional<std::string> word = protocol::decode_session_text(utf8, word_and_text->word);
  if (!target || !word) {
    return std::nullopt;
  }
  // Only the text is decoded lossily, so bad bytes there do not cost the message, as they would in
  // the target or the word.
  return LinkedUserMessage{std::move(*target), std::move(*word),
                           protocol::decode_session_text_lossy(utf8, word_and_text->rest)};
}

std::optional<std::string> read_linked_config_arguments(bool utf8, std::string_view arguments) {
  std::optional<std::string> text = protocol::decode_session_text(utf8, arguments);
  if (text) {
    // Every equals sign is replaced, not just the first: "a=b=c" becomes "a b c".
    std::ranges::replace(*text, '=', ' ');
  }
  return text;
}

std::optional<std::string_view> read_linked_user_mode(std::string_view payload) {
  // Unlike split_field, this accepts an empty first word. The result is a view, so the payload
  // must outlive it.
  const std::optional<encoding::WordAndRest> parts = encoding::split_first_word(payload);
  if (!parts) {
    return std::nullopt;
  }
  return parts->rest;
}

std::expected<std::string, LinkCommandOutcome> read_linked_cloak(bool utf8, std::string_view payload) {
  std::optional<std::string> text = protocol::decode_session_text(utf8, payload);
  if (!text) {
    return std::unexpected(LinkCommandOutcome::Dropped);
  }
  const std::size_t space = text->find(' ');
  // A non-empty word and a space are required, but nothing need follow: "alice " passes, and the
  // text is returned uncut.
  if (space == std::string::npos || space == 0) {
    return std::unexpected(LinkCommandOutcome::NotExecuted);
  }
  return std::move(*text);
}

} // namespace kestrum
