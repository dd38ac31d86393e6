/*
 * Checks the message built when the resident server stops with an error: an exit line in the
 * chosen language, then a known cause if the status line reveals one, then the status line itself,
 * with blank lines between them.
 */
#include "startup/resident_mode.hpp"

#include <gtest/gtest.h>

#include <string>


namespace kestrum {
namespace {

TEST(ResidentFailureText, ChoosesTheCauseFromTheStatusLine) {
  const std::string exit_line = "KESTRUM Server stopped with an error (exit code 1).";
  const std::string admin_bind =
      "The admin page could not start listening. Check that no other program is using the same port.";
  const std::string lock =
      "Another KESTRUM Server is using the same data folder, or the folder permissions are insufficient.";
  const std::string data_root =
      "The data folder could not be prepared. Check the folder location, its permissions and its contents.";
  struct CauseCase {
    std::string status;
    std::string cause; // empty: none
  };
  // The stage alone does not settle the cause: create-data-root counts only with a recovery field,
  // and bind-admin stops counting once a state field is present. A stage that is not a string, or
  // a line that is not JSON, gives no cause.
  const CauseCase cases[] = {
      {R"({"stage":"bind-admin","error":"in use"})", admin_bind},
      {R"({"stage":"serve-admin"})", admin_bind},
      {R"({"stage":"validate-admin-address"})", admin_bind},
      {R"({"stage":"acquire-data-root-lock","path":"/d"})", lock},
      {R"({"stage":"create-data-root","path":"/d","recovery":"fix it"})", data_root},
      {R"({"stage":"create-data-root","path":"/d"})", ""},
      {R"({"stage":"bind-admin","state":"degraded"})", ""},
      {R"({"stage":"bind-admin","state":"listening"})", ""},
      {R"({"stage":7})", ""},
      {"plain text line", ""},
  };
  for (const auto& c : cases) {
    const auto expected = c.cause.empty() ? exit_line + "\n\n" + c.status : exit_line + "\n\n" + c.cause + "\n\n" + c.status;
    EXPECT_EQ(resident_failure_text("en", 1, c.status), expected) << c.status;
  }
  // An empty status leaves the exit line alone, with no trailing blank line.
  EXPECT_EQ(resident_failure_text("en", -1, ""), "KESTRUM Server stopped with an error (exit code -1).");
  EXPECT_EQ(resident_failure_text("ja", 3, ""), "KESTRUM Server が誤りで停止しました（終了コード 3）。");
}

} // namespace
} // namespace kestrum
