#include "startup/resident_mode.hpp"

#include <optional>
#include <vector>

#include "core/console_lines.hpp"
#include "core/diagnostic_line.hpp"
#include "json/json_value.hpp"
#include "persistence/data_root/data_root.hpp"
#include "persistence/data_root/data_root_lock.hpp"
#include "platform/resident_console.hpp"
#include "startup/resident_output_capture.hpp"
#include "startup/serve_command.hpp"
#include "startup/serve_options.hpp"
#include "texts/ui_texts.hpp"

namespace kestrum {
namespace {

// A host without desktop dialogs shows a notice as one diagnostic line.
void show_notice_dialog(std::string_view title, std::string_view text, bool error) {
  DiagnosticLine("KESTRUM_RESIDENT_NOTICE")
      .field("title", title)
      .field("kind", error ? "error" : "information")
      .field("text", text)
      .emit();
}

std::optional<UiTextKey> cause_of(const std::string& status_line) {
  const auto value = JsonValue::from_json_text(status_line);
  if (!value) {
    return std::nullopt;
  }
  const auto* object = value->if_object();
  if (object == nullptr) {
    return std::nullopt;
  }
  const auto text_member = [object](std::string_view key) -> const std::string* {
    const auto found = object->find(key);
    return found == object->end() ? nullptr : found->second.if_string();
  };
  const auto* state = text_member("state");
  if (state != nullptr && (*state == "listening" || *state == "degraded")) {
    return std::nullopt;
  }
  const auto* stage = text_member("stage");
  if (stage == nullptr) {
    return std::nullopt;
  }
  if (*stage == "bind-admin" || *stage == "serve-admin" || *stage == "validate-admin-address") {
    return UiTextKey::StartupCauseAdminBind;
  }
  if (*stage == "acquire-data-root-lock") {
    return UiTextKey::StartupCauseLock;
  }
  if (object->contains("path") && object->contains("recovery")) {
    return UiTextKey::StartupCauseDataRoot;
  }
  return std::nullopt;
}

} // namespace

std::string resident_failure_text(std::string_view language, int exit_code, const std::string& status_line) {
  const auto code = std::to_string(exit_code);
  const TextArg code_arg[] = {{"code", code}};
  std::vector<std::string> paragraphs{render_ui_text(language, UiTextKey::TrayAbnormalExit, code_arg)};
  if (const auto cause = cause_of(status_line)) {
    paragraphs.push_back(render_ui_text(language, *cause));
  }
  paragraphs.push_back(status_line);
  std::string text;
  for (const auto& paragraph : paragraphs) {
    if (paragraph.empty()) {
      continue;
    }
    if (!text.empty()) {
      text += "\n\n";
    }
    text += paragraph;
  }
  return text;
}

int run_resident() {
  auto capture = alone_on_console() ? ResidentOutputCapture::start() : nullptr;
  if (const auto directory = program_directory()) {
    // Held only for the test: serve takes the lock again.
    const auto lock = acquire_data_root_lock_waiting(*directory);
    if (!lock && lock.error().kind == DataRootLockError::Kind::AlreadyLocked) {
      write_error_line("KESTRUM_RESIDENT_ALREADY_RUNNING");
      if (capture) {
        (void)capture->finish();
        show_notice_dialog(kResidentNoticeTitle,
                           render_ui_text(current_ui_language(), UiTextKey::TrayAlreadyRunning), false);
      }
      return 0;
    }
  }
  const int rc = parse_serve_arguments({});
  if (!capture) {
    return rc;
  }
  // Everything written so far reaches the original standard error before the process ends.
  const auto lines = capture->finish();
  if (rc != 0) {
    show_notice_dialog(kResidentNoticeTitle,
                       resident_failure_text(current_ui_language(), rc, pick_status_line(lines)), true);
  }
  return rc;
}

} // namespace kestrum
