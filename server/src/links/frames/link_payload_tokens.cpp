/*
 * Tokenizes the payload once, then decodes the token ranges in payload order and stops at the
 * first failure, so a returned list holds exactly one text per token, at the token's own index.
 */
#include "links/frames/link_payload_tokens.hpp"

#include "protocol/frames/payload_fields.hpp"
#include "protocol/frames/session_text.hpp"

namespace kestrum {

std::optional<std::vector<std::string>> decode_payload_tokens(bool utf8, std::string_view payload) {
  const protocol::TokenList tokens = protocol::tokenize_payload(payload);
  std::vector<std::string> texts;
  texts.reserve(tokens.size());
  for (const protocol::TokenRange& token : tokens) {
    auto text = protocol::decode_session_text(utf8, token.in(payload));
    if (!text) {
      return std::nullopt;
    }
    texts.push_back(std::move(*text));
  }
  return texts;
}

} // namespace kestrum
