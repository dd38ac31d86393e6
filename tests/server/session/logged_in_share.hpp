#pragma once

// Gives a logged-in test session an open share in a test share runtime, as a login does:
// the share session for the session's accepted handle and its share-session key; and
// publishes files into it.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "server/support/logged_in_session_fixture.hpp"
#include "server/support/share_runtime_fixture.hpp"
#include "shares/runtime/share_session.hpp"
#include "shares/runtime/share_session_handle.hpp"
#include "shares/runtime/share_spool.hpp"

namespace kestrum::testing {

inline void attach_login_share(LoggedInSession& s, ShareRuntimeFixture& shares) {
  const SessionHandle handle = s.session().accepted_login.handle;
  auto opened = open_share_session(shares.shared_services(), handle, make_share_owner_key("alice"));
  ASSERT_TRUE(opened.has_value());
  s.session().share_session = std::make_shared<ShareSession>(std::move(*opened));
  s.session().share_session_key = handle;
}

// Publishes one file of `size` bytes and waits until it is written.
inline void publish_hash_file(LoggedInSession& s, ShareRuntimeFixture& shares, const std::string& name,
                              std::int64_t size) {
  std::shared_ptr<ShareSpool> spool = s.session().share_session->shares()->spool();
  SpoolAddEntry entry;
  entry.file_name = name;
  entry.size = size;
  ShareSpoolRequest request{ShareSpoolRequest::AddOne{std::move(entry)}};
  auto spooled = shares.run([&] { return spool_share_operations(spool, std::move(request)); });
  ASSERT_TRUE(spooled.has_value());
  const std::uint64_t target = spool_flush_target(spool);
  const auto flushed = shares.run([&] { return wait_spool_flushed(spool, target); });
  ASSERT_FALSE(flushed.has_value());
}

} // namespace kestrum::testing
