#pragma once

// How the command families of linked servers read their payloads, before anything is
// looked up or delivered: what each takes from the bytes, and which payloads it turns
// away. The families (link_command_executor and its neighbours) act on what these give.
//
// Pure; thread-safe. Free of the asynchronous runtime, so a fuzz build can read them.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "links/link_command_origin.hpp"

namespace kestrum {

// 205 "sender target text": the target decoded in the link's encoding, and the frame the
// recipient's server is handed, "sender text" (the sender's bytes as sent, the text as
// the payload holds it from the third token on; "sender " when there is none).
// Refused: fewer than two non-empty tokens ("missing-fields"), a target that does not
// decode ("target-encoding").
struct LinkedPrivateMessage {
  std::string target;
  std::string client_form;
};
[[nodiscard]] std::expected<LinkedPrivateMessage, std::string_view>
read_linked_private_message(bool utf8, std::string_view payload);

// 8034 "target word text": the target and word decoded strictly, the text lossily. None
// when either of the first two fields is empty or missing, or does not decode.
struct LinkedUserMessage {
  std::string target;
  std::string word;
  std::string text;
};
[[nodiscard]] std::optional<LinkedUserMessage> read_linked_user_message(bool utf8,
                                                                        std::string_view payload);

// 8033's arguments after the actor: decoded strictly, each '=' read as a space (so
// "name=value" is two words). None when they do not decode.
[[nodiscard]] std::optional<std::string> read_linked_config_arguments(bool utf8,
                                                                      std::string_view arguments);

// 10203 "sender mode-text": the raw bytes after the first space; none without a space.
[[nodiscard]] std::optional<std::string_view> read_linked_user_mode(std::string_view payload);

// 652 "sender state": the payload decoded; Dropped when it does not decode, NotExecuted
// when it has no space after a non-empty first part.
[[nodiscard]] std::expected<std::string, LinkCommandOutcome> read_linked_cloak(bool utf8,
                                                                               std::string_view payload);


} // namespace kestrum
