#pragma once

// The link login (8000), sent by the dialling server, and its reply (8001), sent by the
// accepting one. The dialling side writes an opener 920 "00" and the login with
// big-endian headers; the accepting router reads the login with parse_link_login.
//
// Byte grammar (SP one space; fields read with the payload tokenizer and decoded in the
// link's text encoding; the builders quote a field that holds a space):
//
//   8000 = host SP port SP server-name SP build SP server-id SP console-name SP
//          software SP name-list SP id-list [ SP tls-request ]
//     host       non-empty, no byte below 0x20 and no 0x7F; kept in ASCII lower case
//     port       an optional "+", then decimal digits, 0..65535
//     build      "19" or "18" (kept as text)
//     server-id  strict decimal 1..2147483647: digits only, no leading zero
//     name-list  names split at SP, HT, LF, FF, CR; no name twice (ASCII case ignored);
//                must hold console-name (ASCII case ignored)
//     id-list    strict decimals split at the same white space; no id twice; must hold
//                server-id
//     tls-request "5" when network build 19 and TLS are asked for (kept as text)
//   8001 = server-name SP server-id SP console-name SP software [ SP "0" ] *( SP any )
//     server-id  strict decimal 1..2147483647; fields after the fourth are ignored
//
// The parsers refuse (none) on any broken rule and never say which: a peer learns
// nothing of why its login was refused. Pure and thread-safe; parsed records own their
// texts.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "links/frames/link_frame.hpp"

namespace kestrum {

// A server's part of both messages: this server's in those it builds, the peer's as a
// reply reads. The caller fills the console name from the live console name each time
// it builds one, so a rename reaches the next login.
struct LinkIdentity {
  std::string server_name;
  std::string software;
  std::string console_name;
  std::int32_t server_id = 0; // 1..2147483647

  friend bool operator==(const LinkIdentity&, const LinkIdentity&) = default;
};

// The live console user name: the operator may rename the console while links run, and
// every login, reply and duplicate-console check must carry the name of that moment.
using LinkConsoleName = std::function<std::string()>;

// `identity` with its console name read now from `console_name`; `identity` as it is
// when `console_name` is empty.
[[nodiscard]] LinkIdentity current_link_identity(const LinkIdentity& identity,
                                                 const LinkConsoleName& console_name);

struct LinkLogin {
  std::string target_host; // ASCII lower case
  std::uint16_t target_port = 0;
  std::string server_name;
  std::string network_build;
  std::int32_t server_id = 0;
  std::string console_name;
  std::string software;
  std::vector<std::string> names;
  std::vector<std::int32_t> ids;
  std::optional<std::string> tls_request;

  friend bool operator==(const LinkLogin&, const LinkLogin&) = default;
};

// The login to a link target. Name list: `names` in order without the empty ones, then
// the console name, each name only at its first appearance (ASCII case ignored). Id
// list: `ids` and the own server id, ascending, without repeats. The tenth field only
// when both `network_build_19` and `tls` are set. None when a text cannot be encoded
// with the text flag (`utf8`; the dialling side uses CP932).
[[nodiscard]] std::optional<LinkFrame> build_link_login(std::string_view target_host,
                                                        std::uint16_t target_port,
                                                        const LinkIdentity& identity,
                                                        std::span<const std::int32_t> ids,
                                                        std::span<const std::string> names,
                                                        bool utf8, bool network_build_19,
                                                        bool tls);

// None for a frame of another type and for any login the grammar refuses.
[[nodiscard]] std::optional<LinkLogin> parse_link_login(const LinkFrame& frame, bool utf8);

// The reply; the trailing "0" is written only when `reply_flag` is clear. None when a
// text cannot be encoded.
[[nodiscard]] std::optional<LinkFrame> build_link_login_reply(const LinkIdentity& identity,
                                                              bool utf8, bool reply_flag);

// None for a frame of another type, fewer than four fields or a server id that does not
// read.
[[nodiscard]] std::optional<LinkIdentity> parse_link_login_reply(const LinkFrame& frame, bool utf8);

// The names of a name list (none for a repeated name); an empty text is an empty list.
[[nodiscard]] std::optional<std::vector<std::string>> parse_link_name_list(std::string_view text);
// The ids of an id list (none for a repeated id or one that is not a strict decimal).
[[nodiscard]] std::optional<std::vector<std::int32_t>> parse_link_id_list(std::string_view text);

} // namespace kestrum
