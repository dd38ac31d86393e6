#include "runtime/session_services.hpp"

#include <limits>
#include <optional>

#include "protocol/session/login.hpp"
#include "protocol/frames/notice.hpp"
#include "protocol/frames/session_text.hpp"
#include "texts/login_welcome.hpp"
#include "texts/recipient_notice_frames.hpp"

namespace kestrum {

namespace {

enum class FrameKind : std::uint8_t { LoginError, ErrorMessage };

// True when `text` frames as `kind` under `max_payload` both in CP932 and in UTF-8.
bool frames_in_both_encodings(const std::string& text, FrameKind kind, std::size_t max_payload) {
  for (const bool utf8 : {false, true}) {
    const std::string encoded = protocol::encode_session_text(utf8, text);
    const bool fits = kind == FrameKind::LoginError
                          ? protocol::encode_login_error(encoded, max_payload).has_value()
                          : protocol::encode_error_message(encoded, max_payload).has_value();
    if (!fits) {
      return false;
    }
  }
  return true;
}

} // namespace

std::string_view error_debug(SessionServicesError error) noexcept {
  switch (error) {
  case SessionServicesError::InvalidServerName:
    return "InvalidServerName";
  case SessionServicesError::UnframeableText:
    return "UnframeableText";
  }
  return "UnframeableText";
}

std::expected<SessionServices, SessionServicesError>
SessionServices::assemble(std::shared_ptr<SessionRegistry> registry, std::string_view server_name,
                          std::uint64_t max_payload, std::uint64_t link_limit,
                          std::shared_ptr<const SessionTexts> texts) {
  using E = SessionServicesError;
  if (link_limit == 0 || link_limit > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(E::UnframeableText);
  }
  const std::size_t payload_limit = max_payload > std::numeric_limits<std::size_t>::max()
                                        ? std::numeric_limits<std::size_t>::max()
                                        : static_cast<std::size_t>(max_payload);
  // Only proves that the greeting can be built; the frames themselves are per session.
  for (const bool utf8 : {false, true}) {
    if (!build_login_welcome_frames(server_name, server_name, utf8, payload_limit)) {
      return std::unexpected(E::InvalidServerName);
    }
  }
  if (!texts) {
    return std::unexpected(E::UnframeableText);
  }

  const auto frames = [&](const std::optional<std::string>& text, FrameKind kind) {
    return text && frames_in_both_encodings(*text, kind, payload_limit);
  };
  if (!frames(texts->registered_only_text(), FrameKind::LoginError) ||
      !frames(texts->invalid_credentials_text(), FrameKind::LoginError) ||
      !frames(texts->invalid_arguments_text(), FrameKind::ErrorMessage) ||
      !frames(texts->invalid_speed_text(), FrameKind::ErrorMessage) ||
      !frames(texts->password_changed_text(), FrameKind::ErrorMessage)) {
    return std::unexpected(E::UnframeableText);
  }

  const RefusalTextRenderer render = [&texts](std::uint8_t reason) {
    return texts->channel_refusal_text(reason);
  };
  for (std::size_t reason = 0; reason < kChannelRefusalCount; ++reason) {
    if (!fitting_error_text(render, payload_limit, static_cast<std::uint8_t>(reason))) {
      return std::unexpected(E::UnframeableText);
    }
  }
  if (!texts->user_offline_texts()) {
    return std::unexpected(E::UnframeableText);
  }

  SessionServices services;
  services.texts = std::move(texts);
  services.registry = std::move(registry);
  services.server_name = std::make_shared<const std::string>(server_name);
  services.started_at = std::chrono::steady_clock::now();
  services.max_payload = max_payload;
  return services;
}

} // namespace kestrum
