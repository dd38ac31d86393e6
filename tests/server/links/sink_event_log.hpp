#pragma once

// Fakes of the services the link inbound sink tells of users arriving and leaving (hotlist
// watchers, the guild, the online rate), each writing what it was told to one shared log
// as a line, so a test compares the order of everything told.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "delivery/messages/hotlist_watchers.hpp"
#include "guild/guild_service.hpp"
#include "links/link_event_sinks.hpp"
#include "points/online_rate_recorder.hpp"

namespace kestrum::testing {

using SinkEventLog = std::vector<std::string>;

class SinkHotlist final : public HotlistContext {
public:
  explicit SinkHotlist(SinkEventLog& log) : log_(log) {}
  void notify_hotlist_watchers(std::string_view user_name, bool signed_on,
                               std::uint8_t link_speed) override {
    log_.push_back(signed_on ? fmt::format("sign-on {} {}", user_name, link_speed)
                             : fmt::format("sign-off {}", user_name));
  }
  // A cloaked sign-off is logged as such.
  void notify_hotlist_watchers_except(std::string_view user_name, bool signed_on,
                                      std::uint8_t link_speed, HotlistNoticeFlags flags) override {
    notify_hotlist_watchers(user_name, signed_on, link_speed);
    if (!signed_on && flags.cloaked) {
      log_.back() += " cloaked";
    }
  }

private:
  SinkEventLog& log_;
};

class SinkGuild final : public GuildService {
public:
  explicit SinkGuild(SinkEventLog& log) : log_(log) {}
  void announce_user_departure(std::string_view nick) override {
    log_.push_back(fmt::format("guild departure {}", nick));
  }
  void announce_user_update(std::string_view nick) override {
    log_.push_back(fmt::format("guild update {}", nick));
  }

private:
  SinkEventLog& log_;
};

class SinkRecorder final : public OnlineRateRecorder {
public:
  explicit SinkRecorder(SinkEventLog& log) : log_(log) {}
  bool try_submit(OnlineRateEvent event) override {
    for (const std::string& name : event.names) {
      log_.push_back(fmt::format("rate {} {}", event.online ? "online" : "offline", name));
    }
    return true;
  }

private:
  SinkEventLog& log_;
};

// The sink's handles over a session registry and its network directory, telling the
// fakes above; a test adds what else it needs.
inline LinkSinkHandles announcing_sink_handles(std::shared_ptr<SessionRegistry> sessions,
                                               std::shared_ptr<NetworkUserDirectory> directory,
                                               std::shared_ptr<OnlineRateRecorder> recorder,
                                               std::shared_ptr<SetOnceWeak<GuildService>> guild,
                                               std::shared_ptr<SetOnceWeak<HotlistContext>> hotlist) {
  LinkSinkHandles handles;
  handles.sessions = std::move(sessions);
  handles.directory = directory;
  handles.network_users = std::move(directory);
  handles.online_rate = std::move(recorder);
  handles.guild = std::move(guild);
  handles.hotlist = std::move(hotlist);
  return handles;
}

// The link identity of the sinks under test.
inline LocalLinkIdentity sink_test_identity() {
  auto identity = LocalLinkIdentity::create("KESTRUM 1.3.20", "19", 7, "kestrum", "");
  EXPECT_TRUE(identity.has_value());
  return *identity;
}

} // namespace kestrum::testing
