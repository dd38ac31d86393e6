#include "documents/force_enter_settings.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "core/saturating_duration.hpp"

namespace kestrum {

ProtocolLanguage protocol_language(ProtocolLocale locale) noexcept {
  return locale == ProtocolLocale::English ? ProtocolLanguage::English : ProtocolLanguage::Japanese;
}

const JsonDocumentType<ForceEnterRule>& ForceEnterRule::json_type() {
  using D = ForceEnterRule;
  static const JsonDocumentType<D> type("ForceEnterRule", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::channel_name>("channelName"),
                                            json_field<&D::levels>("levels"),
                                        });
  return type;
}

const JsonDocumentType<ForceEnterSettings>& ForceEnterSettings::json_type() {
  using D = ForceEnterSettings;
  static const JsonDocumentType<D> type(
      "ForceEnterSettings", JsonUnknownKeys::Reject,
      {
          json_field<&D::enabled>("enabled"),
          json_field<&D::confinement_enabled>("confinementEnabled"),
          json_field<&D::membership_gate_enabled>("membershipGateEnabled").defaulted(),
          json_field<&D::exclude_from_membership_gate>("excludeFromMembershipGate"),
          json_field<&D::rules>("rules"),
          json_field<&D::share_settle_secs>("shareSettleSecs").defaulted().omit_when_default(),
      });
  return type;
}

std::chrono::milliseconds ForceEnterSettings::share_settle_timeout() const noexcept {
  return saturating_seconds(share_settle_secs);
}

std::string_view error_text(const ForceEnterRulesError& error) noexcept {
  switch (error.kind) {
  case ForceEnterRulesError::Kind::EmptyChannelName:
    return "force-enter rule has an empty channel name";
  case ForceEnterRulesError::Kind::DuplicateChannelName:
    return "two force-enter rules name the same channel";
  case ForceEnterRulesError::Kind::EmptyLevels:
    return "force-enter rule has no levels";
  case ForceEnterRulesError::Kind::DuplicateLevel:
    return "force-enter rule names a level twice";
  }
  return "invalid force-enter rule";
}

std::string error_debug(const ForceEnterRulesError& error) {
  std::string_view name = "EmptyChannelName";
  switch (error.kind) {
  case ForceEnterRulesError::Kind::EmptyChannelName:
    break;
  case ForceEnterRulesError::Kind::DuplicateChannelName:
    name = "DuplicateChannelName";
    break;
  case ForceEnterRulesError::Kind::EmptyLevels:
    name = "EmptyLevels";
    break;
  case ForceEnterRulesError::Kind::DuplicateLevel:
    name = "DuplicateLevel";
    break;
  }
  return fmt::format("{} {{ rule: {} }}", name, error.rule_index);
}

std::expected<void, ForceEnterRulesError>
validate_force_enter_settings(const ForceEnterSettings& settings) {
  using Kind = ForceEnterRulesError::Kind;
  std::set<std::string_view> channels;
  for (std::size_t i = 0; i < settings.rules.size(); ++i) {
    const ForceEnterRule& rule = settings.rules[i];
    if (rule.channel_name.empty()) {
      return std::unexpected(ForceEnterRulesError{Kind::EmptyChannelName, i});
    }
    if (!channels.insert(rule.channel_name).second) {
      return std::unexpected(ForceEnterRulesError{Kind::DuplicateChannelName, i});
    }
    if (rule.levels.empty()) {
      return std::unexpected(ForceEnterRulesError{Kind::EmptyLevels, i});
    }
    std::array<bool, JsonWords<ForceEnterLevel>::words.size()> seen{};
    for (const ForceEnterLevel level : rule.levels) {
      bool& was_seen = seen.at(static_cast<std::size_t>(level));
      if (was_seen) {
        return std::unexpected(ForceEnterRulesError{Kind::DuplicateLevel, i});
      }
      was_seen = true;
    }
  }
  return {};
}

} // namespace kestrum
