// The shared counter source the serve body reads.

#include "service/service_start_utilities.hpp"

#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "server/service/service_over_registry.hpp"

namespace kestrum {
namespace {

// Checks that the source gives -1 when the session runtime carries no shared counter, and
// otherwise the counter's value at the time of the call.
TEST(ServiceStartUtilities, OnlineCountSourceReadsTheSharedCounter) {
  testing::ServiceOverRegistry fixture;
  const auto without_record = make_online_count_source(fixture.service);
  EXPECT_EQ(without_record(), -1);

  auto runtime = std::make_shared<SessionRuntime>();
  runtime->shared_counter = std::make_shared<SharedServiceCounter>();
  runtime->shared_counter->value = 41;
  fixture.service.install_session_runtime(runtime);
  const auto source = make_online_count_source(fixture.service);
  {
    // Changed after the source was made, so a source that had copied 41 would fail; the write
    // holds the counter's mutex.
    const std::lock_guard lock(runtime->shared_counter->mutex);
    runtime->shared_counter->value = 42;
  }
  EXPECT_EQ(source(), 42);
}

} // namespace
} // namespace kestrum
