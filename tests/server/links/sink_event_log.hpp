#pragma once

// Fakes of the services the link inbound sink tells of users arriving and leaving (hotlist
// watchers, the guild, the online rate), each writing what it was told to one shared log
// as a line, so a test compares the order of everything told.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "delivery/hotlist_watchers.hpp"
#include "guild/guild_service.hpp"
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

} // namespace kestrum::testing
