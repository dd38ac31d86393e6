#include "platform/host_reboot.hpp"

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ; // NOLINT: the process environment, handed to the child

namespace kestrum {
namespace {

// posix_spawn's attributes, destroyed on every path.
class SpawnAttributes {
public:
  SpawnAttributes() : status_(posix_spawnattr_init(&attributes_)) {}
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() {
    if (status_ == 0) {
      posix_spawnattr_destroy(&attributes_);
    }
  }

  // The child starts with no signal blocked and every signal at its default action, so
  // whatever the server ignores or blocks (SIGPIPE, say) does not leak into it.
  [[nodiscard]] int reset_signals() {
    if (status_ != 0) {
      return status_;
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (const int rc = posix_spawnattr_setsigmask(&attributes_, &none); rc != 0) {
      return rc;
    }
    if (const int rc = posix_spawnattr_setsigdefault(&attributes_, &all); rc != 0) {
      return rc;
    }
    return posix_spawnattr_setflags(
        &attributes_, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }

  [[nodiscard]] const posix_spawnattr_t* get() const noexcept { return &attributes_; }

private:
  posix_spawnattr_t attributes_{};
  int status_;
};

class SpawnCommandLauncher final : public CommandLauncher {
public:
  std::expected<int, std::error_code> run(std::string_view program,
                                          std::span<const std::string_view> arguments) override {
    std::vector<std::string> owned;
    owned.reserve(arguments.size() + 1);
    owned.emplace_back(program);
    for (const auto argument : arguments) {
      owned.emplace_back(argument);
    }
    std::vector<char*> argv;
    argv.reserve(owned.size() + 1);
    for (auto& text : owned) {
      argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    SpawnAttributes attributes;
    if (const int rc = attributes.reset_signals(); rc != 0) {
      return std::unexpected(std::error_code(rc, std::generic_category()));
    }
    pid_t child = 0;
    if (const int rc =
            posix_spawn(&child, argv[0], nullptr, attributes.get(), argv.data(), environ);
        rc != 0) {
      return std::unexpected(std::error_code(rc, std::generic_category()));
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
      if (errno != EINTR) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
      }
    }
    if (WIFEXITED(status)) {
      return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
      return 128 + WTERMSIG(status);
    }
    return status; // neither exited nor signalled: cannot happen without WUNTRACED
  }
};

} // namespace

CommandLauncher& system_command_launcher() {
  static SpawnCommandLauncher launcher;
  return launcher;
}

std::string error_text(const RebootError& error) {
  switch (error.kind) {
  case RebootError::Kind::LaunchFailed:
    return "failed to spawn reboot command: " + error.launch_error.message();
  case RebootError::Kind::ExitStatus:
    return fmt::format("reboot command exited with {}", error.exit_status);
  }
  return "unknown reboot error";
}

std::string error_debug(const RebootError& error) {
  switch (error.kind) {
  case RebootError::Kind::LaunchFailed:
    return fmt::format("LaunchFailed({})", error.launch_error.value());
  case RebootError::Kind::ExitStatus:
    return fmt::format("ExitStatus({})", error.exit_status);
  }
  return "Unknown";
}

std::expected<void, RebootError> reboot_host(CommandLauncher& launcher) {
  const auto status = launcher.run(kRebootProgram, kRebootArguments);
  if (!status) {
    return std::unexpected(RebootError::launch_failed(status.error()));
  }
  if (*status != 0) {
    return std::unexpected(RebootError::exited_with(*status));
  }
  return {};
}

} // namespace kestrum
