// The share takeover as the session answers it when the share cannot serve it (no share,
// a share whose storage went unhealthy, or a share store that fails the request), and no
// token for a session that did not negotiate the takeover. The takeover itself and the
// runtime's own refusals run end to end.

#include "session/xkp_takeover.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/session/logged_in_share.hpp"
#include "server/support/logged_in_session_fixture.hpp"
#include "server/support/share_runtime_fixture.hpp"
#include "shares/catalogue/share_error.hpp"

namespace kestrum::testing {
namespace {

TEST(XkpTakeover, AShareThatCannotServeAnswersFail4AndIssuesNoToken) {
  enum class Share { None, Unhealthy, StoreClosed };
  struct Case {
    const char* what;
    Share share;
    std::vector<std::string> logged; // what the token and the takeover wrote
  };
  const std::string token(32, 'a');
  const std::string who = "user=alice ip=127.0.0.1 error_id=share-writer-queue-closed\n";
  const Case cases[] = {
      {"no share", Share::None, {}},
      {"storage unhealthy", Share::Unhealthy, {}},
      {"the store fails the request", Share::StoreClosed,
       {"KESTRUM_XKP_SHARE_TAKEOVER_TOKEN_FAILED " + who, "KESTRUM_XKP_SHARE_TAKEOVER_FAILED " + who}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShareRuntimeFixture shares;
    LoggedInSession s;
    s.session().xkp.accept[static_cast<std::size_t>(XkpAccept::ShareTakeover)] = 1;
    if (c.share != Share::None) {
      attach_login_share(s, shares);
    }
    if (c.share == Share::Unhealthy) {
      shares.runtime().shared.health->mark_unhealthy(ShareStorageFailureClass::Io);
    }
    if (c.share == Share::StoreClosed) {
      shares.scripted().close();
    }
    EXPECT_EQ(s.run([&] { return send_xkp_takeover_token(s.session()); }), SessionStep::Continue);
    EXPECT_EQ(s.run([&] { return answer_xkp_takeover(s.session(), token); }),
              SessionStep::Continue);
    EXPECT_EQ(s.received(), frame_bytes(9262, "fail 4"));
    EXPECT_EQ(s.lines_starting("KESTRUM_XKP_SHARE_TAKEOVER"), c.logged);
  }
}

TEST(XkpTakeover, NoTokenWithoutTheNegotiatedTakeover) {
  ShareRuntimeFixture shares;
  LoggedInSession s;
  attach_login_share(s, shares);
  EXPECT_EQ(s.run([&] { return send_xkp_takeover_token(s.session()); }), SessionStep::Continue);
  shares.settle();
  EXPECT_TRUE(shares.scripted().seen.empty()) << "the writer was asked to store a token";
  EXPECT_EQ(s.received(), "");
}

} // namespace
} // namespace kestrum::testing
