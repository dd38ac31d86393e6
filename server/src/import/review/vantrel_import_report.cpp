#include "import/review/vantrel_import_report.hpp"

#include "json/json_codec.hpp"
#include "json/json_words.hpp"

namespace kestrum {
namespace {

JsonValue texts(const std::vector<std::string>& list) {
  JsonValue::Array array;
  array.reserve(list.size());
  for (const auto& text : list) {
    array.emplace_back(text);
  }
  return JsonValue(std::move(array));
}

JsonValue settings_value(const SettingsImportSummary& settings) {
  return JsonValue(JsonValue::Object{{"channelsToCreate", JsonValue(settings.channels_to_create)},
                                     {"overwritten", texts(settings.overwritten)},
                                     {"warnings", texts(settings.warnings)}});
}

JsonValue users_value(const UsersImportSummary& users) {
  JsonValue::Array overwritten;
  for (const auto& user : users.overwritten) {
    overwritten.emplace_back(JsonValue::Object{{"level", JsonValue(static_cast<std::uint64_t>(user.level))},
                                               {"name", JsonValue(user.name)},
                                               {"newLevel", JsonValue(static_cast<std::uint64_t>(user.new_level))},
                                               {"newName", JsonValue(user.new_name)}});
  }
  JsonValue::Array not_imported;
  for (const auto& user : users.not_imported) {
    not_imported.emplace_back(JsonValue::Object{{"line", JsonValue(user.line)},
                                                {"name", user.name ? JsonValue(*user.name) : JsonValue()},
                                                {"reason", JsonValue(user.reason)}});
  }
  JsonValue::Object object{{"added", JsonValue(users.added)},
                           {"claimable", JsonValue(users.claimable)},
                           {"clearedLeechActivity", JsonValue(users.cleared_leech_activity)},
                           {"imported", JsonValue(users.imported)},
                           {"notImported", JsonValue(std::move(not_imported))},
                           {"overwritten", JsonValue(std::move(overwritten))},
                           {"passwordReissue", texts(users.password_reissue)}};
  if (users.layout) {
    object.emplace("layout", JsonValue(*users.layout));
  }
  return JsonValue(std::move(object));
}

JsonValue records_value(const RecordsImportSummary& records) {
  JsonValue::Object object{{"added", JsonValue(records.added)},
                           {"imported", JsonValue(records.imported)},
                           {"overwritten", texts(records.overwritten)}};
  if (records.skipped) {
    object.emplace("skipped", JsonValue(*records.skipped));
  }
  return JsonValue(std::move(object));
}

JsonValue channels_value(const ChannelsImportSummary& channels) {
  JsonValue::Object object{{"added", JsonValue(channels.added)},
                           {"imported", JsonValue(channels.imported)},
                           {"overwritten", texts(channels.overwritten)},
                           {"unusedMotdFiles", texts(channels.unused_motd_files)}};
  if (channels.layout) {
    object.emplace("layout", JsonValue(*channels.layout));
  }
  return JsonValue(std::move(object));
}

} // namespace

JsonValue to_json_value(const VantrelImportReport& report) {
  JsonValue::Array targets;
  for (const auto target : report.targets) {
    targets.push_back(JsonCodec<ImportTarget>::to_value(target));
  }
  JsonValue::Object object{{"restartRequired", JsonValue(report.restart_required)},
                           {"targets", JsonValue(std::move(targets))}};
  if (report.settings) {
    object.emplace("settings", settings_value(*report.settings));
  }
  if (report.users) {
    object.emplace("users", users_value(*report.users));
  }
  if (report.bans) {
    object.emplace("bans", records_value(*report.bans));
  }
  if (report.channels) {
    object.emplace("channels", channels_value(*report.channels));
  }
  if (report.links) {
    object.emplace("links", records_value(*report.links));
  }
  return JsonValue(std::move(object));
}

JsonValue to_json_value(const ScannedChannel& channel) {
  return JsonValue(JsonValue::Object{{"level", JsonValue(static_cast<std::uint64_t>(channel.level))},
                                     {"memberLimit", JsonValue(static_cast<std::uint64_t>(channel.member_limit))},
                                     {"name", JsonValue(channel.name)},
                                     {"topic", JsonValue(channel.topic)}});
}

} // namespace kestrum
