#include "linked_commands/linked_command_sender.hpp"

#include <array>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "core/enum_words.hpp"
#include "encoding/space_words.hpp"
#include "protocol/frames/session_text.hpp"

namespace kestrum {

std::string_view sender_check_word(SenderCheckError error) noexcept {
  static constexpr std::array<std::string_view, 8> kWords{
      "invalid-payload",  "invalid-sender-encoding",  "invalid-text-encoding",
      "remote-directory-unavailable", "unknown-sender", "sender-spelling-mismatch",
      "sender-route-mismatch", "insufficient-level",
  };
  return enum_word(kWords, error, kWords[0]);
}

std::expected<NetworkUserView, SenderCheckError>
find_linked_user(const UserDirectory& directory, std::string_view nick, std::uint64_t generation) {
  std::vector<NetworkUserView> entries = directory.remote_user_entries(nick);
  if (entries.empty()) {
    return std::unexpected(SenderCheckError::UnknownSender);
  }
  NetworkUserView* chosen = &entries.front();
  for (NetworkUserView& entry : entries) {
    if (entry.link_id == static_cast<std::int64_t>(generation)) {
      chosen = &entry;
      break;
    }
  }
  if (chosen->name != nick) {
    return std::unexpected(SenderCheckError::SpellingMismatch);
  }
  if (chosen->link_id != static_cast<std::int64_t>(generation)) {
    return std::unexpected(SenderCheckError::RouteMismatch);
  }
  return std::move(*chosen);
}

std::optional<NamedSender> sender_named_by(const UserDirectory* directory,
                                           const LinkCommandOrigin& origin, std::string_view payload) {
  const std::optional<encoding::WordAndRest> parts = encoding::split_first_word(payload);
  if (!parts || parts->word.empty() || directory == nullptr) {
    return std::nullopt;
  }
  const std::optional<std::string> nick = protocol::decode_session_text(origin.utf8(), parts->word);
  if (!nick) {
    return std::nullopt;
  }
  auto view = find_linked_user(*directory, *nick, origin.generation);
  if (!view) {
    return std::nullopt;
  }
  return NamedSender{std::move(*view), parts->word.size() + 1};
}

std::expected<PrivilegedSender, SenderCheckError>
resolve_link_command_sender(const UserDirectory* directory, const LinkCommandOrigin& origin,
                            const LinkFrame& frame, UserLevel minimum) {
  const std::string_view payload = frame.payload.view();
  const std::optional<encoding::WordAndRest> parts = encoding::split_first_word(payload);
  if (!parts || parts->word.empty() || parts->rest.empty()) {
    return std::unexpected(SenderCheckError::InvalidPayload);
  }
  std::optional<std::string> name = protocol::decode_session_text(origin.utf8(), parts->word);
  if (!name) {
    return std::unexpected(SenderCheckError::InvalidSenderEncoding);
  }
  std::optional<std::string> rest = protocol::decode_session_text(origin.utf8(), parts->rest);
  if (!rest) {
    return std::unexpected(SenderCheckError::InvalidTextEncoding);
  }
  if (directory == nullptr) {
    return std::unexpected(SenderCheckError::DirectoryUnavailable);
  }
  auto view = find_linked_user(*directory, *name, origin.generation);
  if (!view) {
    return std::unexpected(view.error());
  }
  if (!at_least(view->level, minimum)) {
    return std::unexpected(SenderCheckError::InsufficientLevel);
  }
  const UserLevel level = view->level;
  return PrivilegedSender{level, std::move(*name), std::move(*rest), std::move(*view)};
}

std::optional<LinkCommandAuthor> resolve_link_command_author(const UserDirectory* directory,
                                                             const LinkCommandOrigin& origin,
                                                             std::string_view payload) {
  const std::string_view name_bytes = encoding::first_word(payload);
  if (name_bytes.empty() || directory == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> name = protocol::decode_session_text(origin.utf8(), name_bytes);
  if (!name || !find_linked_user(*directory, *name, origin.generation)) {
    return std::nullopt;
  }
  std::string rest = protocol::decode_session_text_lossy(origin.utf8(), encoding::after_first_word(payload));
  return LinkCommandAuthor{std::move(*name), std::move(rest)};
}

LinkCommandOutcome sender_check_outcome(SenderCheckError error) {
  switch (error) {
  case SenderCheckError::InvalidSenderEncoding:
  case SenderCheckError::InvalidTextEncoding:
  case SenderCheckError::DirectoryUnavailable:
    return LinkCommandOutcome::Dropped;
  case SenderCheckError::UnknownSender:
    DiagnosticLine("KESTRUM_SERVER_LINK_COMMAND_DISCARDED").field("error_id", "unknown-sender").emit();
    return LinkCommandOutcome::Dropped;
  case SenderCheckError::InsufficientLevel:
    return LinkCommandOutcome::Executed;
  case SenderCheckError::InvalidPayload:
  case SenderCheckError::SpellingMismatch:
  case SenderCheckError::RouteMismatch:
    break;
  }
  return LinkCommandOutcome::NotExecuted;
}

} // namespace kestrum
