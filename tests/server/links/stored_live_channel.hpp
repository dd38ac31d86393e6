#pragma once

// A registered channel stored in the main database and installed on the live channels,
// as an administrator's change leaves both.

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "channels/records/channel_definition.hpp"
#include "channels/registered_channel_store.hpp"
#include "channels/registry/channel_registry.hpp"
#include "persistence/database/database.hpp"

namespace kestrum::testing {

// Registers `name` in the store and installs the stored set on `channels`.
inline void store_live_channel(const Database& database, ChannelRegistry& channels,
                               const std::string& name, std::string topic) {
  auto stored = load_registered_channels(database);
  ASSERT_TRUE(stored.has_value());
  auto definition =
      ChannelDefinition::from_parts(name, std::move(topic), false, UserLevel::User, 50);
  ASSERT_TRUE(definition.has_value());
  auto after = store_registered_channel(database, stored->revision, *definition, {},
                                        RegisteredChannelChange::Upsert);
  ASSERT_TRUE(after.has_value());
  ASSERT_TRUE(channels.apply_registered_channels(*after).has_value());
}

} // namespace kestrum::testing
