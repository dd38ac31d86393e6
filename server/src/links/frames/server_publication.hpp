#pragma once

// Server publications (8011) and the two short link messages 8014 and 8029.
//
// Byte grammar (fields read with the payload tokenizer and decoded in the link's text
// encoding; texts written with the link text-field rule, numbers in plain decimal):
//
//   8011 = host SP port SP first-text SP server-id SP second-text SP parent-id SP
//          available SP nick [ SP extension ]
//     host        non-empty; kept in ASCII lower case
//     port        an optional "+", then decimal digits, 0..65535
//     server-id, parent-id  strict decimal 1..2147483647
//     available   exactly "0" or "1"
//     extension   exactly "0" or "1"; present only where the extension flag is set
//                 (Kestrum links)
//   8014 = name                       ; one field (the ban pair writes it unquoted)
//   8029 = server-name [ SP text [ SP flag ] *( SP any ) ]
//     server-name non-empty; text defaults to the server name; flag set only for "1"
//
// Decoders refuse (none) on any broken rule and never say which. Pure and thread-safe;
// decoded records own their texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "links/frames/link_frame.hpp"

namespace kestrum {

// A server of the linked network as its publication announces it. The alias text and
// flag are never written; the decoder leaves them empty and clear.
struct ServerPublication {
  std::string host;
  std::string alias;
  std::string first_text;
  std::string second_text;
  std::string attached_nick; // empty when none
  std::int32_t server_id = 0;
  std::int32_t parent_id = 0; // the server through which the published one is reached
  std::uint16_t port = 0;
  std::uint8_t available = 0; // 0 or 1
  bool alias_flag = false;
  std::uint8_t extension_flag = 0; // 0 or 1

  friend bool operator==(const ServerPublication&, const ServerPublication&) = default;
};

// The 8011; the ninth field only when `extension` is set. None when a text cannot be
// encoded with the text flag.
[[nodiscard]] std::optional<LinkFrame> encode_server_publication(const ServerPublication& publication,
                                                                 bool utf8, bool extension);

// Eight fields, or nine when `extension` is set (the link is a Kestrum link).
[[nodiscard]] std::optional<ServerPublication> decode_server_publication(const LinkFrame& frame,
                                                                         bool utf8, bool extension);

// The 8014 naming `name`, written whole (never quoted); none when the name cannot be
// encoded with the text flag.
[[nodiscard]] std::optional<LinkFrame> encode_link_name_message(std::string_view name, bool utf8);

// The text of an 8014 of exactly one field.
[[nodiscard]] std::optional<std::string> decode_link_name_message(const LinkFrame& frame, bool utf8);

struct ServerAlias {
  std::string server_name;
  std::string text;
  bool flag = false;

  friend bool operator==(const ServerAlias&, const ServerAlias&) = default;
};

[[nodiscard]] std::optional<LinkFrame> build_link_message_8029(std::string_view server_name,
                                                               std::string_view text,
                                                               std::uint8_t flag, bool utf8);
[[nodiscard]] std::optional<ServerAlias> decode_link_server_alias(const LinkFrame& frame,
                                                                  bool utf8);

} // namespace kestrum
