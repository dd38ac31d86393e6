/*
 * Answers the fixed session texts by forwarding each call to a ProtocolTextSource built for one
 * language. Callers get the adapter through the factory at the end, as a shared pointer to const,
 * and the language set at construction is its whole state. Only a channel refusal can come back
 * empty, for a reason the source does not know.
 */
#include "texts/session_texts.hpp"

#include "texts/text_providers.hpp"

namespace kestrum {

namespace {

class ProtocolSessionTexts final : public SessionTexts {
public:
  explicit ProtocolSessionTexts(ProtocolLanguage language) : source_(language) {}

  std::optional<std::string> registered_only_text() const override {
    return source_.unregistered_login_rejection_text();
  }
  std::optional<std::string> invalid_credentials_text() const override {
    return source_.wrong_password_rejection_text();
  }
  std::optional<std::string> invalid_arguments_text() const override {
    return source_.share_invalid_arguments_text();
  }
  std::optional<std::string> invalid_speed_text() const override {
    return source_.invalid_speed_text();
  }
  std::optional<std::string> password_changed_text() const override {
    return source_.password_changed_text();
  }
  std::optional<std::string> channel_refusal_text(std::uint8_t reason) const override {
    return source_.channel_join_error_text(reason);
  }
  std::optional<std::pair<std::string, std::string>> user_offline_texts() const override {
    // The source hands out references to both texts; copying them here gives the caller strings of
    // its own.
    const auto [before, after] = source_.private_message_offline_texts();
    return std::pair{std::string(before.text()), std::string(after.text())};
  }

private:
  ProtocolTextSource source_;
};

} // namespace

std::shared_ptr<const SessionTexts> protocol_session_texts(ProtocolLanguage language) {
  return std::make_shared<const ProtocolSessionTexts>(language);
}

} // namespace kestrum
