#pragma once

// SessionTexts: the fixed protocol texts that a client session may have to send without
// rendering anything (login refusals, short error replies, channel refusals, the words
// around a nick in the "not online" reply). A shared polymorphic provider, so the
// session services can be assembled over the server's protocol language, and tests can
// give a provider that lacks a text.
//
// Every operation answers an owned UTF-8 text, or nothing when the provider has no text
// for it. Implementations are immutable and thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

class SessionTexts {
public:
  virtual ~SessionTexts() = default;
  [[nodiscard]] virtual std::optional<std::string> registered_only_text() const = 0;     // 112
  [[nodiscard]] virtual std::optional<std::string> invalid_credentials_text() const = 0; // 114
  [[nodiscard]] virtual std::optional<std::string> invalid_arguments_text() const = 0;   // 266
  [[nodiscard]] virtual std::optional<std::string> invalid_speed_text() const = 0;       // 72
  [[nodiscard]] virtual std::optional<std::string> password_changed_text() const = 0;    // 71
  // Reason 0 invalid channel name, 1 creation denied, 2 too many channels, 3 channel
  // full, 4 permission denied; nothing for any other reason.
  [[nodiscard]] virtual std::optional<std::string>
  channel_refusal_text(std::uint8_t reason) const = 0;
  // The words before and after a nick in the "user is not online" reply (209, 210).
  [[nodiscard]] virtual std::optional<std::pair<std::string, std::string>>
  user_offline_texts() const = 0;
};

// The texts of `language` as lookup_protocol_text gives them (an installed language
// file's override first). Never lacks a text.
[[nodiscard]] std::shared_ptr<const SessionTexts> protocol_session_texts(ProtocolLanguage language);

} // namespace kestrum
