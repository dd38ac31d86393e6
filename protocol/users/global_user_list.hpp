#pragma once

// The global user list (831): a privileged listing of online users.
//
// Byte grammar:
//   831 in  = [ pattern *( SP option ) ]   ; tokens as tokenize_payload reads them
//       option = "a" / "-a" / "-admin" / "-administrator" / "c" / "-c" / "-console"
//              / "e" / "-e" / "-elite" / "m" / "-m" / "-mod" / "-moderator" / "-mods"
//              / "u" / "-u" / "-user" / "l" / "-l" / "-leech" / "-cl" / "-cloak"
//              / "-notshare" / "-showshared" / "-showclient" / "-showsoftware"
//              / "-showserver" / ( "i" / "-ip" ) SP ip / ( "-client" / "-software" ) SP text
//   831 out = empty                        ; ends a listing
//   a listing line (sent as the text of a 205) = nick SP ip [ SP count ] *( SP quoted )
//
// The request's fields are owned copies of the lower-cased, re-encoded payload (see the
// decoder).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

struct GlobalUserListRequest {
  std::string pattern = "*";
  std::string ip_filter = "*";
  std::optional<std::string> client_filter;
  bool console = false;
  bool elite = false;
  bool admin = false;
  bool moderator = false;
  bool user = false;
  bool leech = false;
  bool cloak = false;
  bool not_sharing = false;
  bool show_shared = false;
  bool show_client = false;
  bool show_server = false;

  friend bool operator==(const GlobalUserListRequest&, const GlobalUserListRequest&) = default;
};

// NotThisType for another type. The payload is decoded strictly in the session's
// encoding (`utf8`), lower-cased (full Unicode mapping) and encoded back strictly, so the
// request arrives in one canonical lower-case form; a failure of any step is Malformed
// (the message chain then leaves the frame to later rows). The pattern is token 0 ("*"
// without tokens); options are read only when there are at least two tokens, from token
// 0 on (so a lone option word is just the pattern). Option words match the lower-cased
// tokens exactly (so -ADMIN works like -admin, and filters arrive in lower case);
// unknown words are skipped; a value word is not read as an option; "i", "-ip",
// "-client" and "-software" without a following token are ignored; a later value
// replaces an earlier one.
[[nodiscard]] DecodeOutcome<GlobalUserListRequest> decode_global_user_list(const Frame& frame,
                                                                           bool utf8);

// One listing line: nick, a space and ip; then a space and the count when given; then
// for each text given, a space and quote_field of it.
[[nodiscard]] std::string build_global_user_list_line(std::string_view nick, std::string_view ip,
                                                      std::optional<std::uint64_t> count,
                                                      std::optional<std::string_view> first_text,
                                                      std::optional<std::string_view> second_text);

// The empty 831 frame that ends a listing (fits every limit, so it cannot fail).
[[nodiscard]] SharedBytes encode_global_user_list_end();

} // namespace kestrum::protocol
