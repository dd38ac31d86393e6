// Fuzzes decode_payload_tokens, the token reader of the link messages 400, 401 and 8008,
// with arbitrary payloads under both text switches. Checks:
//   - an empty payload gives an empty list;
//   - a payload is refused exactly when one of its tokens does not decode, and
//     otherwise gives one text per token, each the strict decode of its token;
//   - every text is valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "encoding/utf8.hpp"
#include "fuzz_check.hpp"
#include "links/frames/link_payload_tokens.hpp"
#include "protocol/frames/payload_fields.hpp"
#include "protocol/frames/session_text.hpp"

using kestrum::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const kestrum::protocol::TokenList tokens = kestrum::protocol::tokenize_payload(payload);
  for (const bool utf8 : {true, false}) {
    const auto texts = kestrum::decode_payload_tokens(utf8, payload);
    if (payload.empty()) {
      check(texts.has_value() && texts->empty());
    }
    bool every_token_decodes = true;
    for (const auto& token : tokens) {
      every_token_decodes =
          every_token_decodes &&
          kestrum::protocol::decode_session_text(utf8, token.in(payload)).has_value();
    }
    check(texts.has_value() == every_token_decodes);
    if (!texts) {
      continue;
    }
    check(texts->size() == tokens.size());
    for (std::size_t i = 0; i < texts->size(); ++i) {
      check(kestrum::encoding::is_valid_utf8((*texts)[i]));
      check(kestrum::protocol::decode_session_text(utf8, tokens[i].in(payload)) == (*texts)[i]);
    }
  }
  return 0;
}
