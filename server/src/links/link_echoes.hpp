#pragma once

// LinkEchoes: the pings (10120) this server sends to a linked server only to learn that
// the peer has read everything sent before them. A linked server reads a link's frames
// in order and sends such a ping straight back, so its return means the peer is done
// with what went ahead of it. The account follow-up of an initial sync
// (initial_sync/registered_follow_up.hpp) waits for one after each batch; the ping-all
// handler asks here before it tells anybody of a returning ping.
//
// A number is awaited from `expect` until `take` or `forget`; `arrived` marks it once.
// Numbers run from 2^31 up, apart from the millisecond stamps of the operators' pings.
// Thread-safe: one short mutex.

#include <cstdint>
#include <map>
#include <mutex>

namespace kestrum {

class LinkEchoes {
public:
  // A fresh number, now awaited.
  [[nodiscard]] std::uint32_t expect();
  // True when `number` is awaited: it is marked as come back.
  [[nodiscard]] bool arrived(std::uint32_t number);
  // True once `number` has come back; it is then no longer awaited.
  [[nodiscard]] bool take(std::uint32_t number);
  // Stops awaiting `number`.
  void forget(std::uint32_t number);

private:
  std::mutex mutex_;
  std::uint32_t next_ = 0;
  std::map<std::uint32_t, bool> awaited_; // number -> come back
};

} // namespace kestrum
