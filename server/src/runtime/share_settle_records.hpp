#pragma once

// The force-enter tracking maps of sessions and the records whose release keeps them
// right however a session task ends.
//
// - `SettleDeadlineMap`: per session, the instant until which its share list is still
//   settling. Entries are inserted by the force-enter rules; share messages only push an
//   existing entry forward.
// - `ShareActivityMap`: per session, when it last sent a share message (the
//   minimum-share sweep leaves a session alone while it still sends them).
//
// Share items that arrive while a session's settle window is open are not buffered in a
// table of their own: they wait in the session's share spool, whose timed flush the
// force-enter settle pauses for the window (login/after_login/force_enter_settle.hpp), and are written
// when it resumes.
//
// Every map is keyed by the whole SessionHandle (id and generation), so a later session
// of the same user never matches an earlier one's entries. Each map has its own mutex;
// no release here holds two of them at once.
//
// Records (each released exactly once, when it goes out of scope or is released early;
// move-only, a moved-from or default record does nothing; a release never fails):
// - `ShareSettleMark`, made around the handling of one share-family message: sets the
//   session's existing deadline to now + the settle delay, then, when the session is
//   still live in the registry, sets its activity's last-seen time (creating the entry
//   when there is none). The activity lock is held
//   while the registry is asked, and never the deadline lock with either.
// - `SettleDeadlineGuard`: removes the session's deadline entry. The force-enter settle's
//   registering window holds it from the deadline's opening until the window closes.
// - `ShareActivityGuard`: removes the session's activity entry. An accepted login hands
//   one to its session, which keeps it until its close: released after the session has
//   left the registry, when no share message can make a new entry for it any more, so the
//   table holds the sessions that are online and no others.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>
#include <unordered_set>

#include "registry/session_handle.hpp"

namespace kestrum {

class SessionRegistry;

template <class Value>
struct GuardedSessionMap {
  std::mutex mutex;
  std::unordered_map<SessionHandle, Value, SessionHandleHash> entries;
};

// When a session last sent a share message. The minimum-share sweep keeps the totals it
// saw, and since when, in its own table (MinShareStateTable).
struct ShareActivity {
  std::uint64_t last_seen = 0; // Unix seconds

  friend bool operator==(const ShareActivity&, const ShareActivity&) = default;
};

// The tracked-session set: the sessions whose initial shares are still being registered.
// The share path adds a session while it stores its first share list and removes it
// afterwards; downloads, searches and keyword joins wait while a session is in it.
struct TrackedSessionSet {
  std::mutex mutex;
  std::unordered_set<SessionHandle, SessionHandleHash> sessions;
};

using SettleDeadlineMap = GuardedSessionMap<std::chrono::steady_clock::time_point>;
using ShareActivityMap = GuardedSessionMap<ShareActivity>;
// The keyword channels a session's new files named while its shares were still being
// registered, in order; joined once registration ends.
using DeferredAutojoinMap = GuardedSessionMap<std::vector<std::string>>;

class ShareSettleMark {
public:
  // `settle_delay` is the force-enter settings' share settle time, read when the mark is
  // made.
  ShareSettleMark(SessionHandle handle, std::shared_ptr<SettleDeadlineMap> settle_deadlines,
                  std::shared_ptr<ShareActivityMap> share_activity,
                  std::shared_ptr<const SessionRegistry> sessions,
                  std::chrono::seconds settle_delay) noexcept;
  ShareSettleMark(ShareSettleMark&&) noexcept = default;
  ShareSettleMark& operator=(ShareSettleMark&&) = delete;
  ShareSettleMark(const ShareSettleMark&) = delete;
  ShareSettleMark& operator=(const ShareSettleMark&) = delete;
  ~ShareSettleMark();

private:
  SessionHandle handle_;
  std::shared_ptr<SettleDeadlineMap> settle_deadlines_;
  std::shared_ptr<ShareActivityMap> share_activity_;
  std::shared_ptr<const SessionRegistry> sessions_;
  std::chrono::seconds settle_delay_;
};

// Sets the session's existing deadline entry to `now + settle_delay`; an absent entry is
// not created. The share message handling calls it before the message and the mark's
// release again after it, so the deadline counts from the end of the last message.
void push_settle_deadline(SettleDeadlineMap& deadlines, const SessionHandle& handle,
                          std::chrono::steady_clock::time_point now,
                          std::chrono::seconds settle_delay);

class SettleDeadlineGuard {
public:
  SettleDeadlineGuard(SessionHandle handle, std::shared_ptr<SettleDeadlineMap> deadlines) noexcept
      : handle_(handle), deadlines_(std::move(deadlines)) {}
  SettleDeadlineGuard(SettleDeadlineGuard&&) noexcept = default;
  SettleDeadlineGuard& operator=(SettleDeadlineGuard&&) = delete;
  SettleDeadlineGuard(const SettleDeadlineGuard&) = delete;
  SettleDeadlineGuard& operator=(const SettleDeadlineGuard&) = delete;
  ~SettleDeadlineGuard();

private:
  SessionHandle handle_;
  std::shared_ptr<SettleDeadlineMap> deadlines_;
};

class ShareActivityGuard {
public:
  ShareActivityGuard() noexcept = default;
  ShareActivityGuard(SessionHandle handle, std::shared_ptr<ShareActivityMap> activity) noexcept
      : handle_(handle), activity_(std::move(activity)) {}
  ShareActivityGuard(ShareActivityGuard&&) noexcept = default;
  // Releases the record held so far, then takes `other`'s.
  ShareActivityGuard& operator=(ShareActivityGuard&& other) noexcept;
  ShareActivityGuard(const ShareActivityGuard&) = delete;
  ShareActivityGuard& operator=(const ShareActivityGuard&) = delete;
  ~ShareActivityGuard() { release(); }

  // Removes the entry now; the record does nothing afterwards.
  void release() noexcept;

private:
  SessionHandle handle_;
  std::shared_ptr<ShareActivityMap> activity_;
};

} // namespace kestrum
