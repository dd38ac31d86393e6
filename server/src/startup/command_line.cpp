#include "startup/command_line.hpp"

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include <sys/stat.h>

#include "core/build_commit.hpp"
#include "core/console_lines.hpp"
#include "encoding/utf8.hpp"
#include "startup/import_vantrel_command.hpp"
#include "startup/init_command.hpp"
#include "startup/reset_admin_password_command.hpp"
#include "startup/resident_mode.hpp"
#include "startup/restart_exit.hpp"
#include "startup/serve_command.hpp"
#include "startup/vantrel_inventory_command.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using Words = std::span<const std::string>;

// The words that take every following word as their own arguments.
struct Command {
  std::string_view word;
  int (*run)(Words arguments);
};

constexpr Command kCommands[] = {
    {"serve", parse_serve_arguments},
    {"init", run_init_command},
    {"reset-admin-password", run_reset_admin_password_command},
    {"import-vantrel", import_vantrel_command},
};

} // namespace

int run_command_words(const std::vector<std::string>& words) {
  if (words.empty()) {
    write_error_line("unsupported arguments");
    return 2;
  }
  if (words.size() == 1) {
    return run_resident();
  }
  const std::string& word = words[1];
  if (words.size() == 2 && word == "--version") {
    // The commit beside the version: every build of one release shares the version.
    std::string line(version_line());
    line += " commit ";
    line += build_commit();
    write_output_line(line);
    return 0;
  }
  for (const Command& command : kCommands) {
    if (word == command.word) {
      return command.run(Words(words).subspan(2));
    }
  }
  if (word == "inventory-vantrel") {
    // The path goes on as the bytes it is: a folder's name need not be UTF-8.
    if (words.size() == 4 && words[2] == "--source") {
      return inventory_vantrel_command(words[3]);
    }
    write_error_line("unsupported arguments: use inventory-vantrel --source <absolute-path>");
    return 2;
  }
  if (!encoding::is_valid_utf8(word)) {
    write_error_line("unsupported non-Unicode argument");
  } else {
    write_error_line("unsupported argument: " + word);
  }
  return 2;
}

void run_command_line(int argc, char** argv) {
  ::umask(077);
  std::vector<std::string> words;
  words.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) {
    words.emplace_back(argv[i]);
  }
  int exit_code = run_command_words(words);
  std::fflush(stdout);
  // A restart requested while serving ends here, after the ordered shutdown, with the
  // data root released and the standard streams back as the program found them (resident
  // mode's capture finished), so the new image never runs beside the old one.
  if (const std::optional<RestartPlan> restart = recorded_restart_plan(); restart && exit_code == 0) {
    exit_code = finish_restart_plan(*restart);
  }
  std::exit(exit_code);
}

} // namespace kestrum
