// The startup registration route: over the XDG entry in a scratch configuration
// directory, and over a backend that fails, for the answers the entry cannot give.

#include "admin/startup_registration.hpp"

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/persistence/scratch_dir.hpp"
#include "server/support/admin_request.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/audit_lines.hpp"
#include "server/support/file_contents.hpp"
#include "server/support/operation_log_fixture.hpp"
#include "server/support/scoped_config_home.hpp"
#include "json/json_codec.hpp"

namespace kestrum {
namespace {

class FailingAutostart final : public AutostartBackend {
public:
  explicit FailingAutostart(AutostartError error) : error_(error) {}
  std::expected<AutostartState, AutostartError> status() const override {
    return std::unexpected(error_);
  }
  std::expected<void, AutostartError> set_enabled(bool) const override {
    return std::unexpected(error_);
  }
  std::string command() const override { return "\"/x\""; }
  bool starts_this_data_root() const override { return false; }

private:
  AutostartError error_;
};

class StartupRegistrationRouteTest : public ::testing::Test {
protected:
  AdminResponse send(std::string method, std::string body = "") {
    AdminRequest request = testing::admin_request({.method = std::move(method),
                                                   .path = "/api/v1/admin/startup-registration",
                                                   .body = std::move(body)});
    return testing::run_coro(io_, [&] { return router_.handle(std::move(request)); });
  }

  void use(std::shared_ptr<const AutostartBackend> backend) {
    router_ =
        startup_registration_router(StartupRegistrationState{&pool_, log_.log, std::move(backend)});
  }

  // The program at `executable`, seen from the data root `data_root`.
  static ExecutableLocation located(const std::filesystem::path& executable,
                                    const std::filesystem::path& data_root) {
    const auto location = executable_location(
        data_root, [executable] { return std::expected<std::filesystem::path, std::error_code>(executable); });
    EXPECT_TRUE(location.has_value());
    return location.value_or(ExecutableLocation{executable, false});
  }
  std::vector<std::string> audits() { return testing::audit_lines(log_, {"target", "outcome"}); }

  testing::ScopedConfigHome home_;
  testing::ScratchDir install_;
  testing::OperationLogFixture log_;
  boost::asio::io_context io_;
  BlockingPool pool_{2};
  AdminRouter router_;
};

TEST_F(StartupRegistrationRouteTest, RegisteringWritesTheQuotedExecutableAndGetShowsIt) {
  const std::filesystem::path executable = install_.file("kestrum");
  use(xdg_autostart_backend(located(executable, install_.path())));
  const std::string command = "\"" + executable.string() + "\"";
  std::string command_json;
  append_json_string(command_json, command);
  EXPECT_EQ(send("GET").body,
            R"({"supported":true,"enabled":false,"pointsHere":false,"registeredCommand":null,)"
            R"("command":)" +
                command_json + R"(,"startsThisDataRoot":true})");
  EXPECT_EQ(send("PUT", R"({"enabled":true})").body,
            R"({"supported":true,"enabled":true,"pointsHere":true,"registeredCommand":)" +
                command_json + R"(,"command":)" + command_json + R"(,"startsThisDataRoot":true})");
  const std::string text = testing::read_file(home_.entry());
  EXPECT_NE(text.find("Exec=" + command), std::string::npos) << text;

  // Another folder's entry, and this one in other letters.
  std::ofstream(home_.entry())
      << "[Desktop Entry]\nType=Application\nExec=\"/elsewhere/kestrum\"\n";
  EXPECT_NE(send("GET").body.find(R"("enabled":true,"pointsHere":false)"), std::string::npos);
  std::string shouted = command;
  for (char& c : shouted) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  std::ofstream(home_.entry()) << "[Desktop Entry]\nType=Application\nExec=" << shouted << "\n";
  EXPECT_NE(send("GET").body.find(R"("enabled":true,"pointsHere":true)"), std::string::npos);

  EXPECT_NE(send("PUT", R"({"enabled":false})").body.find(R"("enabled":false)"), std::string::npos);
  EXPECT_EQ(send("PUT", R"({"enabled":false})").status, 200u); // nothing left to remove
  EXPECT_EQ(audits(),
            (std::vector<std::string>{"enable success", "disable success", "disable success"}));
  EXPECT_EQ(send("PUT", R"({"enabled":true,"extra":1})").status, 422u);

  use(xdg_autostart_backend(located(executable, log_.dir.path())));
  EXPECT_NE(send("GET").body.find(R"("startsThisDataRoot":false)"), std::string::npos);
}

TEST_F(StartupRegistrationRouteTest, UnsupportedAndFailingBackends) {
  use(nullptr);
  EXPECT_EQ(send("GET").body, R"({"supported":false})");
  EXPECT_EQ(send("PUT", R"({"enabled":true})").body, R"({"supported":false})");
  EXPECT_TRUE(audits().empty());

  use(std::make_shared<FailingAutostart>(AutostartError{AutostartError::Kind::Unsupported, {}}));
  EXPECT_EQ(send("PUT", R"({"enabled":true})").body, R"({"supported":false})");
  EXPECT_EQ(audits(), std::vector<std::string>{"enable rejected"});

  use(std::make_shared<FailingAutostart>(AutostartError{
      AutostartError::Kind::Io, std::make_error_code(std::errc::permission_denied)}));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(send("GET").body, R"({"error":"startup_registration_unavailable"})");
  EXPECT_EQ(send("PUT", R"({"enabled":false})").status, 503u);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("KESTRUM_STARTUP_REGISTRATION_DEGRADED"), std::string::npos) << lines;
  EXPECT_NE(lines.find("autostart I/O error: Permission denied"), std::string::npos) << lines;
  EXPECT_EQ(audits(), std::vector<std::string>{"disable failure"});
}

} // namespace
} // namespace kestrum
