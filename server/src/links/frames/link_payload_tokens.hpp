#pragma once

// The payload of the link messages 400, 401 and 8008 read as a list of texts: split
// with the payload tokenizer (protocol/frames/payload_fields.hpp: single spaces separate
// tokens, a token that opens with a double quote runs to a quote followed by a space or
// the end) and every token decoded strictly in the link's text encoding (UTF-8 when
// `utf8`, else CP932).
//
// One undecodable token refuses the whole payload (none), so the receive side never
// acts on part of a message; an empty payload is an empty list, not a refusal. Pure and
// thread-safe; the texts are new strings and the payload is only read.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

[[nodiscard]] std::optional<std::vector<std::string>> decode_payload_tokens(bool utf8,
                                                                           std::string_view payload);

} // namespace kestrum
