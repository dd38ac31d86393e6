#pragma once

// ShareNotifier: how the share runtime, which has no session of its own, reaches the
// online world. It tells a session that a shared file was refused by a share limit,
// refreshes what others see when a session's shared-file count changes, and repairs that
// view when one terminal of a multi-login user departs while another stays online.
//
// One notifier exists per service; the share runtime holds it through a shared_ptr. It
// is never changed after construction except that the guild service and the link
// user-sync runtime are installed later, each at most once, as weak references (see
// set_once_weak.hpp): without them the guild and link steps are skipped. The notifier
// takes no lock of its own; the registry, channel and link services take theirs, one at
// a time. Thread-safe.
//
// It is the share writer's observer (share_observer.hpp): a changed count is
// share_count_changed, a changed owner user_departed, and a not-added item
// notify_share_refused (UserCap the user's limit, ServerCap the server's).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "async/set_once_weak.hpp"
#include "guild/guild_service.hpp"
#include "registry/session_handle.hpp"
#include "shares/notify/link_user_sync.hpp"
#include "shares/notify/member_share_count_display.hpp"
#include "shares/writer/share_observer.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

class SessionRegistry;

struct ShareRefusal {
  bool per_user_limit = false; // true: the user's cap; false: the server-wide cap
  std::string filename;        // the path as the client sent it
};

class ShareNotifier final : public ShareObserver {
public:
  ShareNotifier(std::shared_ptr<SessionRegistry> sessions, std::uint64_t max_payload,
                std::shared_ptr<std::atomic<ProtocolLanguage>> language,
                std::shared_ptr<ShareCountDisplayContext> display);

  // Installed by the guild and link start-up; the first store wins.
  bool install_guild(std::weak_ptr<GuildService> guild) { return guild_.set(std::move(guild)); }
  bool install_link_user_sync(std::weak_ptr<LinkUserSync> sync) {
    return link_user_sync_.set(std::move(sync));
  }

  // Sends the session an error message (404) naming the refused file, in its own text
  // encoding. False only when the session's outgoing queue or byte budget refused the
  // frame; true when it was queued and also when nothing was sent (session gone, a
  // name its encoding cannot hold, a message longer than the payload limit).
  [[nodiscard]] bool notify_share_refused(const SessionHandle& handle, ShareRefusal refusal) const;

  // Refreshes the user's count in the channel member lists (and guild presence), then
  // queues a user update for linked servers.
  void share_count_changed(const SessionHandle& handle, std::uint64_t count) const;

  // After a terminal of `name` (raw bytes as the share runtime stores them) departed:
  // re-announces the count of the user's remaining preferred terminal, if any. Invalid
  // UTF-8 and a missing count are reported as
  // "KESTRUM_SHARE_COUNT_DISPLAY_DEGRADED error_id=departed-owner" / "...=departed-count".
  void user_departed(std::string_view name) const;

  void count_changed(const SessionHandle& session, std::uint64_t visible_files) override {
    share_count_changed(session, visible_files);
  }
  void owner_changed(std::string_view owner_key) override { user_departed(owner_key); }
  bool item_published(const SessionHandle& session, ShareRefusalKind kind,
                      std::string_view file_name) override {
    return notify_share_refused(
        session, ShareRefusal{kind == ShareRefusalKind::UserCap, std::string(file_name)});
  }

private:
  std::shared_ptr<SessionRegistry> sessions_;
  SetOnceWeak<GuildService> guild_;
  SetOnceWeak<LinkUserSync> link_user_sync_;
  std::uint64_t max_payload_;
  std::shared_ptr<std::atomic<ProtocolLanguage>> language_;
  std::shared_ptr<ShareCountDisplayContext> display_;
};

} // namespace kestrum
