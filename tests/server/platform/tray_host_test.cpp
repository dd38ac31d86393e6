// The headless icon host: it keeps the status sources while the icon "runs", starts no
// thread, writes nothing, and releases the sources when stopped.

#include "platform/tray_host.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"

namespace kestrum {
namespace {

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

TEST(TrayHost, KeepsTheSourcesWithoutAThreadAndReleasesThemWhenStopped) {
  std::vector<std::string> lines;
  ScopedDiagnosticSink capture{[&](std::string_view line) { lines.emplace_back(line); }};
  auto captured = std::make_shared<int>(5);
  const std::weak_ptr<int> watch = captured;
  TrayStatusProviders providers;
  providers.online_users = [captured] { return static_cast<std::uint64_t>(*captured); };
  captured.reset();

  const std::size_t threads_before = thread_count();
  std::optional<TrayHandle> tray = start_tray(std::move(providers));
  ASSERT_TRUE(tray.has_value());
  EXPECT_EQ(thread_count(), threads_before);
  ASSERT_NE(tray->providers(), nullptr);
  EXPECT_EQ(tray->providers()->online_users(), 5U);
  EXPECT_FALSE(watch.expired());

  stop_tray(*tray);
  stop_tray(*tray);
  EXPECT_EQ(tray->providers(), nullptr);
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(lines.empty());
}

} // namespace
} // namespace kestrum
