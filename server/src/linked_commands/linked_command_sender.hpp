#pragma once

// Who sent a command that arrived over a link. A command of a remote user carries the
// user's nick as its first word; before this server acts on it, the nick must name a
// user that the directory holds through the very link (and link generation) the command
// came in on: a user seen through that link passes whichever server behind it is the
// user's home.
//
// resolve_link_command_sender (privileged commands):
//   the payload split at its first space (none, a space first or a space last:
//   InvalidPayload); the nick decoded strictly (InvalidSenderEncoding), the rest decoded
//   strictly (InvalidTextEncoding); no directory (DirectoryUnavailable); the nick's entry
//   through the link, else its main entry: none (UnknownSender), spelt otherwise than
//   the payload (SpellingMismatch), through another link or generation (RouteMismatch);
//   a level below the one given, the level the command's row names (InsufficientLevel).
//   The executor runs it through its sender gate (linked_sender_gate.hpp).
// resolve_link_command_author: the same without a level, a payload without a space is
//   the name alone (empty rest), the rest decoded lossily; any failure gives none.
// sender_check_outcome maps a kind to the executor's outcome; UnknownSender also writes
//   "KESTRUM_SERVER_LINK_COMMAND_DISCARDED error_id=unknown-sender".
//
// Pure but for the directory's own lock and that one line; thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/user_level.hpp"
#include "delivery/directory/user_directory.hpp"
#include "links/frames/link_frame.hpp"
#include "links/link_command_origin.hpp"

namespace kestrum {

enum class SenderCheckError : std::uint8_t {
  InvalidPayload = 0,
  InvalidSenderEncoding = 1,
  InvalidTextEncoding = 2,
  DirectoryUnavailable = 3,
  UnknownSender = 4,
  SpellingMismatch = 5,
  RouteMismatch = 6,
  InsufficientLevel = 7,
};

// "invalid-payload" .. "insufficient-level", the error ids of the discard lines.
[[nodiscard]] std::string_view sender_check_word(SenderCheckError error) noexcept;

struct PrivilegedSender {
  UserLevel level = UserLevel::User;
  std::string name; // as decoded
  std::string rest; // the payload after the first space, decoded
  NetworkUserView view;
};

struct LinkCommandAuthor {
  std::string name;
  std::string rest;
};

// The directory's entry of `nick` as the link of `generation` reports it: that link's
// entry when it has one, else the nick's main entry; UnknownSender, SpellingMismatch
// (the entry spells the nick otherwise, byte for byte) or RouteMismatch (the entry came
// through another link or generation).
[[nodiscard]] std::expected<NetworkUserView, SenderCheckError>
find_linked_user(const UserDirectory& directory, std::string_view nick, std::uint64_t generation);

// The user a "nick rest" payload begins with, when find_linked_user passes it, and where
// the rest starts; none for an empty nick, no space, or a nick that does not decode.
struct NamedSender {
  NetworkUserView view;
  std::size_t rest_offset = 0;
};
[[nodiscard]] std::optional<NamedSender> sender_named_by(const UserDirectory* directory,
                                                         const LinkCommandOrigin& origin,
                                                         std::string_view payload);

[[nodiscard]] std::expected<PrivilegedSender, SenderCheckError>
resolve_link_command_sender(const UserDirectory* directory, const LinkCommandOrigin& origin,
                            const LinkFrame& frame, UserLevel minimum);

[[nodiscard]] std::optional<LinkCommandAuthor>
resolve_link_command_author(const UserDirectory* directory, const LinkCommandOrigin& origin,
                            std::string_view payload);

[[nodiscard]] LinkCommandOutcome sender_check_outcome(SenderCheckError error);

} // namespace kestrum
