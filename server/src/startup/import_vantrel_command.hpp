#pragma once

// `import-vantrel --source <absolute-path> [--data-root <absolute-path> [--apply]]`: the
// offline import of an earlier-server installation. It reads the installation and
// prints what it found; plans the configuration against the built-in defaults or, with
// a data root that `init` prepared and nothing has served, against that root (locked
// for the rest of the command); and with --apply imports into it. Results are key=value
// lines on standard output; a failure is one JSON error document on standard error.
// Exit code 0, 1 when a step fails, 2 for unusable arguments. Runs on the calling
// thread.

#include <optional>
#include <span>
#include <string>

namespace kestrum {

struct ImportVantrelArguments {
  std::string source;
  std::optional<std::string> data_root;
  bool apply = false;
  friend bool operator==(const ImportVantrelArguments&, const ImportVantrelArguments&) = default;
};

// The words after "import-vantrel"; none when they are not a usable invocation.
[[nodiscard]] std::optional<ImportVantrelArguments>
parse_import_vantrel_arguments(std::span<const std::string> words);

[[nodiscard]] int import_vantrel_command(std::span<const std::string> words);

} // namespace kestrum
