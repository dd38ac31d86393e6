// The protocol language name as the serve body reads it, and the shared counter source.

#include "service/service_start_utilities.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "persistence/sqlite.hpp"
#include "server/service/service_over_registry.hpp"
#include "settings/open_nap_settings_load.hpp"

namespace kestrum {
namespace {

TEST(ServiceStartUtilities, ProtocolLanguageNameIsEmptyWhenTheSettingsCannotBeRead) {
  testing::ScratchDir dir;
  const Database database = testing::open_scratch_main_database(dir);
  // A fresh database holds no settings yet.
  EXPECT_EQ(read_protocol_language_name(database), "");

  ASSERT_TRUE(load_or_initialize_open_nap_settings(database, "hub.example").has_value());
  {
    auto connection = database.open_connection();
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE(connection
                    ->exec("UPDATE app_settings SET json_value = json_set(json_value, "
                           "'$.protocolLanguageName', 'english-custom') "
                           "WHERE section = 'open_nap_runtime'")
                    .has_value());
  }
  EXPECT_EQ(read_protocol_language_name(database), "english-custom");

  // A main database file that is not a database at all.
  std::filesystem::remove(dir.file("main.sqlite"));
  std::filesystem::remove(dir.file("main.sqlite-wal"));
  std::filesystem::remove(dir.file("main.sqlite-shm"));
  { std::ofstream(dir.file("main.sqlite")) << "not a database, only text"; }
  EXPECT_EQ(read_protocol_language_name(database), "");
}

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
    const std::lock_guard lock(runtime->shared_counter->mutex);
    runtime->shared_counter->value = 42;
  }
  EXPECT_EQ(source(), 42);
}

} // namespace
} // namespace kestrum
