#include "shares/notify/share_notifier.hpp"

#include <optional>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "encoding/utf8.hpp"
#include "protocol/frames/notice.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

// The flag value of a shared-file count refresh.
constexpr std::uint8_t kShareCountFlag = 1;

void display_degraded(std::string_view error_id) {
  DiagnosticLine("KESTRUM_SHARE_COUNT_DISPLAY_DEGRADED").field("error_id", error_id).emit();
}

} // namespace

ShareNotifier::ShareNotifier(std::shared_ptr<SessionRegistry> sessions, std::uint64_t max_payload,
                             std::shared_ptr<std::atomic<ProtocolLanguage>> language,
                             std::shared_ptr<ShareCountDisplayContext> display)
    : sessions_(std::move(sessions)), max_payload_(max_payload), language_(std::move(language)),
      display_(std::move(display)) {}

bool ShareNotifier::notify_share_refused(const SessionHandle& handle, ShareRefusal refusal) const {
  // Only a live session is told (a closing one is as good as gone); its encoding comes
  // from the same look.
  const std::optional<SessionSnapshot> session = sessions_->snapshot_by_session(handle);
  if (!session) {
    return true;
  }
  const bool utf8 = session->identity.text_encoding == 1;
  const ProtocolTextKey key =
      refusal.per_user_limit ? ProtocolTextKey::SHARE_LIMIT : ProtocolTextKey::SHARE_TOTAL_LIMIT;
  const std::string text = render_protocol_text(key, language_->load(std::memory_order_relaxed),
                                                {{"filename", refusal.filename}});
  // Strict: a name the session's code page cannot hold is not sent with '?' in it.
  const auto bytes = protocol::encode_session_bytes_strict(text, utf8);
  if (!bytes) {
    return true;
  }
  auto frame = protocol::encode_error_message(bytes->view(), max_payload_);
  if (!frame) {
    return true;
  }
  return sessions_->offer_frame(handle, std::move(*frame));
}

void ShareNotifier::share_count_changed(const SessionHandle& handle, std::uint64_t count) const {
  const std::shared_ptr<GuildService> guild = guild_.upgrade();
  if (display_) {
    display_->member_share_count_display(*sessions_, guild, handle, kShareCountFlag, count);
  }
  const std::shared_ptr<LinkUserSync> links = link_user_sync_.upgrade();
  if (!links) {
    return;
  }
  const std::optional<std::string> name = sessions_->username_of_session(handle);
  if (!name) {
    return;
  }
  links->queue_link_user_update(*name);
}

void ShareNotifier::user_departed(std::string_view name) const {
  if (!encoding::is_valid_utf8(name)) {
    display_degraded("departed-owner");
    return;
  }
  // The registry lock cannot be poisoned here (see session_registry.hpp), so the
  // "departed-lookup" report of a failed lookup never arises.
  const std::optional<SessionSnapshot> remaining = sessions_->snapshot_by_username(nick_key(name));
  if (!remaining) {
    return;
  }
  const std::optional<std::uint64_t> count = sessions_->shared_file_count(remaining->handle);
  if (!count) {
    display_degraded("departed-count");
    return;
  }
  share_count_changed(remaining->handle, *count);
}

} // namespace kestrum
