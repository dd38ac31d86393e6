// Fuzzes how a private message to a service pseudo-user is read (the service named by
// the first token, the verb, the arguments) under both text switches. Checks:
//   - the verb is valid UTF-8, and "help" whenever there are fewer than two tokens;
//   - the arguments are a view into the payload, after the verb's token;
//   - a verb found in a verb table is exactly one of its words (no prefix matches);
//   - the service of a name is the name's ASCII lower case among the four names.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "encoding/ascii_case.hpp"
#include "encoding/utf8.hpp"
#include "fuzz_check.hpp"
#include "protocol/frames/payload_fields.hpp"
#include "service_users/service_verbs.hpp"
#include "texts/notice_frames.hpp"

using kestrum::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const kestrum::protocol::TokenList tokens = kestrum::protocol::tokenize_payload(payload);
  for (const bool utf8 : {true, false}) {
    const kestrum::ServiceVerb read = kestrum::read_service_verb(payload, utf8);
    check(kestrum::encoding::is_valid_utf8(read.verb));
    if (tokens.size() < 2) {
      check(read.verb == "help");
      check(read.arguments.empty());
    }
    if (!read.arguments.empty()) {
      check(read.arguments.data() >= payload.data());
      check(read.arguments.data() + read.arguments.size() <= payload.data() + payload.size());
      check(tokens.size() >= 3);
      check(read.arguments.data() >= payload.data() + tokens[1].end);
    }
    if (kestrum::operserv_channel_verb_message_type(read.verb) ||
        kestrum::operserv_verb_message_type(read.verb) ||
        kestrum::chanserv_verb_message_type(read.verb)) {
      check(!read.verb.empty() && read.verb.size() <= 12);
    }
  }
  if (!tokens.empty()) {
    const std::string_view name = tokens[0].in(payload);
    const std::string lowered = kestrum::encoding::ascii_lowercase(name);
    const bool named = lowered == "operserv" || lowered == "nickserv" || lowered == "chanserv" ||
                       lowered == "msgserv";
    check(kestrum::service_pseudo_user_named(name).has_value() == named);
  }
  return 0;
}
