#pragma once

// The channel registry's lock. Everything that reads or changes channels takes it whole,
// except a line said in a channel, which takes it shared and then its own channel's line
// mutex (LoopMemberLists::line_mutex): the lines of different channels go out at the same
// time on different loops, while a join, a part or a mode change still waits for every
// line under way and keeps every line out while it runs. Before, one channel's line held
// every other channel's sender, and a sender that found it taken put its whole loop to
// sleep.
//
// Writers come first: a line that asks while a change waits waits behind the change, so
// that a join to a busy channel is never held off by an endless run of lines.
//
// The shared side must not be taken twice by one thread (a waiting writer would hold the
// second request back for ever); no line path takes it again.

#include <pthread.h>

namespace kestrum {

class ChannelRegistryLock {
public:
  ChannelRegistryLock() noexcept {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
  }
  ~ChannelRegistryLock() { pthread_rwlock_destroy(&lock_); }
  ChannelRegistryLock(const ChannelRegistryLock&) = delete;
  ChannelRegistryLock& operator=(const ChannelRegistryLock&) = delete;

  void lock() noexcept { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() noexcept { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() noexcept { pthread_rwlock_unlock(&lock_); }
  void lock_shared() noexcept { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() noexcept { pthread_rwlock_unlock(&lock_); }

private:
  pthread_rwlock_t lock_;
};

} // namespace kestrum
