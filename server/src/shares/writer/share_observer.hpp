#pragma once

// ShareObserver: how the share writer tells the rest of the server what a committed
// round changed. The writer calls it on its own thread after each committed round, in
// this order: count_changed for each session whose count row changed and still exists,
// owner_changed for each owner whose sessions must relearn their counts (a session of
// the owner ended, or went on hold), then item_published for each not-added notice the
// session has not been told of yet.
//
// The service installs the share notifier (share_notifier.hpp). Implementations must be
// thread-safe and must not wait on the share writer.

#include <cstdint>
#include <string_view>

#include "registry/session_handle.hpp"

namespace kestrum {

// Which share cap refused a file, as the not-added notices name it.
enum class ShareRefusalKind : std::uint64_t {
  ServerCap = 0, // the server's total cap
  UserCap = 1,   // the user's cap
};

class ShareObserver {
public:
  virtual ~ShareObserver() = default;

  // `session` now shows `visible_files` shared files.
  virtual void count_changed(const SessionHandle& session, std::uint64_t visible_files) = 0;
  // A session of the user with this owner key (raw bytes) ended or went on hold.
  virtual void owner_changed(std::string_view owner_key) = 0;
  // `file_name` of `session` was not added because the share cap `kind` refused it. True
  // when the session was told; the writer then tells that session of that kind no more.
  virtual bool item_published(const SessionHandle& session, ShareRefusalKind kind,
                              std::string_view file_name) = 0;
};

} // namespace kestrum
