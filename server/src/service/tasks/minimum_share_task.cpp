#include "service/tasks/minimum_share_task.hpp"

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accounts/login_auth.hpp"
#include "async/blocking_pool.hpp"
#include "channels/registry/channel_registry.hpp"
#include "core/diagnostic_line.hpp"
#include "login/after_login/share_requirement.hpp"
#include "protocol/frames/notice.hpp"
#include "registry/session_outbox.hpp"
#include "registry/session_registry.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "runtime/session_runtime.hpp"
#include "settings/open_nap_settings_load.hpp"
#include "settings/operator_notice.hpp"
#include "texts/message_builders.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

// Any close request kind above 2 ends the session as killed by the server.
// A terminal that sent share messages this recently is still publishing.
constexpr std::uint64_t kShareActivitySecs = 10;

bool rule_applies(std::optional<std::uint64_t> file_limit, std::optional<std::uint64_t> byte_limit,
                  MinShareCombination combination, std::uint64_t files, std::uint64_t bytes) {
  const bool few_files = file_limit && files < *file_limit;
  const bool few_bytes = byte_limit && bytes < *byte_limit;
  if (file_limit && byte_limit) {
    return combination == MinShareCombination::And ? few_files && few_bytes
                                                   : few_files || few_bytes;
  }
  return few_files || few_bytes;
}

// Whether the terminal's shares are still settling; records the figures it was seen with.
bool share_settling(const SessionRuntime& runtime, const SessionHandle& handle, std::uint64_t files,
                    std::uint64_t bytes, std::uint64_t now, std::uint64_t settle_secs) {
  if (tracked_session_contains(runtime, handle)) {
    return true;
  }
  std::uint64_t changed_at = now;
  {
    const std::lock_guard lock(runtime.min_share_states->mutex);
    MinShareSessionState& state = runtime.min_share_states->sessions[handle];
    if (state.since == 0 || state.shared_files != files || state.shared_bytes != bytes) {
      state = {files, bytes, now};
    }
    changed_at = state.since;
  }
  if (now - std::min(now, changed_at) >= settle_secs) {
    return false;
  }
  const std::lock_guard lock(runtime.share_activity->mutex);
  const auto found = runtime.share_activity->entries.find(handle);
  return found != runtime.share_activity->entries.end() &&
         now - std::min(now, found->second.last_seen) < kShareActivitySecs;
}

void prune_share_settle(const SessionRuntime& runtime, std::uint64_t now, std::uint64_t age) {
  const std::lock_guard lock(runtime.min_share_states->mutex);
  std::erase_if(runtime.min_share_states->sessions, [&](const auto& entry) {
    return entry.second.since < now && now - entry.second.since > age;
  });
}

// A present friend account is never swept; a lookup that fails counts as no account.
asio::awaitable<bool> is_present_friend(const SessionRuntime& runtime, std::string name) {
  if (!runtime.login_authority) {
    co_return false;
  }
  const auto account = co_await runtime.login_authority->lookup_account(name);
  if (!account || !*account) {
    co_return false;
  }
  const auto friend_account = co_await runtime.login_authority->is_friend_account((*account)->id);
  co_return friend_account&&* friend_account;
}

// The message that tells `terminal` why, as a message of `kind`; none when it cannot be
// rendered or framed.
std::optional<OutboxMessage> min_share_message(const SessionRuntime& runtime,
                                               const SessionSnapshot& terminal,
                                               const MinShareVerdict& verdict, std::uint64_t files,
                                               std::uint64_t bytes, OutboxMessage::Kind kind) {
  const bool utf8 = terminal.identity.text_encoding == 1;
  const std::optional<std::string> text =
      verdict.files_reason
          ? render_min_share_files(runtime.language, verdict.required, files, utf8)
          : render_min_share_size(runtime.language, verdict.required, bytes, utf8);
  if (!text) {
    return std::nullopt;
  }
  auto frame = protocol::encode_error_message(*text, runtime.max_payload);
  if (!frame) {
    return std::nullopt;
  }
  OutboxMessage message;
  message.kind = kind;
  message.frames.push_back(std::move(*frame));
  return message;
}

void tell_user(const SessionRuntime& runtime, const std::vector<SessionSnapshot>& terminals,
               const MinShareVerdict& verdict, std::uint64_t files, std::uint64_t bytes) {
  for (const SessionSnapshot& terminal : terminals) {
    if (std::optional<OutboxMessage> message = min_share_message(
            runtime, terminal, verdict, files, bytes, OutboxMessage::Kind::Frames)) {
      (void)try_send_within_byte_budget(terminal.outbox, std::move(*message));
    }
  }
}

// Each terminal is told why as its final notice, written before the session ends; a
// terminal that cannot take it is ended at once. Raising the close signal after a
// plain message would end the session before its writer got to the message.
void disconnect_user(const SessionRuntime& runtime, const std::string& name,
                     const std::vector<SessionSnapshot>& terminals, const MinShareVerdict& verdict,
                     std::uint64_t files, std::uint64_t bytes) {
  const std::uint64_t megabytes = bytes >> 20;
  NoticeFields fields(notice_kind_id(NoticeKind::MinShareKill), 0, runtime.server_name, name);
  if (verdict.files_reason) {
    fields.fields.emplace_back(notice_field_id(NoticeField::Files), std::to_string(files));
  } else {
    fields.fields.emplace_back(notice_field_id(NoticeField::Size), std::to_string(megabytes) + " MB");
  }
  const std::string text =
      render_min_share_disconnect(runtime.language, runtime.server_name, name, verdict.files_reason,
                                  verdict.files_reason ? files : megabytes);
  (void)operator_notice_privileged_target(runtime, protocol::kUserModeKill, text,
                                          std::move(fields));
  for (const SessionSnapshot& terminal : terminals) {
    if (!runtime.registry->snapshot_by_session(terminal.handle)) {
      continue;
    }
    runtime.registry->post_close_request(terminal.handle, CloseRequestKind::MinimumShare, 0);
    if (std::optional<OutboxMessage> notice = min_share_message(
            runtime, terminal, verdict, files, bytes, OutboxMessage::Kind::FinalNotice);
        notice && try_send_within_byte_budget(terminal.outbox, std::move(*notice)).status ==
                      OutboxSendStatus::Sent) {
      continue;
    }
    (void)terminal.control.raise();
  }
}

void demote_user(const SessionRuntime& runtime, const std::string& name,
                 const std::vector<SessionSnapshot>& terminals) {
  bool changed = false;
  for (const SessionSnapshot& terminal : terminals) {
    const DemoteOutcome outcome = runtime.registry->demote_to_leech(terminal.handle);
    if (outcome == DemoteOutcome::NotFound) {
      DiagnosticLine("KESTRUM_MIN_SHARE_DEGRADED leech-demotion").emit();
    }
    changed = changed || outcome == DemoteOutcome::Demoted;
  }
  if (!changed) {
    return;
  }
  if (runtime.channel_registry) {
    runtime.channel_registry->update_member_level(name, 0);
  }
  const std::string level_name = level_display_name(runtime, UserLevel::Leech);
  NoticeFields fields(notice_kind_id(NoticeKind::LevelChange), 0, runtime.server_name, name);
  fields.fields.emplace_back(notice_field_id(NoticeField::Level), level_name + " (0)");
  const std::string text =
      render_level_set_notice(runtime.language, runtime.server_name, name, level_name, 0);
  (void)operator_notice_privileged_target(runtime, protocol::kUserModeLevel, text,
                                          std::move(fields));
}

} // namespace

MinShareVerdict min_share_verdict(const OpenNapRuntimeSettings& settings, std::uint64_t files,
                                  std::uint64_t bytes) noexcept {
  MinShareVerdict verdict;
  std::optional<std::uint64_t> file_limit;
  std::optional<std::uint64_t> byte_limit;
  if (rule_applies(settings.min_share_ban_files, settings.min_share_ban_bytes,
                   settings.min_share_ban_combination, files, bytes)) {
    verdict.rule = MinShareRule::Disconnect;
    file_limit = settings.min_share_ban_files;
    byte_limit = settings.min_share_ban_bytes;
  } else if (rule_applies(settings.min_share_leech_files, settings.min_share_leech_bytes,
                          settings.min_share_leech_combination, files, bytes)) {
    verdict.rule = MinShareRule::Leech;
    file_limit = settings.min_share_leech_files;
    byte_limit = settings.min_share_leech_bytes;
  } else {
    return verdict;
  }
  verdict.files_reason = file_limit && files < *file_limit;
  verdict.required = verdict.files_reason ? *file_limit : byte_limit.value_or(0);
  return verdict;
}

asio::awaitable<std::uint64_t> sweep_minimum_share_once(MinimumShareTaskInputs inputs) {
  const std::shared_ptr<const SessionRuntime>& runtime = inputs.runtime;
  if (!inputs.database || inputs.pool == nullptr || !runtime || !runtime->registry) {
    co_return 0;
  }
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(inputs.clock(), 0));
  auto load = [database = *inputs.database] { return load_open_nap_settings(database); };
  const auto loaded = co_await inputs.pool->run(std::move(load));
  if (!loaded) {
    co_return 0;
  }
  const OpenNapRuntimeSettings& settings = loaded->runtime;
  const bool any_limit = settings.min_share_ban_files || settings.min_share_ban_bytes ||
                         settings.min_share_leech_files || settings.min_share_leech_bytes;
  const SessionShareTotals totals_of =
      inputs.totals ? inputs.totals : catalogue_share_totals(*runtime);
  if (!any_limit || !totals_of) {
    co_return 0;
  }
  const std::uint64_t grace = settings.min_share_grace_secs;
  const std::uint64_t settle = settings.force_enter.share_settle_secs;
  const std::vector<MinimumShareCandidate> candidates =
      runtime->registry->minimum_share_candidates(now, grace);
  const std::uint64_t settle_age = settle > std::numeric_limits<std::uint64_t>::max() - grace
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : settle + grace;
  prune_share_settle(*runtime, now, settle_age);

  std::uint64_t removed = 0;
  for (const MinimumShareCandidate& candidate : candidates) {
    auto read = [totals_of, handle = candidate.first_handle] { return totals_of(handle); };
    const std::optional<std::pair<std::uint64_t, std::uint64_t>> totals =
        co_await inputs.pool->run(std::move(read));
    if (!totals) {
      continue;
    }
    const auto [files, bytes] = *totals;
    bool settling = false;
    for (const SessionHandle& handle : candidate.handles) {
      settling = settling || share_settling(*runtime, handle, files, bytes, now, settle);
    }
    const MinShareVerdict verdict = min_share_verdict(settings, files, bytes);
    if (settling || verdict.rule == MinShareRule::None) {
      continue;
    }
    const bool exempt = co_await is_present_friend(*runtime, candidate.name);
    if (exempt) {
      continue;
    }
    std::vector<SessionSnapshot> terminals;
    for (const SessionHandle& handle : candidate.handles) {
      if (std::optional<SessionSnapshot> snapshot =
              runtime->registry->snapshot_by_session(handle)) {
        terminals.push_back(std::move(*snapshot));
      }
    }
    if (verdict.rule == MinShareRule::Disconnect) {
      disconnect_user(*runtime, candidate.name, terminals, verdict, files, bytes);
    } else {
      tell_user(*runtime, terminals, verdict, files, bytes);
      demote_user(*runtime, candidate.name, terminals);
    }
    ++removed;
  }
  if (removed > 0) {
    DiagnosticLine("KESTRUM_MIN_SHARE_SWEEP").field("removed", removed).emit();
  }
  co_return removed;
}

asio::awaitable<void> sweep_minimum_share(MinimumShareTaskInputs inputs,
                                          WatchSubscription<bool> stop) {
  return run_periodically(std::move(inputs), &sweep_minimum_share_once, MissedTicks::CatchUp,
                          std::move(stop));
}

} // namespace kestrum
