#pragma once

// Gives a logged-in test session an open share in a test share runtime, as a login does:
// the share session for the session's accepted handle and its share-session key.

#include <memory>

#include <gtest/gtest.h>

#include "server/support/logged_in_session_fixture.hpp"
#include "server/support/share_runtime_fixture.hpp"
#include "shares/runtime/share_session.hpp"
#include "shares/runtime/share_session_handle.hpp"

namespace kestrum::testing {

inline void attach_login_share(LoggedInSession& s, ShareRuntimeFixture& shares) {
  const SessionHandle handle = s.session().accepted_login.handle;
  auto opened = open_share_session(shares.services(), handle, make_share_owner_key("alice"));
  ASSERT_TRUE(opened.has_value());
  s.session().share_session = std::make_shared<ShareSession>(std::move(*opened));
  s.session().share_session_key = handle;
}

} // namespace kestrum::testing
