#include "startup/import_vantrel_command.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/console_lines.hpp"
#include "encoding/utf8.hpp"
#include "import/errors/vantrel_import_document.hpp"
#include "import/writing/vantrel_import_run.hpp"
#include "import/writing/vantrel_import_target.hpp"
#include "import/writing/vantrel_settings_apply.hpp"
#include "import/plan/vantrel_target_checks.hpp"
#include "persistence/data_root/data_root.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kImportUsage =
    "unsupported arguments: use import-vantrel --source <absolute-path> [--data-root "
    "<absolute-path> [--apply]] (the data root must be initialized by init and not yet served)";

std::string line_list(const std::vector<std::uint64_t>& lines) {
  return fmt::format("[{}]", fmt::join(lines, ", "));
}

std::string_view truth(bool value) { return value ? "true" : "false"; }

void print_line(std::string_view key, std::string_view value) {
  write_output_line(fmt::format("{}={}", key, value));
}

template <class Number>
void print_number(std::string_view key, Number value) {
  write_output_line(fmt::format("{}={}", key, value));
}

int print_import_error(const VantrelImportError& error) {
  write_error_line(import_error_document(error).to_json_text());
  return 1;
}

void print_scan(const VantrelSource& source) {
  const auto& digests = source.fingerprints;
  print_line("users_layout", source.layout ? layout_word(*source.layout) : "none");
  print_line("users_sha256", digests.users);
  print_line("config_sha256", digests.config);
  print_line("servers_sha256", digests.servers);
  print_line("bans_sha256", digests.bans ? std::string_view(*digests.bans) : "absent");
  print_number("importable_bans", source.bans.bans.size());
  print_line("expired_ban_lines", line_list(source.bans.expired_lines));
  print_line("duplicate_ban_lines", line_list(source.bans.duplicate_lines));
  print_number("importable_users", source.users.size());
  std::array<std::size_t, 5> levels{};
  for (const auto& user : source.users) {
    if (user.level < levels.size()) {
      ++levels[user.level];
    }
  }
  for (std::size_t level = 0; level < levels.size(); ++level) {
    print_number(fmt::format("importable_users_level_{}", level), levels[level]);
  }
  print_line("rejected_name_lines", line_list(source.rejected_name_lines));
  for (const auto& note : source.notes) {
    write_output_line(fmt::format("issue_line={}\tkind={}", note.line, note_debug(note)));
  }
}

void print_config_plan(std::string_view label, const VantrelImportPlan& plan,
                       std::size_t user_id_fragments) {
  const auto& config = plan.config;
  const auto& runtime = plan.settings.runtime;
  std::vector<std::string> kept;
  for (const auto& key : plan.not_imported_keys) {
    kept.push_back(fmt::format("[{}] {}", key.section, key.key));
  }
  print_line("config_base", label);
  print_number("config_imported_keys", config.recognised_keys);
  print_line("config_deferred_keys", "");
  print_number("config_listen_endpoints", runtime.endpoints.size());
  print_number("config_dropped_port_words", config.skipped_port_words);
  print_line("config_max_hot_list_unlimited", truth(config.hotlist_clamped));
  print_number("config_client_block_rules", runtime.client_block_rules.size());
  print_number("config_force_enter_rules", plan.force_enter_rules.size());
  print_number("config_registered_channels_to_create", plan.channels_to_create.size());
  print_number("config_user_id_blacklist_fragments", user_id_fragments);
  print_number("config_password_denylist_entries", config.blocks.password_entries.size());
  print_number("config_filename_block_pieces", config.share.filename_rule_count);
  print_number("config_filename_block_rules", config.share.filename_rules.size());
  print_number("config_filename_block_merged_rules", config.share.filename_rule_duplicates);
  print_line("config_points_kept_target_values", fmt::format("{}", fmt::join(kept, ",")));
  print_number("config_hidden_notice_modes", planned_log_output(plan).hidden_notice_modes.size());
  print_line("config_user_mode_discarded_tokens",
             fmt::format("{}", fmt::join(config.log_output.discarded_tokens, ",")));
  print_line("config_user_mode_discarded_state_bits",
             fmt::format("{}", fmt::join(config.log_output.discarded_state_bits, ",")));
  print_line("config_redirect_enabled", truth(config.redirect.redirect_enabled));
  print_number("config_meta_ports", config.redirect.redirect_ports.size());
  print_number("config_redirect_list_entries", plan.redirect_entry_count);
  print_number("config_redirect_list_unmatched", plan.redirect_unmatched_count);
  print_number("config_linked_servers", plan.linked_servers.size());
  print_number("config_linked_server_redirect_targets", plan.redirect_target_count);
  print_number("config_linked_server_auto_reconnect", plan.reconnect_count);
  print_number("config_default_ban_timeout_secs", runtime.default_ban_timeout_secs);
  if (plan.channel_limit_warning) {
    print_line("config_warning", "max-channels-total-at-most-registered-channels");
  }
}

void print_apply_report(const VantrelApplyOutcome& outcome, const fs::path& data_root) {
  print_line("applied", "true");
  print_number("imported_users", outcome.imported_users);
  print_number("imported_bans", outcome.imported_bans);
  print_line("unusable_password_lines", line_list(outcome.unusable_password_lines));
  print_line("backup_file", (data_root / "backups" / outcome.backup_file).string());
  print_line("enabled_two_byte_usernames", truth(outcome.enabled_two_byte_usernames));
}

std::int64_t seconds_now() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return now < 0 ? 0 : now;
}

int import_into_data_root(const VantrelSource& source, const ImportVantrelArguments& arguments) {
  const fs::path requested(*arguments.data_root);
  if (!has_main_database(requested)) {
    write_error_line(R"({"error":"data-root-not-initialized","stage":"import-vantrel"})");
    return 1;
  }
  if (auto separate = check_source_outside_data_root(arguments.source, *arguments.data_root);
      !separate) {
    return print_import_error(separate.error());
  }
  auto handle = open_data_root_for_serve(requested);
  if (!handle) {
    return report_data_root_error(handle.error());
  }
  const fs::path& root = handle->path();
  auto target = open_import_target(root);
  if (!target) {
    return print_import_error(target.error());
  }
  write_output_line("import_target=empty");
  auto prepared = prepare_vantrel_import(source, *target);
  if (!prepared) {
    return print_import_error(prepared.error());
  }
  print_config_plan("import-target", prepared->plan, prepared->user_id_blacklist.size());
  print_line("reserved_name_lines", line_list(prepared->users.reserved_name_lines));
  print_line("cleared_leech_activity_lines", line_list(prepared->users.cleared_leech_lines));
  if (!arguments.apply) {
    print_line("applied", "false");
    return 0;
  }
  auto outcome = run_vantrel_import(source, *prepared, *target, root);
  if (!outcome) {
    return print_import_error(outcome.error());
  }
  print_apply_report(*outcome, root);
  return 0;
}

} // namespace

std::optional<ImportVantrelArguments>
parse_import_vantrel_arguments(std::span<const std::string> words) {
  std::optional<std::string> source;
  std::optional<std::string> data_root;
  bool apply = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (!encoding::is_valid_utf8(word)) {
      return std::nullopt;
    }
    if (word == "--apply") {
      if (apply) {
        return std::nullopt;
      }
      apply = true;
      continue;
    }
    std::optional<std::string>* slot = nullptr;
    if (word == "--source") {
      slot = &source;
    } else if (word == "--data-root") {
      slot = &data_root;
    } else {
      return std::nullopt;
    }
    if (slot->has_value() || i + 1 == words.size()) {
      return std::nullopt;
    }
    *slot = words[++i];
  }
  if (!source || !fs::path(*source).is_absolute()) {
    return std::nullopt;
  }
  if (data_root && !fs::path(*data_root).is_absolute()) {
    return std::nullopt;
  }
  if (apply && !data_root) {
    return std::nullopt;
  }
  return ImportVantrelArguments{std::move(*source), std::move(data_root), apply};
}

int import_vantrel_command(std::span<const std::string> words) {
  const auto arguments = parse_import_vantrel_arguments(words);
  if (!arguments) {
    write_error_line(kImportUsage);
    return 2;
  }
  auto source = load_vantrel_source(arguments->source, seconds_now());
  if (!source) {
    return print_import_error(source.error());
  }
  print_scan(*source);
  if (!arguments->data_root) {
    auto plan = plan_vantrel_import_defaults(*source);
    if (!plan) {
      return print_import_error(plan.error());
    }
    print_config_plan("kestrum-defaults", *plan, plan->config.blocks.user_id_fragments.size());
    return 0;
  }
  return import_into_data_root(*source, *arguments);
}

} // namespace kestrum
